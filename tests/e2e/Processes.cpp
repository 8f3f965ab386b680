/*
 * Runs child programs for the tests and captures what they write. A child is forked, gets its
 * standard descriptors redirected and is then replaced through execChild. A thread collects the
 * server's trace into `lines_` under `lock_` and wakes waiters through `grew_`. The bot has no
 * such thread: its output is read only while the test's thread is inside waitForOutput or
 * waitForExit, both of which go through pump. Once a child's end has been collected, its object
 * remembers that, so a pid the system may have reused is not signalled.
 */
#include "Processes.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace msntest {
namespace {

using Clock = std::chrono::steady_clock;

// A deadline already past gives 0, because poll takes a negative timeout as "wait without limit".
int millisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The pointers lead into `strings`, which must outlive the list and stay unchanged while it is
// used. The closing null is how execve finds the end.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> list;
  for (auto& s : strings) list.push_back(s.data());
  list.push_back(nullptr);
  return list;
}

// In the child, after fork: die with the parent, then become `argv`.
[[noreturn]] void execChild(std::vector<std::string> argv, std::vector<std::string> environment) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::signal(SIGPIPE, SIG_DFL);  // an ignored signal would stay ignored in the new program
  // execve does not search PATH, so the first word of a command has to be a path.
  auto args = pointers(argv);
  auto env = pointers(environment);
  ::execve(args[0], args.data(), env.data());
  // Reached only when execve failed. Standard error is already redirected here, so the message
  // lands in the server's trace or the bot's captured output. _exit then skips the exit handlers
  // and stdio buffers copied from the test process.
  std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
  ::_exit(127);
}

std::optional<int> statusOf(int wait) {
  if (WIFEXITED(wait)) return WEXITSTATUS(wait);
  return std::nullopt;
}

// Waits for `pid` up to the deadline, checking between short polls of `fd`
// (or of nothing, when fd is -1) so that no fixed sleep is needed.
std::optional<int> waitForChild(pid_t pid, Clock::time_point deadline, bool& reaped) {
  // An empty result has two causes, death by a signal or a passed deadline; `reaped` tells the
  // caller which, and so whether the child must still be killed and collected.
  while (!reaped) {
    int wait = 0;
    pid_t done = ::waitpid(pid, &wait, WNOHANG);
    if (done == pid) {
      reaped = true;
      return statusOf(wait);
    }
    if (millisecondsLeft(deadline) == 0) return std::nullopt;
    ::poll(nullptr, 0, 10);
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> childEnvironment(const std::vector<std::string>& dropPrefixes,
                                          const std::map<std::string, std::string>& extra) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    std::string_view name = text.substr(0, text.find('='));
    // A variable that `extra` sets is dropped from the inherited ones first, so the child does not
    // see the name twice with different values.
    bool dropped = extra.count(std::string(name)) > 0;
    for (const auto& prefix : dropPrefixes) dropped = dropped || name.substr(0, prefix.size()) == prefix;
    if (!dropped) environment.emplace_back(text);
  }
  for (const auto& [name, value] : extra) environment.push_back(name + "=" + value);
  return environment;
}

// The port is not held: the socket is closed before returning, and the caller's server binds it
// later. A failed bind or getsockname gives 0.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  std::uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0)
    port = ntohs(address.sin_port);
  ::close(fd);
  return port;
}

// ---- ServerProcess ---------------------------------------------------------

ServerProcess::ServerProcess(const std::string& accountsFile, const std::vector<std::string>& extraArgs) {
  int out[2], err[2];
  // Close-on-exec keeps these descriptors out of the programs started from here. The copies dup2
  // makes do not carry the flag, so the child's standard output and error survive execve.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    std::vector<std::string> args{MSN_SERVER_EXECUTABLE, "--trace", "--accounts", accountsFile};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    execChild(args, childEnvironment({}, {}));
  }
  ::close(out[1]);
  ::close(err[1]);
  // Started before the wait for readiness, so a server that writes much trace early cannot block
  // on a full pipe. The thread owns this descriptor and closes it.
  reader_ = std::thread([this, fd = err[0]] { readTrace(fd); });

  // The readiness line: "msn_server ready dispatch=127.0.0.1:P ...".
  std::string line;
  auto deadline = Clock::now() + kProcessDeadline;
  // The line may arrive in pieces. On a timeout, an error or end of file the loop gives up,
  // `dispatchPort_` stays 0 and ready() is false.
  while (line.find('\n') == std::string::npos) {
    pollfd wanted{out[0], POLLIN, 0};
    if (::poll(&wanted, 1, millisecondsLeft(deadline)) <= 0) break;
    char buffer[256];
    ssize_t count = ::read(out[0], buffer, sizeof buffer);
    if (count <= 0) break;
    line.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(out[0]);
  std::smatch match;
  if (std::regex_search(line, match, std::regex("^msn_server ready dispatch=127\\.0\\.0\\.1:(\\d+) "))) {
    dispatchPort_ = static_cast<std::uint16_t>(std::stoi(match[1]));
  }
}

// The order matters: the reader ends when the server's end of the trace pipe closes, so joining
// before stopping would wait on a live server.
ServerProcess::~ServerProcess() {
  stop();
  if (reader_.joinable()) reader_.join();
}

std::optional<int> ServerProcess::stop() {
  if (pid_ <= 0) return status_;
  ::kill(pid_, SIGTERM);
  bool reaped = false;
  // A server that outlasts the deadline is killed below and leaves `status_` empty, so a test
  // expecting 0 fails.
  status_ = waitForChild(pid_, Clock::now() + kProcessDeadline, reaped);
  if (!reaped) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
  return status_;
}

// The reader is not joined here, and the trace gathered so far stays readable. A later stop() only
// returns the stored status.
void ServerProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  bool reaped = false;
  status_ = waitForChild(pid_, Clock::now() + kProcessDeadline, reaped);
  pid_ = -1;
}

void ServerProcess::readTrace(int fd) {
  std::string partial;
  char buffer[4096];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    partial.append(buffer, static_cast<std::size_t>(count));
    std::lock_guard<std::mutex> hold(lock_);
    // Only whole lines are published: after "ab\ncd", "ab" is stored and "cd" waits in `partial`
    // for the next read.
    for (std::size_t lf; (lf = partial.find('\n')) != std::string::npos; partial.erase(0, lf + 1)) {
      lines_.push_back(partial.substr(0, lf));
    }
    grew_.notify_all();
  }
  ::close(fd);
}

bool ServerProcess::waitForTrace(const std::string& pattern, std::chrono::milliseconds wait,
                                 std::size_t from) {
  std::regex wanted(pattern);
  std::unique_lock<std::mutex> hold(lock_);
  // Kept across wake-ups, so each line is matched once however often the reader notifies. This
  // works because `lines_` only grows.
  std::size_t checked = from;
  return grew_.wait_for(hold, wait, [&] {
    for (; checked < lines_.size(); ++checked) {
      if (std::regex_search(lines_[checked], wanted)) return true;
    }
    return false;
  });
}

std::size_t ServerProcess::traceLines() const {
  std::lock_guard<std::mutex> hold(lock_);
  return lines_.size();
}

std::string ServerProcess::trace() const {
  std::lock_guard<std::mutex> hold(lock_);
  std::string all;
  for (const auto& line : lines_) all += line + "\n";
  return all;
}

// ---- BotProcess ------------------------------------------------------------

BotProcess::BotProcess(const std::vector<std::string>& command, const std::vector<std::string>& environment,
                       Console console) {
  if (console == Console::kTerminal) {
    int master = -1;
    pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      // Done in the child before execve, so even the program's first newline is not turned into
      // "\r\n".
      termios modes{};
      if (::tcgetattr(STDIN_FILENO, &modes) == 0) {
        modes.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
        ::tcsetattr(STDIN_FILENO, TCSANOW, &modes);
      }
      execChild(command, environment);
    }
    if (master >= 0) ::fcntl(master, F_SETFD, FD_CLOEXEC);
    toProgram_ = fromProgram_ = master;
    return;
  }

  int in[2], out[2];
  std::string errorPattern = (std::filesystem::temp_directory_path() / "replybot-stderr-XXXXXX").string();
  // mkostemp writes the chosen name over the X's, so it needs a writable string. A file, unlike a
  // pipe, does not fill up and block a program whose errors nobody is reading.
  errorFile_ = ::mkostemp(errorPattern.data(), O_CLOEXEC);
  if (errorFile_ < 0) return;
  ::unlink(errorPattern.c_str());  // gone with the last descriptor
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(errorFile_, STDERR_FILENO);
    execChild(command, environment);
  }
  ::close(in[0]);
  ::close(out[1]);
  toProgram_ = in[1];
  fromProgram_ = out[0];
  // A key typed after the program ended must fail, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
}

BotProcess::~BotProcess() {
  // With `status_` set the child has been collected already, and its pid may belong to another
  // process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (fromProgram_ >= 0) ::close(fromProgram_);
  if (toProgram_ >= 0 && toProgram_ != fromProgram_) ::close(toProgram_);
  if (errorFile_ >= 0) ::close(errorFile_);
}

std::string BotProcess::errors() const {
  std::string text;
  char buffer[4096];
  for (off_t at = 0; errorFile_ >= 0;) {
    // The child writes through a duplicate of this descriptor and shares its file offset. pread
    // leaves that offset alone; a seek and read would move the place where the program writes
    // next.
    ssize_t count = ::pread(errorFile_, buffer, sizeof buffer, at);
    if (count <= 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    at += count;
  }
  return text;
}

void BotProcess::type(std::string_view keys) {
  // A write may take only part of the keys, so the rest is sent in further rounds. On an error,
  // such as a closed pipe, the remaining keys are dropped silently.
  while (toProgram_ >= 0 && !keys.empty()) {
    ssize_t written = ::write(toProgram_, keys.data(), keys.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    keys.remove_prefix(static_cast<std::size_t>(written));
  }
}

long BotProcess::pump(std::chrono::milliseconds timeout) {
  if (outputDone_ || fromProgram_ < 0) return -1;
  pollfd wanted{fromProgram_, POLLIN, 0};
  int ready = ::poll(&wanted, 1, static_cast<int>(timeout.count()));
  if (ready <= 0) return 0;
  char buffer[4096];
  ssize_t count = ::read(fromProgram_, buffer, sizeof buffer);
  if (count < 0 && errno == EINTR) return 0;
  // EIO once the program and all its children closed the terminal; end of
  // file once every writer of a pipe is gone.
  if (count <= 0) {
    outputDone_ = true;
    return -1;
  }
  output_.append(buffer, static_cast<std::size_t>(count));
  return count;
}

bool BotProcess::reaped() {
  if (status_) return true;
  int waitStatus = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &waitStatus, WNOHANG) != pid_) return false;
  // -1 marks death by a signal, which waitForExit reports as no status. The value must be kept, as
  // a second waitpid could not collect it again.
  status_ = WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : -1;
  return true;
}

bool BotProcess::waitForOutput(std::string_view text, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    // Searching all of the text past `matched_` finds words that arrived split over two reads.
    // Successive waits match in order: with "a b a", two waits for "a" find the first and then the
    // last. A failed wait leaves `matched_` where it was.
    std::size_t found = output_.find(text, matched_);
    if (found != std::string::npos) {
      matched_ = found + text.size();
      return true;
    }
    // Once the program has ended, all it wrote is waiting to be read, even
    // while a helper it left behind keeps the output open.
    if (reaped() && pump(std::chrono::milliseconds(0)) <= 0) return false;
    int left = millisecondsLeft(deadline);
    // Short steps, so that the program's end is seen.
    if (left == 0 || pump(std::chrono::milliseconds(std::min(left, 50))) < 0) return false;
  }
}

std::optional<int> BotProcess::waitForExit(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  while (!reaped()) {
    int left = millisecondsLeft(deadline);
    if (left == 0) return std::nullopt;
    // Reading keeps the program from blocking on a full terminal or pipe;
    // once the output has ended, poll the exit in short steps.
    if (pump(std::chrono::milliseconds(std::min(left, 50))) < 0) ::poll(nullptr, 0, std::min(left, 10));
  }
  // Takes in what the program wrote just before it ended, so that output() is complete for the
  // checks that follow.
  while (pump(std::chrono::milliseconds(0)) > 0) {
  }
  if (*status_ < 0) return std::nullopt;
  return status_;
}

}  // namespace msntest

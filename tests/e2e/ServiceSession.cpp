/*
 * Runs the bot as a child process and listens on a datagram socket for what it reports.
 * NotifySocket stores each datagram in arrival order, and its waits scan that store by index
 * before polling for more, so a test can resume a search from a known position. ServiceBot forks
 * and executes the command in its constructor, then lets the test send keys or signals, wait for
 * the exit status and read the output files. Each object owns a temporary directory that its
 * destructor removes.
 */
#include "ServiceSession.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace msntest {
namespace {

using Clock = std::chrono::steady_clock;

// mkdtemp overwrites the six X's in place, so the string that comes back is the real name. An
// empty string means failure, which the destructors check before removing anything.
std::string temporaryDirectory(const char* name) {
  std::string directory = (std::filesystem::temp_directory_path() / name).string() + "-XXXXXX";
  if (::mkdtemp(directory.data()) == nullptr) return {};
  return directory;
}

std::string contentsOf(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::string deviceAndInode(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return "0:0";
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

}  // namespace

// A final newline adds no empty line: "A=1\nB=2\n" gives two lines, and an empty datagram gives
// none.
std::vector<std::string> linesOf(const std::string& datagram) {
  std::vector<std::string> lines;
  std::istringstream text(datagram);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// ---- NotifySocket ----------------------------------------------------------

NotifySocket::NotifySocket() : directory_(temporaryDirectory("replybot-notify")) {
  if (directory_.empty()) return;
  const std::string path = directory_ + "/notify";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equal length is refused too, since sun_path must also hold the terminating zero.
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  // Set last, so path() stays empty unless the bind succeeded.
  path_ = path;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  if (!directory_.empty()) std::filesystem::remove_all(directory_);
}

bool NotifySocket::receive(std::chrono::milliseconds wait) {
  pollfd wanted{fd_, POLLIN, 0};
  if (::poll(&wanted, 1, static_cast<int>(wait.count())) <= 0) return false;
  char buffer[4096];
  const ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
  if (count < 0) return false;
  datagrams_.emplace_back(buffer, static_cast<std::size_t>(count));
  return true;
}

std::optional<std::size_t> NotifySocket::waitForLine(const std::string& line, std::size_t from,
                                                     std::chrono::milliseconds wait) {
  return waitFor([&](const std::string& each) { return each == line; }, from, wait);
}

std::optional<std::size_t> NotifySocket::waitForMatch(const std::regex& pattern, std::size_t from,
                                                      std::chrono::milliseconds wait) {
  return waitFor([&](const std::string& each) { return std::regex_match(each, pattern); }, from, wait);
}

std::optional<std::size_t> NotifySocket::waitFor(const std::function<bool(const std::string&)>& wanted,
                                                 std::size_t from, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  // `next` may start at or beyond the stored count. With two datagrams stored and `from` 2, this
  // reads until a third arrives and returns 2 if it matches; to search after it, pass 3.
  for (std::size_t next = from;; ++next) {
    while (next >= datagrams_.size()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A remainder under one millisecond rounds to zero and ends the wait. A negative one must
      // not reach poll, which would take it as no time limit.
      if (left.count() <= 0 || !receive(left)) return std::nullopt;
    }
    for (const auto& each : linesOf(datagrams_[next])) {
      if (wanted(each)) return next;
    }
  }
}

void NotifySocket::drain(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !receive(left)) return;
  }
}

std::string NotifySocket::dump() const {
  std::string text = "datagrams:\n";
  for (const auto& datagram : datagrams_) text += "  [" + datagram + "]\n";
  return text;
}

// ---- ServiceBot ------------------------------------------------------------

ServiceBot::ServiceBot(const std::vector<std::string>& command, std::vector<std::string> environment,
                       Input input, bool journalStderr)
    : directory_(temporaryDirectory("replybot-service")) {
  const std::string out = directory_ + "/stdout";
  const std::string err = directory_ + "/stderr";
  const std::string other = directory_ + "/elsewhere";
  // The files must exist before the fork: deviceAndInode needs their inodes, and the child opens
  // them without O_CREAT.
  for (const auto& path : {out, err, other}) std::ofstream{path};
  environment.push_back("JOURNAL_STREAM=" + deviceAndInode(journalStderr ? err : other));
  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps the original pipe descriptors out of the bot; the copy dup2 puts on
  // standard input does not inherit the flag.
  if (input == Input::kPipe && ::pipe2(pipeFds, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  // The child never leaves this branch, so it runs no destructor that would delete the shared
  // directory. A failed execve shows up as exit status 127.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::signal(SIGPIPE, SIG_DFL);
    const int in = input == Input::kPipe ? pipeFds[0] : ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    ::dup2(::open(out.c_str(), O_WRONLY | O_APPEND), STDOUT_FILENO);
    ::dup2(::open(err.c_str(), O_WRONLY | O_APPEND), STDERR_FILENO);
    std::vector<char*> args;
    // execve takes writable pointers, hence the copy, which must outlive `args`.
    std::vector<std::string> argv = command;
    for (auto& each : argv) args.push_back(each.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& each : environment) env.push_back(each.data());
    env.push_back(nullptr);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  if (input == Input::kPipe) {
    ::close(pipeFds[0]);
    // Held open until destruction, so the bot sees no end of input meanwhile.
    input_ = pipeFds[1];
  }
}

ServiceBot::~ServiceBot() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (input_ >= 0) ::close(input_);
  if (!directory_.empty()) std::filesystem::remove_all(directory_);
}

void ServiceBot::type(const std::string& keys) {
  if (input_ >= 0) [[maybe_unused]]
    auto written = ::write(input_, keys.data(), keys.size());
}

void ServiceBot::signal(int number) {
  // A pid of -1 would signal every process the test may signal, and a reaped pid may already
  // belong to another.
  if (pid_ > 0 && !reaped_) ::kill(pid_, number);
}

std::optional<int> ServiceBot::waitForExit(std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  while (pid_ > 0 && !reaped_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // Death by a signal leaves status_ empty, so the caller gets nullopt, just as on a timeout.
      if (WIFEXITED(status)) status_ = WEXITSTATUS(status);
      break;
    }
    if (Clock::now() >= deadline) return std::nullopt;
    ::poll(nullptr, 0, 10);
  }
  return status_;
}

std::string ServiceBot::output() const { return contentsOf(directory_ + "/stdout"); }
std::string ServiceBot::errors() const { return contentsOf(directory_ + "/stderr"); }

}  // namespace msntest

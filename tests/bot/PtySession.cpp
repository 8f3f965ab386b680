/*
 * Runs the program as a child on a pseudo-terminal and plays the operator at its other end. The
 * constructor forks and execs it; input goes to the terminal or an optional pipe, and events are
 * appended to a file named in the child's environment. One thread does everything, so output is
 * collected only while some wait runs: each wait loops over pump(), which moves what the terminal
 * and the error pipe hold into output_ and errors_, until its condition or the shared deadline is
 * met. The destructor kills and reaps a child not yet seen to exit.
 */
#include "PtySession.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kDeadline{ProgramSession::kDeadlineMilliseconds};

// Takes the system's default modes from a throwaway terminal and clears ONLCR, so "\n" from the
// program reaches output_ as "\n" and not "\r\n", and expected texts compare byte for byte.
termios defaultModesWithoutOnlcr() {
  int master = -1;
  int slave = -1;
  termios modes{};
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) == 0) {
    tcgetattr(slave, &modes);
    close(master);
    close(slave);
  }
  modes.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
  return modes;
}

// The prefix must stand at the very start, so FAKE_MULTICHAT_LOG is not caught by "MULTICHAT_" and
// needs its own entry.
bool isOurVariable(std::string_view entry) {
  for (std::string_view prefix : {"REPLYBOT_", "MULTICHAT_", "FAKE_MULTICHAT_"}) {
    if (entry.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

// A write may take only part of the bytes, so the rest is sent again: of 10 bytes with 4 taken, 6
// remain. Errors other than EINTR end it silently; a test notices by its next wait.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

PtySession::PtySession(const Launch& launch)
    : eventsFile_(scratch_.file("events")), initialModes_(defaultModesWithoutOnlcr()) {
  int input[2] = {-1, -1};
  int errors[2] = {-1, -1};
  writeFile(eventsFile_, "");
  if (launch.inputFromPipe && pipe2(input, O_CLOEXEC) != 0) return;
  if (launch.separateErrors && pipe2(errors, O_CLOEXEC) != 0) return;

  // Everything the child needs is built before fork.
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!isOurVariable(*entry)) environment.emplace_back(*entry);
  }
  for (const auto& [name, value] : launch.environment) environment.push_back(name + "=" + value);
  environment.push_back("FAKE_MULTICHAT_EVENTS=" + eventsFile_);
  // These pointers lead into the strings of `environment`, which must not grow or change from here
  // until execve.
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{launch.executable};
  args.insert(args.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  winsize size{24, 80, 0, 0};
  pid_ = forkpty(&master_, nullptr, &initialModes_, &size);
  if (pid_ == 0) {
    // The pipes are close-on-exec, but dup2's copies are not, so the program keeps just its
    // standard streams.
    if (input[0] >= 0) dup2(input[0], STDIN_FILENO);
    if (errors[1] >= 0) dup2(errors[1], STDERR_FILENO);
    if (!launch.workingDirectory.empty() && chdir(launch.workingDirectory.c_str()) != 0) _exit(127);
    const rlimit noCore{0, 0};  // a test that quits the program wants no core file
    setrlimit(RLIMIT_CORE, &noCore);
    execve(argv[0], argv.data(), envp.data());
    // _exit, not exit: the child is a copy of the test process and must not run its exit handlers
    // or flush its buffered output a second time.
    _exit(127);
  }
  if (input[0] >= 0) close(input[0]);
  inputWrite_ = input[1];
  // The parent's copy of the write end must go, or reading the error pipe would never come to its
  // end after the program is gone.
  if (errors[1] >= 0) close(errors[1]);
  errorsRead_ = errors[0];
  if (master_ >= 0) fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtySession::~PtySession() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  closeFd(master_);
  closeFd(inputWrite_);
  closeFd(errorsRead_);
}

void PtySession::type(std::string_view keys) { writeAll(inputWrite_ >= 0 ? inputWrite_ : master_, keys); }

void PtySession::closeInput() { closeFd(inputWrite_); }

void PtySession::sendEvent(std::string_view line) {
  std::ofstream(eventsFile_, std::ios::binary | std::ios::app) << line << '\n';
}

bool PtySession::pressCtrlC() {
  // Goes to the terminal even when input is a pipe, since the terminal is what turns the byte into
  // SIGINT.
  writeAll(master_, "\x03");
  return master_ >= 0;
}

void PtySession::signal(int number) {
  // Once reaped, the process number may belong to another process, so nothing is sent after
  // exited_ is set.
  if (pid_ > 0 && !exited_) kill(pid_, number);
}

// Waits up to `timeoutMs` for data and reads at most one buffer from each source. False means that
// no more can come or that poll failed; a timeout or an interrupted poll gives true, so callers
// check their own deadline.
bool PtySession::pump(long timeoutMs) {
  // poll skips negative descriptors, which leaves out a finished terminal or an absent error pipe.
  pollfd fds[2] = {{masterDone_ ? -1 : master_, POLLIN, 0}, {errorsRead_, POLLIN, 0}};
  if (fds[0].fd < 0 && fds[1].fd < 0) return false;
  if (poll(fds, 2, static_cast<int>(timeoutMs)) < 0) return errno == EINTR;
  char buffer[4096];
  const auto drain = [&](int& fd, short revents, std::string& into) {
    if (revents == 0) return;
    const ssize_t count = read(fd, buffer, sizeof buffer);
    if (count > 0) {
      into.append(buffer, static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      // The terminal gives EIO once the program and its descendants are gone.
      if (&fd == &errorsRead_) closeFd(fd);
      // Only marked, not closed: modes() still asks master_ for the terminal's modes after the
      // program has ended.
      if (&fd == &master_) masterDone_ = true;
    }
  };
  drain(master_, fds[0].revents, output_);
  drain(errorsRead_, fds[1].revents, errors_);
  return !(masterDone_ && errorsRead_ < 0);
}

bool PtySession::waitForOutput(std::string_view text) {
  const auto deadline = Clock::now() + kDeadline;
  for (;;) {
    if (const auto at = output_.find(text, matched_); at != std::string::npos) {
      // The next search starts behind this match, so waiting twice for the same prompt needs two
      // prompts.
      matched_ = at + text.size();
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A pump that returns false has added no text, so giving up here misses nothing.
    if (left.count() <= 0 || !pump(left.count())) return false;
  }
}

bool PtySession::waitForErrors(std::string_view text) {
  const auto deadline = Clock::now() + kDeadline;
  for (;;) {
    // Searches from the beginning each time, unlike waitForOutput, so a text already matched
    // matches again.
    if (errors_.find(text) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !pump(left.count())) return false;
  }
}

termios PtySession::modes() const {
  termios now{};
  tcgetattr(master_, &now);
  return now;
}

bool PtySession::waitForStop() {
  const auto deadline = Clock::now() + kDeadline;
  while (Clock::now() < deadline) {
    int status = 0;
    // WUNTRACED makes waitpid report a stopped child too, not only an ended one.
    if (waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_ && WIFSTOPPED(status)) return true;
    pump(5);
  }
  return false;
}

bool PtySession::waitForKeyMode() {
  const auto deadline = Clock::now() + kDeadline;
  while (Clock::now() < deadline) {
    const termios now = modes();
    // Both flags must be off: without ICANON keys arrive without Enter, and without ECHO the
    // terminal does not show them.
    if ((now.c_lflag & (ICANON | ECHO)) == 0) return true;
    // Nothing announces the change of modes: look again shortly, reading
    // any output meanwhile.
    pump(5);
  }
  return false;
}

std::optional<int> PtySession::waitForExit() {
  const auto deadline = Clock::now() + kDeadline;
  int status = 0;
  while (!exited_ && Clock::now() < deadline) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exited_ = true;
      break;
    }
    // Output is read while waiting, as a program blocked on a full terminal or pipe would never
    // exit.
    pump(20);
  }
  if (!exited_) return std::nullopt;
  // Output may still be buffered after the exit, so reading goes on until both sources end or the
  // deadline passes.
  while (Clock::now() < deadline && pump(100)) {
  }
  if (WIFSIGNALED(status)) endingSignal_ = WTERMSIG(status);
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

bool PtySession::terminalAsFound() const { return sameModes(modes(), initialModes_); }

std::unique_ptr<ProgramSession> startProgram(const Launch& launch) {
  return std::make_unique<PtySession>(launch);
}

// Compares only the input, output and local flags and the two values that govern reads without
// line mode; control flags, speeds and the other special characters are left out.
bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_lflag == b.c_lflag &&
         a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Console output, key polling, the prompt's line read and the stop signals
// on POSIX systems. The terminal is driven through termios: key mode turns
// off echo and line waiting but keeps signal keys, so Ctrl-C still arrives
// as an interrupt and is handled as a stop request.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>

#include "Platform.h"
#include "TextInto.h"
#include "WordReader.h"

namespace platform {

void writeConsoleWide(std::FILE* stream, std::u16string_view text) {
  // Converted on the stack a piece at a time, never parting a surrogate
  // pair: a message's line allocates nothing.
  constexpr std::size_t kPieceUnits = 512;
  char bytes[3 * kPieceUnits];
  while (!text.empty()) {
    std::size_t units = std::min(text.size(), kPieceUnits);
    if (units < text.size() && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF) --units;
    const char* end = utf16ToUtf8Into(text.substr(0, units), bytes);
    std::fwrite(bytes, 1, static_cast<std::size_t>(end - bytes), stream);
    text.remove_prefix(units);
  }
}

// A terminal shows the system's narrow text, UTF-8, as it is.
void writeConsoleText(std::FILE* stream, std::string_view text) {
  // The newline after every message's line is a byte: putc costs far less.
  if (text.size() == 1) {
    std::putc(text.front(), stream);
    return;
  }
  std::fwrite(text.data(), 1, text.size(), stream);
}

// A terminal's window does not close with the program.
void holdOwnConsoleWindow() {}

// ---- Stop signals ----------------------------------------------------------

namespace {

// The stop signals are blocked on the main thread before the messaging
// library starts any thread, so every thread inherits the block, and the
// main thread takes them synchronously from a signal descriptor when it
// looks for keys or waits at the prompt. No handler runs on a library
// thread, and none waits on a sanitizer's deferred delivery of a signal to
// a thread that is busy elsewhere. A thread that already ran before (one a
// library started when it was loaded) still has them unblocked: for it the
// handler below sets the flag and wakes the prompt through a self-pipe.
// Both descriptors are set up before the handlers are installed, never
// closed.
volatile std::sig_atomic_t stopSignalled = 0;
int stopSignals = -1;  // the signal descriptor
int stopPipeRead = -1;
int stopPipeWrite = -1;

void onStopSignal(int) {
  const int savedErrno = errno;
  stopSignalled = 1;
  if (stopPipeWrite >= 0) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t ignored = write(stopPipeWrite, &byte, 1);
  }
  errno = savedErrno;
}

// Ctrl-\ and Ctrl-Z must act at once, whatever the main thread is doing, so
// their handlers run asynchronously. They are held back with the stop
// signals while the library starts its threads, which inherit the block,
// and let through again on the main thread alone once the console is taken
// over, so their handlers run there and never wait on a library thread.
void holdJobSignals(bool held) {
  sigset_t job;
  sigemptyset(&job);
  sigaddset(&job, SIGQUIT);
  sigaddset(&job, SIGTSTP);
  pthread_sigmask(held ? SIG_BLOCK : SIG_UNBLOCK, &job, nullptr);
}

// Takes a stop signal waiting on the descriptor, if any.
void takeStopSignal() {
  signalfd_siginfo taken{};
  if (stopSignals >= 0 && read(stopSignals, &taken, sizeof taken) == static_cast<ssize_t>(sizeof taken))
    stopSignalled = 1;
}

}  // namespace

void installStopSignals() {
  if (stopPipeRead < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      stopPipeRead = fds[0];
      stopPipeWrite = fds[1];
    }
  }
  sigset_t stops;
  sigemptyset(&stops);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, signal);
  if (stopSignals < 0) stopSignals = signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC);

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read on the main thread returns
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  // Without a descriptor the handler is the only way in: leave them unblocked.
  if (stopSignals >= 0) pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  holdJobSignals(true);
}

bool stopRequested() {
  if (stopSignalled == 0) takeStopSignal();
  return stopSignalled != 0;
}

// ---- Console input ---------------------------------------------------------

namespace {

constexpr int kStandardInput = 0;

void applyModes(const termios& modes) {
  while (tcsetattr(kStandardInput, TCSANOW, &modes) != 0 && errno == EINTR) {
  }
}

// Ctrl-\ ends the process without a log-out, and Ctrl-Z stops it and gives
// the terminal to the shell: either way the terminal must be as it was found,
// and after a stop the bot takes up its own modes again. The handlers may run
// on any thread, so they read only these: the modes are written before the
// handlers are installed, and the mode in force is one atomic index.
enum TerminalMode { kFound, kKeys, kLines };
termios terminalModes[3];
std::atomic<int> modeInForce{kFound};
static_assert(std::atomic<int>::is_always_lock_free);
struct sigaction previousQuit {};
struct sigaction previousSuspend {};

void onQuit(int signal) {
  tcsetattr(kStandardInput, TCSANOW, &terminalModes[kFound]);
  ::signal(signal, SIG_DFL);
  raise(signal);
}

void onSuspend(int) {
  const int savedErrno = errno;
  tcsetattr(kStandardInput, TCSANOW, &terminalModes[kFound]);
  kill(getpid(), SIGSTOP);  // resumes here on SIGCONT
  tcsetattr(kStandardInput, TCSANOW, &terminalModes[modeInForce.load()]);
  errno = savedErrno;
}

void installTerminalGuards() {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  action.sa_handler = onQuit;
  sigaction(SIGQUIT, &action, &previousQuit);
  action.sa_handler = onSuspend;
  sigaction(SIGTSTP, &action, &previousSuspend);
}

void removeTerminalGuards() {
  sigaction(SIGQUIT, &previousQuit, nullptr);
  sigaction(SIGTSTP, &previousSuspend, nullptr);
}

void enterMode(TerminalMode mode) {
  modeInForce = mode;
  applyModes(terminalModes[mode]);
}

// One byte of standard input, waiting as long as it takes; kEndOfInput at
// end of input or on a read error, kStopped once a stop signal has arrived.
int readByte() {
  for (;;) {
    if (stopRequested()) return kStopped;
    pollfd fds[3] = {{kStandardInput, POLLIN, 0}, {stopPipeRead, POLLIN, 0}, {stopSignals, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return kEndOfInput;
    }
    if (fds[1].revents != 0) return kStopped;
    if (fds[2].revents != 0) continue;  // taken by stopRequested() above
    if (fds[0].revents == 0) continue;
    unsigned char byte = 0;
    const ssize_t count = read(kStandardInput, &byte, 1);
    if (count == 1) return byte;
    if (count < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return kEndOfInput;
  }
}

}  // namespace

struct ConsoleInput::State {
  bool terminal = false;
  bool ended = false;
};

ConsoleInput::ConsoleInput() : state_(std::make_unique<State>()) {
  State& s = *state_;
  termios found{};
  s.terminal = isatty(kStandardInput) == 1 && tcgetattr(kStandardInput, &found) == 0;
  if (!s.terminal) {
    holdJobSignals(false);  // their default actions, then
    return;
  }
  terminalModes[kFound] = found;
  terminalModes[kKeys] = found;
  terminalModes[kKeys].c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  terminalModes[kKeys].c_cc[VMIN] = 1;
  terminalModes[kKeys].c_cc[VTIME] = 0;
  terminalModes[kLines] = found;
  terminalModes[kLines].c_lflag |= ICANON | ECHO;
  installTerminalGuards();
  holdJobSignals(false);
  enterMode(kKeys);
}

ConsoleInput::~ConsoleInput() {
  if (!state_->terminal) return;
  enterMode(kFound);
  removeTerminalGuards();
}

bool ConsoleInput::isTerminal() const { return state_->terminal; }

std::optional<unsigned char> ConsoleInput::takeWaitingKey() {
  State& s = *state_;
  if (s.ended) return std::nullopt;
  pollfd waiting{kStandardInput, POLLIN, 0};
  if (poll(&waiting, 1, 0) <= 0 || waiting.revents == 0) return std::nullopt;
  unsigned char key = 0;
  const ssize_t count = read(kStandardInput, &key, 1);
  if (count == 1) return key;
  if (count == 0 || (errno != EINTR && errno != EAGAIN)) s.ended = true;
  return std::nullopt;
}

ConsoleInput::WordRead ConsoleInput::readWord(std::string_view prompt, std::size_t maxBytes,
                                              std::string& word) {
  State& s = *state_;
  word.clear();
  if (s.terminal) enterMode(kLines);
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);

  const WordEnd end = readWordFrom(readByte, maxBytes, word);
  // On a terminal this is Ctrl-D on an empty line, and the keys still work
  // afterwards; a hang-up also comes as a stop signal.
  if (end.last == kEndOfInput && !s.terminal) s.ended = true;

  if (s.terminal) enterMode(kKeys);
  return end.result;
}

}  // namespace platform

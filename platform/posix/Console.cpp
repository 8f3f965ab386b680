// Console output, key polling, the prompt's line read and the stop signals
// on POSIX systems. The terminal is driven through termios: key mode turns
// off echo and line waiting but keeps signal keys, so Ctrl-C still arrives
// as an interrupt and is handled as a stop request.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "Platform.h"

namespace platform {

void writeConsoleWide(std::FILE* stream, std::u16string_view text) {
  const std::string bytes = utf16ToUtf8(text);
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
}

// ---- Stop signals ----------------------------------------------------------

namespace {

volatile std::sig_atomic_t stopSignalled = 0;
// A self-pipe: the handler may run on any thread (the messaging library's
// threads included), so a flag alone would not wake the main thread from a
// blocking read. Set up before the handlers are installed, never closed.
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

}  // namespace

void installStopSignals() {
  if (stopPipeRead < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      stopPipeRead = fds[0];
      stopPipeWrite = fds[1];
    }
  }
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read on the main thread returns
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
}

bool stopRequested() { return stopSignalled != 0; }

// ---- Console input ---------------------------------------------------------

namespace {

constexpr int kStandardInput = 0;
constexpr int kEndOfInput = -1;
constexpr int kStopped = -2;

bool isSpace(int byte) {
  return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
}

void setModes(const termios& modes) {
  while (tcsetattr(kStandardInput, TCSANOW, &modes) != 0 && errno == EINTR) {
  }
}

// One byte of standard input, waiting as long as it takes; kEndOfInput at
// end of input or on a read error, kStopped once a stop signal has arrived.
int readByte() {
  for (;;) {
    if (stopRequested()) return kStopped;
    pollfd fds[2] = {{kStandardInput, POLLIN, 0}, {stopPipeRead, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return kEndOfInput;
    }
    if (fds[1].revents != 0) return kStopped;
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
  termios saved{};
  termios keyMode{};
  termios lineMode{};
};

ConsoleInput::ConsoleInput() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.terminal = isatty(kStandardInput) == 1 && tcgetattr(kStandardInput, &s.saved) == 0;
  if (!s.terminal) return;
  s.keyMode = s.saved;
  s.keyMode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  s.keyMode.c_cc[VMIN] = 1;
  s.keyMode.c_cc[VTIME] = 0;
  s.lineMode = s.saved;
  s.lineMode.c_lflag |= ICANON | ECHO;
  setModes(s.keyMode);
}

ConsoleInput::~ConsoleInput() {
  if (state_->terminal) setModes(state_->saved);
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
  if (s.terminal) setModes(s.lineMode);
  std::fwrite(prompt.data(), 1, prompt.size(), stdout);
  std::fflush(stdout);

  WordRead result = WordRead::kWord;
  int byte = readByte();
  while (byte >= 0 && isSpace(byte)) byte = readByte();
  if (byte == kEndOfInput) result = WordRead::kEndOfInput;
  for (; byte >= 0 && !isSpace(byte); byte = readByte()) {
    if (word.size() < maxBytes) word.push_back(static_cast<char>(byte));
  }
  // The rest of the line is not for the next keys.
  while (byte >= 0 && byte != '\n') byte = readByte();
  if (byte == kStopped) result = WordRead::kInterrupted;
  // On a terminal this is Ctrl-D on an empty line, and the keys still work
  // afterwards; a hang-up also comes as a stop signal.
  if (byte == kEndOfInput && !s.terminal) s.ended = true;

  if (s.terminal) setModes(s.keyMode);
  return result;
}

}  // namespace platform

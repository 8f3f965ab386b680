// Console output, key polling, the prompt's line read and the stop requests
// on Windows.
//
// Standard input is a console when GetConsoleMode accepts its handle (not
// by _isatty, which is also true for the NUL device). Then keys come from
// _kbhit and _getch, which read one key without echo in any input mode, and
// the prompt reads a line in the console's echoed line mode. Otherwise (a
// pipe, a file) each byte is a key; since a pipe can be neither polled nor
// peeked everywhere (under wine _kbhit is always 0 and PeekNamedPipe fails),
// a thread of its own reads it with blocking reads and queues the bytes.
//
// Threads:
// - the main thread: ConsoleInput, installStopSignals;
// - any thread: writeConsoleWide, stopRequested;
// - the console control handler, on a thread the system starts for each
//   event: sets the stop request and wakes the prompt (the input queue's
//   waiters, or the console line read, by cancelling it);
// - the input reader, started by the first ConsoleInput whose input is not
//   a console: reads standard input into the input queue until it ends. The
//   queue is never freed, so the reader may be blocked in ReadFile or wake
//   up while the process exits without touching freed state, and it does
//   not keep the process alive.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <conio.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "Platform.h"
#include "SystemText.h"
#include "WordReader.h"

namespace platform {

// ---- Console output --------------------------------------------------------

namespace {

bool isConsole(HANDLE handle, DWORD& mode) {
  return handle != nullptr && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

void writeToConsole(HANDLE console, std::u16string_view text) {
  // Old consoles refuse very large writes: pieces, never splitting a
  // surrogate pair.
  constexpr std::size_t kPiece = 8192;
  while (!text.empty()) {
    std::size_t length = std::min(text.size(), kPiece);
    if (length < text.size() && text[length - 1] >= 0xD800 && text[length - 1] <= 0xDBFF) --length;
    DWORD written = 0;
    if (!WriteConsoleW(console, reinterpret_cast<const wchar_t*>(text.data()), static_cast<DWORD>(length),
                       &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(std::min<std::size_t>(written, text.size()));
  }
}

// True when `stream` is standard output and that is a console; then what
// was written to the stream before has been flushed to it.
bool flushedToConsole(std::FILE* stream) {
  DWORD mode = 0;
  if (stream != stdout || !isConsole(GetStdHandle(STD_OUTPUT_HANDLE), mode)) return false;
  std::fflush(stdout);
  return true;
}

}  // namespace

void writeConsoleWide(std::FILE* stream, std::u16string_view text) {
  if (flushedToConsole(stream)) {
    writeToConsole(GetStdHandle(STD_OUTPUT_HANDLE), text);
    return;
  }
  // A pipe or a file (WriteConsoleW refuses those) or another stream: the
  // code page of every other line, through the stream, in program order.
  const std::string narrow = utf16ToSystemText(text);
  std::fwrite(narrow.data(), 1, narrow.size(), stream);
}

void writeConsoleText(std::FILE* stream, std::string_view text) {
  if (!flushedToConsole(stream)) {
    // A pipe or a file keeps the bytes of code page 950, the texts' own.
    std::fwrite(text.data(), 1, text.size(), stream);
    return;
  }
  // The console shows narrow bytes in its own output code page, which is
  // 950 only on the deployment system (not after "chcp 65001", nor on any
  // other Windows): as wide text the line shows right on every console.
  std::u16string wide = systemTextToUtf16(text);
  for (std::size_t at = wide.find(u'\n'); at != std::u16string::npos; at = wide.find(u'\n', at + 2)) {
    wide.insert(at, 1, u'\r');
  }
  writeToConsole(GetStdHandle(STD_OUTPUT_HANDLE), wide);
}

void holdOwnConsoleWindow() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!isConsole(input, mode) || !isConsole(errors, mode)) return;
  // Another process on the console is the shell it was started from, whose
  // window stays open.
  DWORD processes[2];
  if (GetConsoleProcessList(processes, 2) != 1) return;
  std::fflush(stderr);
  writeToConsole(errors, u"\r\n按任意鍵關閉視窗 (press any key to close this window)");
  // Only a key pressed from now on.
  FlushConsoleInputBuffer(input);
  _getch();
}

// ---- Console input: the queue behind a pipe or a file ----------------------

namespace {

// Standard input's bytes, read ahead by the input reader. Process-wide.
class InputQueue {
 public:
  // The queue, its reader started on first use. Main thread.
  static InputQueue& instance();
  // The first queued byte; nothing when none is queued. Never blocks.
  std::optional<unsigned char> take();
  // The next byte, waiting for it; kStopped once a stop is requested,
  // kEndOfInput once input has ended and every byte has been taken.
  int next();
  // Lets a waiting `next` see a stop request. Any thread.
  static void wake();

 private:
  InputQueue() = default;
  void read(HANDLE input);
  unsigned char pop();

  // The reader stops reading ahead while this many bytes wait.
  static constexpr std::size_t kLimit = 64 * 1024;
  static std::atomic<InputQueue*> existing;

  std::mutex mutex_;
  // Signalled when a byte comes, input ends, a stop is requested or room
  // is made.
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::deque<unsigned char> bytes_;
  bool ended_ = false;
};

std::atomic<InputQueue*> InputQueue::existing{nullptr};

InputQueue& InputQueue::instance() {
  static InputQueue* const queue = [] {
    auto* created = new InputQueue;  // never freed: see the file comment
    existing.store(created);
    std::thread([created, input = GetStdHandle(STD_INPUT_HANDLE)] { created->read(input); }).detach();
    return created;
  }();
  return *queue;
}

void InputQueue::read(HANDLE input) {
  char buffer[512];
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return bytes_.size() < kLimit; });
    }
    DWORD count = 0;
    const BOOL ok = ReadFile(input, buffer, sizeof buffer, &count, nullptr);
    // The end of a file, and of a pipe under wine, is an empty read; the
    // end of a pipe on Windows is ERROR_BROKEN_PIPE. As for the C runtime,
    // an empty read is the end either way.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ok || count == 0) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    bytes_.insert(bytes_.end(), buffer, buffer + count);
    changed_.notify_all();
  }
}

unsigned char InputQueue::pop() {
  const unsigned char byte = bytes_.front();
  bytes_.pop_front();
  if (bytes_.size() == kLimit - 1) changed_.notify_all();
  return byte;
}

std::optional<unsigned char> InputQueue::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (bytes_.empty()) return std::nullopt;
  return pop();
}

int InputQueue::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return stopRequested() || !bytes_.empty() || ended_; });
  if (stopRequested()) return kStopped;
  if (bytes_.empty()) return kEndOfInput;
  return pop();
}

void InputQueue::wake() {
  InputQueue* const queue = existing.load();
  if (queue == nullptr) return;
  // Taking the lock orders this after a waiter's look at the stop request.
  { std::lock_guard<std::mutex> lock(queue->mutex_); }
  queue->changed_.notify_all();
}

}  // namespace

// ---- Stop requests ---------------------------------------------------------

namespace {

std::atomic<bool> stopFlag{false};

// The thread reading the prompt's line from the console, while it does. A
// stop request cancels that read: Ctrl-C ends it by itself on Windows but
// not under wine, and nothing need end it when the window is closed before
// Windows ends the process. The handle is never closed, so the handler may
// hold it at any time.
std::atomic<HANDLE> consoleReader{nullptr};

void cancelConsoleRead() {
  // The reader may be just about to enter its read: cancel until it is out.
  constexpr int kTries = 100;
  for (int tries = 0; tries < kTries; ++tries) {
    const HANDLE reader = consoleReader.load();
    if (reader == nullptr) return;
    CancelSynchronousIo(reader);
    Sleep(10);
  }
}

void requestStop() {
  stopFlag.store(true);
  InputQueue::wake();
  cancelConsoleRead();
}

BOOL WINAPI onConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      requestStop();
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      requestStop();
      // Windows ends the process when this returns, and about 5 s after the
      // event in any case: hold it a little less, while the main thread logs
      // out and returns from main. The process's exit ends this wait. (A
      // process that has loaded user32.dll gets no log-off or shut-down
      // event here.)
      constexpr DWORD kGrace = 4500;
      Sleep(kGrace);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void installStopSignals() { SetConsoleCtrlHandler(onConsoleControl, TRUE); }

bool stopRequested() { return stopFlag.load(); }

// ---- Console input ---------------------------------------------------------

namespace {

// This thread's handle, for the stop request to cancel its console read;
// duplicated once and never closed. Main thread only.
HANDLE promptThread() {
  static const HANDLE self = [] {
    HANDLE duplicate = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &duplicate, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return duplicate;
  }();
  return self;
}

}  // namespace

struct ConsoleInput::State {
  HANDLE input = nullptr;
  bool console = false;
  DWORD foundMode = 0;
  InputQueue* queue = nullptr;  // when standard input is not a console
  // The console line being read, and how much of it the prompt has taken.
  std::string line;
  std::size_t taken = 0;

  // The console line's next byte, reading the next line when it is used up.
  int nextConsoleByte();
};

int ConsoleInput::State::nextConsoleByte() {
  while (taken == line.size()) {
    if (stopRequested()) return kStopped;
    char buffer[256];
    DWORD count = 0;
    consoleReader.store(promptThread());
    const BOOL ok = !stopRequested() && ReadConsoleA(input, buffer, sizeof buffer, &count, nullptr);
    consoleReader.store(nullptr);
    if (ok && count > 0) {
      line.assign(buffer, count);
      taken = 0;
      continue;
    }
    // Ctrl-C can end the read before its handler, on a thread of its own,
    // has set the stop request: give the handler a moment.
    for (int waited = 0; waited < 25 && !stopRequested(); ++waited) Sleep(10);
    return stopRequested() ? kStopped : kEndOfInput;
  }
  return static_cast<unsigned char>(line[taken++]);
}

ConsoleInput::ConsoleInput() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.input = GetStdHandle(STD_INPUT_HANDLE);
  s.console = isConsole(s.input, s.foundMode);
  if (!s.console) s.queue = &InputQueue::instance();
}

ConsoleInput::~ConsoleInput() {
  if (state_->console) SetConsoleMode(state_->input, state_->foundMode);
}

bool ConsoleInput::isTerminal() const { return state_->console; }

std::optional<unsigned char> ConsoleInput::takeWaitingKey() {
  State& s = *state_;
  if (!s.console) return s.queue->take();
  // Wine's console takes in what is typed on its terminal only for a
  // reader or a waiter; a wait that does not wait is one, and elsewhere it
  // costs nothing.
  WaitForSingleObject(s.input, 0);
  if (_kbhit() == 0) return std::nullopt;
  const int key = _getch();
  // A function or arrow key comes as two codes, 0 or 0xE0 and its own.
  if (key == 0 || key == 0xE0) {
    if (_kbhit() != 0) _getch();
    return std::nullopt;
  }
  return static_cast<unsigned char>(key);
}

ConsoleInput::WordRead ConsoleInput::readWord(std::string_view prompt, std::size_t maxBytes,
                                              std::string& word) {
  State& s = *state_;
  word.clear();
  DWORD keyMode = 0;
  if (s.console) {
    GetConsoleMode(s.input, &keyMode);
    SetConsoleMode(s.input, keyMode | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT | ENABLE_PROCESSED_INPUT);
  }
  writeConsoleText(stdout, prompt);
  std::fflush(stdout);

  WordEnd end{};
  if (s.console) {
    end = readWordFrom([&s] { return s.nextConsoleByte(); }, maxBytes, word);
    // A line is read whole; what a read gave past its end is not kept.
    s.line.clear();
    s.taken = 0;
    SetConsoleMode(s.input, keyMode);
  } else {
    end = readWordFrom([&s] { return s.queue->next(); }, maxBytes, word);
  }
  return end.result;
}

}  // namespace platform

// The operating-system seam: the only code of the bot that calls the OS.
// The binding, the listener and the main routine are written against this
// header alone; each platform implements it once (posix/ today).
//
// Threads: the dynamic-loading, text, console-write, time and sleep
// functions may be called from any thread. `ConsoleInput`, `environment`,
// `executableDirectory` and `installStopSignals` belong to the main thread
// (the binding also uses the environment during start-up, before `main`).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// ---- Dynamic loading -------------------------------------------------------

using LibraryHandle = void*;
using EntryPoint = void (*)();

// Loads exactly the file at `path`; no search path is consulted. Null on
// failure (absent file, not a library, unresolved dependency).
LibraryHandle loadLibraryFile(const std::string& path);
// Loads the library called `fileName` through the dynamic loader's usual
// search. Null on failure.
LibraryHandle loadLibraryByName(const std::string& fileName);
// The exported entry point `name` of `library`, or null when it has none.
EntryPoint findEntryPoint(LibraryHandle library, const char* name);
void unloadLibrary(LibraryHandle library);

// ---- Process ---------------------------------------------------------------

// The directory holding the running executable, without a trailing
// separator; empty when it cannot be told.
std::string executableDirectory();
// The value of environment variable `name`, or nothing when it is not set.
std::optional<std::string> environment(const char* name);

// ---- Text ------------------------------------------------------------------

// UTF-8 to UTF-16. Ill-formed input becomes U+FFFD, one for each maximal
// ill-formed subpart (as the Unicode standard recommends and the deployment
// system's converter does).
std::u16string utf8ToUtf16(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view utf16);
// Converts the system's narrow text `text` to UTF-8 into `out`, which holds
// `outSize` bytes. The result is always terminated within `out`; text that
// does not fit is cut at a character boundary. Returns the number of bytes
// written including the terminator, or 0 when nothing could be written.
std::size_t systemTextToUtf8(const char* text, char* out, std::size_t outSize);

// ---- Console output --------------------------------------------------------

// Writes `text` (exactly its units: no terminator, no newline) to the console
// behind `stream`, through `stream` itself, so it keeps program order with
// every other write to that stream.
void writeConsoleWide(std::FILE* stream, std::u16string_view text);

// ---- Time ------------------------------------------------------------------

struct LocalTime {
  int hour;    // 0 to 23
  int minute;  // 0 to 59
  int second;  // 0 to 60
};
LocalTime localTime();

// Pauses the calling thread for `duration`.
void sleepFor(std::chrono::milliseconds duration);

// ---- Stop signals ----------------------------------------------------------

// From now on an interrupt (Ctrl-C), a termination request or a hang-up no
// longer ends the process: it sets the stop request, which the main loop
// polls, and wakes a prompt that is waiting for input.
void installStopSignals();
bool stopRequested();

// ---- Console input ---------------------------------------------------------

// The operator's keyboard. On a terminal, construction saves the terminal's
// modes and enters key mode (no echo, no waiting for a line); destruction
// restores the saved modes. Meanwhile a quit (Ctrl-\) restores them before
// the process ends, and a suspension (Ctrl-Z) restores them while the
// process is stopped and takes up the bot's mode again when it continues.
// When standard input is not a terminal, each byte is a key and no mode is
// touched. One instance at a time, main thread only.
class ConsoleInput {
 public:
  ConsoleInput();
  ~ConsoleInput();
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  bool isTerminal() const;

  // The key that is waiting, read without echo; nothing when no key is
  // waiting or input has ended. Never blocks.
  std::optional<unsigned char> takeWaitingKey();

  enum class WordRead {
    kWord,         // a word was read (possibly cut to maxBytes)
    kEndOfInput,   // input ended; `word` holds what was read before, maybe ""
    kInterrupted,  // a stop signal arrived; `word` is to be ignored
  };
  // Shows `prompt` on standard output, then reads one whitespace-delimited
  // word of at most `maxBytes` bytes from an ordinary echoed line. The rest
  // of the word and of its line is read and discarded. On a terminal the
  // echoed line mode is entered before the prompt is shown, so nothing the
  // operator types after seeing it is taken as keys, and key mode is
  // re-entered before returning.
  WordRead readWord(std::string_view prompt, std::size_t maxBytes, std::string& word);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform

// The operating-system seam: the only code of the bot that calls the OS.
// The binding, the listener and the main routine are written against this
// header alone; each platform implements it once (posix/, windows/).
//
// Threads: the dynamic-loading, text, console-write, time and sleep
// functions and `stopRequested` may be called from any thread.
// `ConsoleInput`, `environment`, `setEnvironment`, `executableDirectory` and
// `installStopSignals` belong to the main thread (the binding also uses the
// environment during start-up, before `main`). A stop request may arrive on
// any thread on Windows (a thread of the system's); on POSIX systems the
// stop signals are taken on the main thread, in `stopRequested` and at the
// prompt. What each touches is written down in its implementation.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// No <chrono> here: the bot's sources that include this header are compiled
// to code page 950 in the Windows build, and libstdc++'s <chrono> holds a
// micro sign ("\u00b5s", for printing durations) that Big5 cannot encode.

namespace platform {

// ---- Dynamic loading -------------------------------------------------------

using LibraryHandle = void*;
using EntryPoint = void (*)();

// Loads exactly the file at `path`; no search path is consulted: a bare
// name or a relative path means that file under the current directory. On
// Windows '/' separators are accepted too. Null on failure (absent file, not
// a library, unresolved dependency).
LibraryHandle loadLibraryFile(const std::string& path);
// Loads the library called `fileName` through the dynamic loader's search:
// on POSIX systems the usual one; on Windows only the executable's directory
// and the system directories, never the current directory or PATH, where a
// planted library would run with the operator's rights. Null on failure.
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
// Sets environment variable `name` to `value` (not empty) for this process
// and the programs it starts, where the messaging library's std::getenv
// reads it (on Windows the C runtime's copy of the environment and the
// process's both). Main thread only, and before the library starts its
// threads: a getenv running meanwhile on another thread may read freed
// memory. False when it cannot be set.
bool setEnvironment(const char* name, const std::string& value);
// The settings file `fileName` beside the executable, when the platform
// reads one there and it exists: on Windows, where a program is unzipped
// into a folder of its own and started by double-click. Nothing on POSIX
// systems, where the executable's directory is a shared one (/usr/bin).
std::optional<std::string> settingsFileBesideExecutable(const char* fileName);

// Keeps the process's memory, which holds the password, out of core files
// and away from other users' debuggers (POSIX: the process is no longer
// dumpable). Does nothing where the system has no such switch.
void protectProcessMemory();
// True when users other than its owner may read the file at `path` (POSIX:
// group or others have read permission); false when it cannot be told.
bool readableByOthers(const std::string& path);

// ---- Text ------------------------------------------------------------------

// The system's narrow text is the encoding of the console's narrow lines
// and of the program's own literals: UTF-8 on POSIX systems; on Windows code
// page 950 (Big5), which the Windows build compiles the literals in, whatever
// the active code page (CP_ACP) of the machine is. Only on the deployment
// system are the two the same.

// UTF-8 to UTF-16. Ill-formed input becomes U+FFFD, one for each maximal
// ill-formed subpart (as the Unicode standard recommends), on every platform.
std::u16string utf8ToUtf16(std::string_view utf8);
// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view utf16);
// UTF-16 to the system's narrow text. On Windows a character code page 950
// cannot hold becomes '?' (never a look-alike); on POSIX systems this is
// `utf16ToUtf8`.
std::string utf16ToSystemText(std::u16string_view utf16);
// Converts the system's narrow text `text` to UTF-8 into `out`, which holds
// `outSize` bytes. The result is always terminated within `out`; text that
// does not fit is cut at a character boundary. Returns the number of bytes
// written including the terminator, or 0 when nothing could be written.
std::size_t systemTextToUtf8(const char* text, char* out, std::size_t outSize);

// ---- Console output --------------------------------------------------------

// Writes the system's narrow text `text` (exactly its bytes) to `stream`, in
// program order with every other write to it. On Windows, when `stream` is
// standard output and that is a console, the stream is flushed and the text
// written as wide text (WriteConsoleW), each "\n" as "\r\n" as the C
// runtime writes it, so it shows right whatever the console's output code
// page; otherwise, and on POSIX systems, it goes through `stream` as it is.
void writeConsoleText(std::FILE* stream, std::string_view text);
// `writeConsoleText` of the printf-formatted `format` (system narrow text).
[[gnu::format(printf, 2, 3)]] void printConsole(std::FILE* stream, const char* format, ...);

// Writes `text` (exactly its units: no terminator, no newline) to the console
// behind `stream`, in program order with every other write to that stream.
// On Windows, when `stream` is standard output and that is a console, the
// stream is flushed and the text written as wide text (WriteConsoleW);
// otherwise, and on POSIX systems, its narrow form (`utf16ToSystemText`)
// goes through `stream` itself, so a redirected log holds one encoding.
void writeConsoleWide(std::FILE* stream, std::u16string_view text);

// When the program's console is its own alone (on Windows: started by
// double-click, its window closes as the program ends), shows a line asking
// for a key on standard error and waits for one, so that the error the
// program ends with can be read. Does nothing when it was started from a
// console window that was already open, when standard input or error is
// not that console (a pipe, a file), and on POSIX systems. Main thread.
void holdOwnConsoleWindow();

// ---- Time ------------------------------------------------------------------

struct LocalTime {
  int hour;    // 0 to 23
  int minute;  // 0 to 59
  int second;  // 0 to 60
};
LocalTime localTime();

// Pauses the calling thread for `milliseconds`.
void sleepMilliseconds(unsigned milliseconds);

// ---- Stop signals ----------------------------------------------------------

// From now on an interrupt (Ctrl-C), a termination request or a hang-up no
// longer ends the process: it sets the stop request, which the main loop
// polls, and wakes a prompt that is waiting for input. Call it before the
// messaging library starts its threads: on POSIX systems the threads started
// afterwards inherit a block of these signals, so only the main thread sees
// them. The quit and suspend signals are held back likewise until a
// `ConsoleInput` exists, which lets them through on the main thread. On Windows these are
// Ctrl-C, Ctrl-Break, closing the console window, log-off and shut-down;
// for the last three Windows ends the process soon after (about 5 s), so
// the main thread has that long to log out and return from `main`.
void installStopSignals();
bool stopRequested();

// ---- Console input ---------------------------------------------------------

// The operator's keyboard. On a terminal, construction saves the terminal's
// modes and enters key mode (no echo, no waiting for a line); destruction
// restores the saved modes. Meanwhile a quit (Ctrl-\) restores them before
// the process ends, and a suspension (Ctrl-Z) restores them while the
// process is stopped and takes up the bot's mode again when it continues.
// On Windows the terminal is a console: keys are read without echo as they
// come (_kbhit, _getch) and the prompt's line in the console's own echoed
// line mode; the console's input mode is restored after the prompt and is
// as found at destruction. When standard input is not a terminal (a pipe, a
// file), each byte is a key and no mode is touched. One instance at a time,
// main thread only.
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

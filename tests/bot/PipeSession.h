// The real replybot.exe run with its standard input, output and error on
// pipes, as a service manager or a redirecting shell would run it, with the
// fake library's events file at hand. The Windows counterpart of
// PtySession: Windows has no pseudo-terminal, and under wine a console's
// input cannot be written from outside, so keys arrive as bytes on the pipe.
//
// Every wait has a deadline; none sleeps a fixed time. Output is read with
// overlapped reads on the test's thread, so nothing blocks past a deadline.
// Times are plain milliseconds: <chrono> cannot be compiled with the Big5
// execution character set that the bot's tests share.
// Threads: the test's thread only (and, while Ctrl-C is sent, a handler
// thread the system starts in the test's process, which ignores it).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TempDir.h"

enum class TestsConsole { kNone, kOutput, kAllStreams };

struct Launch {
  std::string executable;
  std::vector<std::string> args;
  // Added to the test's own environment, from which every REPLYBOT_*,
  // MULTICHAT_* and FAKE_MULTICHAT_* variable has been removed; a
  // name given here replaces the test's own (PATH, say).
  std::map<std::string, std::string> environment;
  std::string workingDirectory;  // empty: the test's own
  // A console of its own, as an operator's program started from a shell
  // with redirections has, and where Ctrl-C can be pressed; or none at all,
  // as under a service manager.
  bool ownConsole = true;
  // On the test's own console (which the test has made), shared as a
  // program started from a console window shares it, instead of pipes:
  // standard output only, or all three streams. What is on the console
  // stays out of `output()` and `errors()`; the test reads the screen.
  TestsConsole testsConsole = TestsConsole::kNone;
};

class PipeSession {
 public:
  static constexpr ULONGLONG kDeadlineMs = 20000;

  explicit PipeSession(const Launch& launch);
  ~PipeSession();  // ends the program if it still runs
  PipeSession(const PipeSession&) = delete;
  PipeSession& operator=(const PipeSession&) = delete;

  // Keys and lines, to the input pipe: each byte is a key.
  void type(std::string_view keys);
  void closeInput();
  // One event line for the fake library to play.
  void sendEvent(std::string_view line);
  // Ctrl-C on the program's own console; false when it cannot be sent.
  bool pressCtrlC();

  // Waits until the output, past what earlier waits matched, holds `text`.
  bool waitForOutput(std::string_view text);
  // Waits until standard error holds `text`.
  bool waitForErrors(std::string_view text);
  // Waits for the program to end and for all its output; the exit status,
  // or nothing if it did not start or the deadline passed.
  std::optional<int> waitForExit();

  const std::string& output() const { return output_.text; }
  const std::string& errors() const { return errors_.text; }

 private:
  // The test's end of an output pipe, read with one overlapped read at a
  // time.
  struct Reader {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED overlapped{};
    char buffer[4096];
    bool pending = false;
    bool ended = false;
    std::string text;

    void startRead();
    void finishRead(bool wait);
    void close();
  };

  // Waits until `deadline` (a GetTickCount64 time) at most for output or
  // the program's end; false once neither can come any more.
  bool pump(ULONGLONG deadline);

  TempDir scratch_;  // holds the events file
  std::string eventsFile_;
  PROCESS_INFORMATION process_{};
  bool exited_ = false;
  HANDLE inputWrite_ = INVALID_HANDLE_VALUE;
  Reader output_;
  Reader errors_;
  std::size_t matched_ = 0;
};

// The real replybot.exe run with its standard input, output and error on
// pipes, as a service manager or a redirecting shell would run it, with the
// fake library's events file at hand: the program session of the Windows
// tests. Windows has no pseudo-terminal, and under wine a console's input
// cannot be written from outside, so keys arrive as bytes on the pipe.
//
// Output is read with overlapped reads on the test's thread, so nothing
// blocks past a deadline.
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

#include <optional>
#include <string>
#include <string_view>

#include "ProgramSession.h"
#include "TempDir.h"

enum class TestsConsole { kNone, kOutput, kAllStreams };

// Which console the program has, beyond what every Launch says.
struct ConsoleChoice {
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

class PipeSession : public ProgramSession {
 public:
  explicit PipeSession(const Launch& launch, ConsoleChoice console = {});
  ~PipeSession() override;  // ends the program if it still runs
  PipeSession(const PipeSession&) = delete;
  PipeSession& operator=(const PipeSession&) = delete;

  // Keys and lines, to the input pipe: each byte is a key.
  void type(std::string_view keys) override;
  void closeInput() override;
  void sendEvent(std::string_view line) override;
  // Ctrl-C on the program's own console; false when it cannot be sent.
  bool pressCtrlC() override;

  // Keys are bytes on a pipe from the start: nothing to wait for.
  bool waitForKeyMode() override { return true; }
  bool waitForOutput(std::string_view text) override;
  bool waitForErrors(std::string_view text) override;
  std::optional<int> waitForExit() override;

  const std::string& output() const override { return output_.text; }
  const std::string& errors() const override { return errors_.text; }
  // Pipes have no modes to leave changed.
  bool terminalAsFound() const override { return true; }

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

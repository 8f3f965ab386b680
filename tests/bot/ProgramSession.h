// The real replybot as the program tests drive it on any system: started
// from a launch description with the fake library's events file at hand,
// given keys, watched for texts, and ended. A pseudo-terminal implements it
// on Linux (PtySession), pipes on Windows (PipeSession); the tests written
// against it run on both.
//
// Every wait has a deadline; none sleeps a fixed time. No <chrono> here:
// it cannot be compiled with the Big5 execution character set that the
// Windows build of the bot's tests uses.
// Threads: the test's thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct Launch {
  std::string executable;
  std::vector<std::string> args;
  // Added to the test's own environment, from which every REPLYBOT_*,
  // MULTICHAT_* and FAKE_MULTICHAT_* variable has been removed; a name
  // given here replaces the test's own (PATH, say).
  std::map<std::string, std::string> environment;
  std::string workingDirectory;  // empty: the test's own
  // Standard input a pipe, as under a service manager, instead of the
  // terminal (on Windows it always is one).
  bool inputFromPipe = false;
  // Standard error read apart from the output instead of shown on the
  // terminal among it (on Windows it always is apart).
  bool separateErrors = false;
};

class ProgramSession {
 public:
  static constexpr long kDeadlineMilliseconds = 20000;

  virtual ~ProgramSession() = default;  // ends the program if it still runs

  // Keys and lines, each byte a key: to the terminal or the input pipe.
  virtual void type(std::string_view keys) = 0;
  virtual void closeInput() = 0;
  // One event line for the fake library to play.
  virtual void sendEvent(std::string_view line) = 0;
  // Ctrl-C, pressed where the operator presses it; false when it cannot be.
  virtual bool pressCtrlC() = 0;

  // Waits until the program reads keys one by one (on a terminal, once it
  // has left line mode; on pipes at once).
  virtual bool waitForKeyMode() = 0;
  // Waits until the output, past what earlier waits matched, holds `text`.
  virtual bool waitForOutput(std::string_view text) = 0;
  // Waits until standard error holds `text`.
  virtual bool waitForErrors(std::string_view text) = 0;
  // Waits for the program to end and for all its output; the exit status,
  // or nothing if it did not start, was killed or the deadline passed.
  virtual std::optional<int> waitForExit() = 0;

  virtual const std::string& output() const = 0;
  virtual const std::string& errors() const = 0;
  // Whether the program's terminal is in the modes it was started with;
  // true where it has none.
  virtual bool terminalAsFound() const = 0;
};

// The program started as `launch` says, on this system's own session.
std::unique_ptr<ProgramSession> startProgram(const Launch& launch);

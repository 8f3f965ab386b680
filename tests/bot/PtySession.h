// The real replybot run on a pseudo-terminal, as an operator would run it,
// with the fake library's events file at hand.
//
// Every wait has a deadline; none sleeps a fixed time. The session's
// terminal starts in the kernel's default modes less ONLCR, so what the
// program writes arrives unchanged and can be compared byte for byte.
// Threads: the test's thread only.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TempDir.h"

struct Launch {
  std::string executable;
  std::vector<std::string> args;
  // Added to the test's own environment, from which every REPLYBOT_*,
  // MULTICHAT_* and FAKE_MULTICHAT_* variable has been removed.
  std::map<std::string, std::string> environment;
  bool inputFromPipe = false;   // standard input a pipe instead of the terminal
  bool separateErrors = false;  // standard error a pipe instead of the terminal
};

class PtySession {
 public:
  static constexpr std::chrono::seconds kDeadline{20};

  explicit PtySession(const Launch& launch);
  ~PtySession();  // kills the program if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Keys and lines, to the terminal (or to the input pipe).
  void type(std::string_view keys);
  void closeInput();
  // One event line for the fake library to play.
  void sendEvent(std::string_view line);
  void signal(int number);

  // Waits until the output, past what earlier waits matched, holds `text`.
  bool waitForOutput(std::string_view text);
  // With separateErrors: waits until standard error holds `text`.
  bool waitForErrors(std::string_view text);
  // Waits until the terminal is in key mode: no echo, no waiting for lines.
  bool waitForKeyMode();
  // Waits until the program is stopped (job control).
  bool waitForStop();
  // Waits for the program to end and for all its output; the exit status,
  // or nothing if it was killed by a signal or the deadline passed.
  std::optional<int> waitForExit();
  // After waitForExit: the signal that ended the program, if one did.
  std::optional<int> endingSignal() const { return endingSignal_; }

  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }
  termios modes() const;
  const termios& initialModes() const { return initialModes_; }

 private:
  // Reads whatever arrives within `timeout`; false once nothing more can.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int master_ = -1;
  int inputWrite_ = -1;
  int errorsRead_ = -1;
  TempDir scratch_;  // holds the events file
  std::string eventsFile_;
  bool exited_ = false;
  std::optional<int> endingSignal_;
  bool masterDone_ = false;  // all output read
  termios initialModes_{};
  std::string output_;
  std::string errors_;
  std::size_t matched_ = 0;
};

// True when two sets of terminal modes agree in everything a program may
// change: input, output and local flags and the read controls.
bool sameModes(const termios& a, const termios& b);

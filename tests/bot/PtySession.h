// The real replybot run on a pseudo-terminal, as an operator would run it:
// the program session of the Linux tests.
//
// The session's terminal starts in the kernel's default modes less ONLCR,
// so what the program writes arrives unchanged and can be compared byte for
// byte.
// Threads: the test's thread only.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <optional>
#include <string>
#include <string_view>

#include "ProgramSession.h"
#include "TempDir.h"

class PtySession : public ProgramSession {
 public:
  explicit PtySession(const Launch& launch);
  ~PtySession() override;  // kills the program if it still runs
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Keys and lines, to the terminal (or to the input pipe).
  void type(std::string_view keys) override;
  void closeInput() override;
  void sendEvent(std::string_view line) override;
  // Typed on the terminal, whose line discipline makes it SIGINT.
  bool pressCtrlC() override;
  void signal(int number);

  bool waitForOutput(std::string_view text) override;
  // With separateErrors: waits until standard error holds `text`.
  bool waitForErrors(std::string_view text) override;
  // Waits until the terminal is in key mode: no echo, no waiting for lines.
  bool waitForKeyMode() override;
  // Waits until the program is stopped (job control).
  bool waitForStop();
  std::optional<int> waitForExit() override;
  // After waitForExit: the signal that ended the program, if one did.
  std::optional<int> endingSignal() const { return endingSignal_; }

  const std::string& output() const override { return output_; }
  const std::string& errors() const override { return errors_; }
  bool terminalAsFound() const override;
  termios modes() const;
  const termios& initialModes() const { return initialModes_; }

 private:
  // Reads whatever arrives within `timeoutMs`; false once nothing more can.
  bool pump(long timeoutMs);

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

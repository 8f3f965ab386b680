// The programs under test as child processes: the loopback server with its
// trace captured, and replybot on a pseudo-terminal or on pipes. Every wait
// has a deadline; none sleeps a fixed time. Both children die with the test
// process (PR_SET_PDEATHSIG), so a crashed test leaves no server behind.
//
// Threads: the test's thread drives both; ServerProcess has one reader
// thread of its own that only appends trace lines under `lock_`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace msntest {

inline constexpr std::chrono::seconds kProcessDeadline{20};

// The environment for a child: the test's own, less every variable that
// starts with one of `dropPrefixes`, plus `extra`.
std::vector<std::string> childEnvironment(const std::vector<std::string>& dropPrefixes,
                                          const std::map<std::string, std::string>& extra);

// A port free right now on 127.0.0.1 (the kernel's pick for port 0), for a
// server that must come back at the same address.
std::uint16_t freePort();

class ServerProcess {
 public:
  // Starts msn_server --trace --accounts `accountsFile` on free ports and
  // waits for its readiness line; check ready().
  // `extraArgs` go on its command line (fixed ports, for a restart at the
  // same address).
  explicit ServerProcess(const std::string& accountsFile, const std::vector<std::string>& extraArgs = {});
  ~ServerProcess();  // SIGTERM, then waits for it
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool ready() const { return dispatchPort_ != 0; }
  std::uint16_t dispatchPort() const { return dispatchPort_; }
  // Waits until some trace line, of all seen so far past the first `from`,
  // matches `pattern`.
  bool waitForTrace(const std::string& pattern, std::chrono::milliseconds wait = kProcessDeadline,
                    std::size_t from = 0);
  std::size_t traceLines() const;
  std::string trace() const;
  // Stops the server; its exit status (0 after a clean stop), or nothing.
  std::optional<int> stop();
  // Kills it at once (SIGKILL): no OUT, no orderly close, as in a crash.
  void kill();

 private:
  void readTrace(int fd);

  pid_t pid_ = -1;
  std::uint16_t dispatchPort_ = 0;
  std::thread reader_;
  mutable std::mutex lock_;
  std::condition_variable grew_;
  std::vector<std::string> lines_;  // guarded by lock_
  std::optional<int> status_;
};

class BotProcess {
 public:
  enum class Console {
    // A new pseudo-terminal whose output translates nothing (no ONLCR), so
    // what the program writes compares byte for byte; standard error shows
    // there too.
    kTerminal,
    // Standard input and output are pipes, standard error an unnamed file
    // (see errors()). A program may leave helpers behind that keep the pipes
    // open after it ends, so nothing here waits for the end of its output.
    kPipes,
  };

  // Runs `command` (the program, then its arguments).
  BotProcess(const std::vector<std::string>& command, const std::vector<std::string>& environment,
             Console console = Console::kTerminal);
  ~BotProcess();  // kills it if it still runs
  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;

  void type(std::string_view keys);
  // Waits until the output past what earlier waits matched holds `text`;
  // false at the deadline or once the program has ended without it.
  bool waitForOutput(std::string_view text, std::chrono::milliseconds wait = kProcessDeadline);
  // Waits for the program to end; its exit status, or nothing when it was
  // killed by a signal or the deadline passed.
  std::optional<int> waitForExit(std::chrono::milliseconds wait = kProcessDeadline);
  const std::string& output() const { return output_; }
  pid_t pid() const { return pid_; }
  // With Console::kPipes, what the program has written to standard error.
  std::string errors() const;

 private:
  // Reads what arrives within `timeout`: the bytes read, 0 when nothing
  // came, -1 once the output has ended.
  long pump(std::chrono::milliseconds timeout);
  // Whether the program has ended; collects its status once it has.
  bool reaped();

  pid_t pid_ = -1;
  int toProgram_ = -1;    // its standard input
  int fromProgram_ = -1;  // its standard output; on a terminal the same descriptor
  int errorFile_ = -1;
  bool outputDone_ = false;
  std::optional<int> status_;
  std::string output_;
  std::size_t matched_ = 0;
};

}  // namespace msntest

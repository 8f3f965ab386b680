// The programs the whole-path benchmark runs: the loopback server and the
// bot under test (replybot with its console on a file or a pseudo-terminal,
// or the floor bot, without a console or showing each message on a file or
// a pseudo-terminal), each a child process found beside the benchmark, and
// what /proc says they cost. Every wait has a deadline.
//
// Single-threaded, except for the thread that drains a pseudo-terminal.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <thread>

namespace wirebench {

// A directory of the run's own, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// With --pin, the server, the bot and the benchmark itself (the contacts)
// each keep to a CPU of their own, so that none of them moves between CPUs
// or shares one with another. -1: wherever the scheduler puts it.
struct Pinning {
  int server = -1;
  int bot = -1;
  int bench = -1;
};
void setPinning(const Pinning& cpus);

// The directory the benchmark's own executable is in.
std::string ownDirectory();

// CPU time (user + system) the process has used, in seconds, and its
// resident memory now and at its peak, in KiB.
double cpuSeconds(pid_t pid);
long residentKiB(pid_t pid, const char* field = "VmRSS:");

class ServerProcess {
 public:
  // msn_server over `accounts`, on free ports; waits for its ready line.
  ServerProcess(const std::string& executable, const std::string& accounts);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  std::uint16_t dispatchPort() const { return dispatchPort_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t dispatchPort_ = 0;
};

enum class BotKind { Floor, ReplybotFile, ReplybotTerminal, FloorFile, FloorTerminal };
bool isFloor(BotKind kind);
const char* nameOf(BotKind kind);

class BotProcess {
 public:
  // Starts the bot with `environment` added to the benchmark's own.
  BotProcess(BotKind kind, const std::string& directory, const std::string& scratch,
             const std::map<std::string, std::string>& environment);
  ~BotProcess();  // logs out ('e') or SIGTERM, then SIGKILL after a deadline
  BotProcess(const BotProcess&) = delete;
  BotProcess& operator=(const BotProcess&) = delete;
  pid_t pid() const { return pid_; }

 private:
  BotKind kind_;
  pid_t pid_ = -1;
  int input_ = -1;     // the bot's keys: a pipe, or the terminal's master side
  int terminal_ = -1;  // the master side, drained by drainer_
  std::atomic<bool> draining_{false};
  std::thread drainer_;
};

}  // namespace wirebench

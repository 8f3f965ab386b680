/*
 * Runs the server and the bot as child processes, each on its own CPU if asked, and reads their
 * cost from /proc. setPinning has to come first, because a forked child takes its CPU from the
 * pinning it inherits. The child then rewires its standard streams and executes the program, while
 * the parent keeps the other end of the pipe or terminal. Both process destructors go through
 * stopChild, which asks, waits, kills if need be and reaps. With a terminal, a drainer thread
 * shares terminal_ and draining_ with the destructor.
 */
#include "Processes.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace wirebench {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error("wire_bench: " + why); }

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    // An inherited entry whose name is in extra is dropped, so the bot sees one value: an
    // inherited MULTICHAT_PACE=on gives way to MULTICHAT_PACE=off.
    if (extra.count(std::string(text.substr(0, text.find('=')))) == 0) result.emplace_back(text);
  }
  for (const auto& [name, value] : extra) result.push_back(name + "=" + value);
  return result;
}

// The pointers lead into the buffers of texts, which must outlive them unchanged; the closing null
// ends the list for execle.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Waits up to `deadline` for the child to end; true once it has.
bool reaped(pid_t pid, std::chrono::milliseconds deadline) {
  const auto until = Clock::now() + deadline;
  do {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return true;
    ::usleep(10000);
  } while (Clock::now() < until);
  return false;
}

void stopChild(pid_t pid, bool alreadyAsked) {
  // kill() with 0 or -1 would signal the whole process group or every process within reach.
  if (pid <= 0) return;
  if (!alreadyAsked) ::kill(pid, SIGTERM);
  if (reaped(pid, std::chrono::seconds(5))) return;
  ::kill(pid, SIGKILL);
  reaped(pid, std::chrono::seconds(5));
}

Pinning pinning;

// False when the CPU cannot be had; -1 asks for none.
bool pinTo(int cpu) {
  if (cpu < 0) return true;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  // 0 is the calling thread. The mask survives exec, so a child pinned before it keeps its CPU.
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// The terminal's drainer, a thread of the benchmark, is a terminal
// emulator's work, not the contacts': it keeps off the three pinned CPUs.
void keepOffPinnedCpus() {
  if (pinning.bench < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  for (int cpu = 0; cpu < cpus && cpu < CPU_SETSIZE; ++cpu)
    if (cpu != pinning.server && cpu != pinning.bot && cpu != pinning.bench) CPU_SET(cpu, &set);
  // With 4 CPUs and 0, 1 and 2 pinned, CPU 3 is left. If none is left, the thread keeps the mask
  // it inherited from its creator.
  if (CPU_COUNT(&set) > 0) ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

void setPinning(const Pinning& cpus) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) fail("cannot read the CPUs allowed");
  // The range test comes before CPU_ISSET, which must not index past the set; -1 passes. All this
  // precedes pinTo, which narrows the same mask to one CPU.
  for (int cpu : {cpus.server, cpus.bot, cpus.bench})
    if (cpu >= CPU_SETSIZE || (cpu >= 0 && !CPU_ISSET(cpu, &allowed)))
      fail("CPU " + std::to_string(cpu) + " is not one this process may use");
  pinning = cpus;
  if (!pinTo(cpus.bench)) fail("cannot keep to CPU " + std::to_string(cpus.bench));
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "wire_bench.XXXXXX").string();
  if (!::mkdtemp(pattern.data())) fail("cannot make a temporary directory");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code form reports failure without throwing, as a destructor must not throw.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ownDirectory() { return std::filesystem::read_symlink("/proc/self/exe").parent_path().string(); }

double cpuSeconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // The text now starts at field 3, the state; fields 14 and 15 are user and system time in clock
  // ticks. At 100 ticks a second, 250 and 50 make 3.0 seconds.
  for (int index = 3; rest >> field; ++index) {
    if (index == 14) user = std::stoull(field);
    if (index == 15) {
      system = std::stoull(field);
      break;
    }
  }
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long residentKiB(pid_t pid, const char* field) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // field has to match the start of the line, colon included: "VmRSS:   5120 kB" gives 5120, as
  // std::stol skips the blanks and stops at the unit. Without a match the result is 0.
  while (std::getline(file, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return 0;
}

ServerProcess::ServerProcess(const std::string& executable, const std::string& accounts) {
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the server; the copy that dup2 makes as
  // its stdout does not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) fail("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!pinTo(pinning.server)) ::_exit(126);
    ::dup2(out[1], STDOUT_FILENO);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::execl(executable.c_str(), executable.c_str(), "--accounts", accounts.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && Clock::now() < until) {
    pollfd ready{out[0], POLLIN, 0};
    if (::poll(&ready, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t count = ::read(out[0], buffer, sizeof buffer);
    // The parent has closed its write end, so a server that dies early shows here as end of file
    // instead of using up the 10 seconds.
    if (count <= 0) break;
    line.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(out[0]);
  auto at = line.find("dispatch=127.0.0.1:");
  if (at == std::string::npos) fail("msn_server did not say it was ready: " + line);
  dispatchPort_ = static_cast<std::uint16_t>(std::stoi(line.substr(at + 19)));
}

ServerProcess::~ServerProcess() { stopChild(pid_, false); }

const char* nameOf(BotKind kind) {
  switch (kind) {
    case BotKind::Floor:
      return "floor";
    case BotKind::ReplybotFile:
      return "replybot>file";
    case BotKind::ReplybotTerminal:
      return "replybot>pty";
    case BotKind::FloorFile:
      return "floor>file";
    case BotKind::FloorTerminal:
      return "floor>pty";
  }
  return "?";
}

bool isFloor(BotKind kind) {
  return kind == BotKind::Floor || kind == BotKind::FloorFile || kind == BotKind::FloorTerminal;
}

BotProcess::BotProcess(BotKind kind, const std::string& directory, const std::string& scratch,
                       const std::map<std::string, std::string>& environment)
    : kind_(kind) {
  std::string executable = directory + (isFloor(kind) ? "/floor_bot" : "/replybot");
  auto extra = environment;
  if (kind == BotKind::FloorFile || kind == BotKind::FloorTerminal) extra["FLOOR_BOT_CONSOLE"] = "1";
  auto texts = environmentWith(extra);
  auto env = pointers(texts);
  const std::string errors = scratch + "/" + nameOf(kind) + ".stderr";
  if (kind == BotKind::ReplybotTerminal || kind == BotKind::FloorTerminal) {
    int master = -1;
    pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid_ < 0) fail("forkpty");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!pinTo(pinning.bot)) ::_exit(126);
      // forkpty put all three standard streams on the terminal; errors go to a file so that they
      // are not drained away.
      int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(file, STDERR_FILENO);
      ::execle(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr), env.data());
      ::_exit(127);
    }
    input_ = terminal_ = master;
    // A terminal that nobody reads would stop the bot: read it all, as a
    // terminal emulator would, and throw it away.
    draining_ = true;
    drainer_ = std::thread([this] {
      keepOffPinnedCpus();
      char buffer[65536];
      while (draining_) {
        pollfd ready{terminal_, POLLIN, 0};
        // The timeout lets the thread notice that draining_ was cleared even if the bot is silent.
        if (::poll(&ready, 1, 100) <= 0) continue;
        if (::read(terminal_, buffer, sizeof buffer) <= 0) break;
      }
    });
    return;
  }
  int keys[2];
  if (::pipe2(keys, O_CLOEXEC) != 0) fail("pipe");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (!pinTo(pinning.bot)) ::_exit(126);
    ::dup2(keys[0], STDIN_FILENO);
    int out = ::open((scratch + "/" + nameOf(kind) + ".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::execle(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr), env.data());
    ::_exit(127);
  }
  ::close(keys[0]);
  input_ = keys[1];
}

BotProcess::~BotProcess() {
  bool asked = false;
  // If the key cannot be written, stopChild falls back to SIGTERM.
  if (!isFloor(kind_)) asked = ::write(input_, "e", 1) == 1;  // log out and end, as an operator would
  stopChild(pid_, asked);
  // The drainer runs until the bot has been stopped, since its last output could otherwise fill
  // the terminal and block it. The join comes before the close, so the thread never reads a closed
  // descriptor.
  draining_ = false;
  if (drainer_.joinable()) drainer_.join();
  if (terminal_ >= 0) ::close(terminal_);
  // With a terminal both members hold one descriptor, which must not be closed twice.
  if (input_ >= 0 && input_ != terminal_) ::close(input_);
}

}  // namespace wirebench

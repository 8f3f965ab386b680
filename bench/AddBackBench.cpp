// A long list of contacts who added the bot while it was away: how long the
// real replybot takes to add them all back, at the pace its library keeps,
// and whether it stays logged in throughout. Not a test: it prints figures.
//
//   add_back_bench [--contacts N]     (500 by default)
//
// The loopback server runs with its trace on; N contacts each log in, add
// the bot (which is offline, so the add lands on its reverse list) and log
// out; then replybot starts. The trace lines of the bot's own ADDs are
// timed as they arrive, and the bot's diagnostics say whether it ever lost
// its session.
//
// Threads: the main thread drives; one thread reads the server's trace and
// only appends times under `lock`.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Contacts.h"
#include "Processes.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kBot = "bot@example.com";
constexpr const char* kBotPassword = "b0t-Pa55";
constexpr const char* kContactPassword = "pw";

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error("add_back_bench: " + why); }

double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

// msn_server --trace, with the trace read line by line as it comes.
class TracedServer {
 public:
  TracedServer(const std::string& executable, const std::string& accounts) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) fail("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      ::execl(executable.c_str(), executable.c_str(), "--trace", "--accounts", accounts.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string ready;
    char buffer[512];
    while (ready.find('\n') == std::string::npos) {
      pollfd wait{out[0], POLLIN, 0};
      if (::poll(&wait, 1, 10000) <= 0) fail("msn_server did not say it was ready");
      ssize_t count = ::read(out[0], buffer, sizeof buffer);
      if (count <= 0) fail("msn_server ended: " + ready);
      ready.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(out[0]);
    dispatchPort_ =
        static_cast<std::uint16_t>(std::stoi(ready.substr(ready.find("dispatch=127.0.0.1:") + 19)));
    reader_ = std::thread([this, fd = err[0]] { read(fd); });
  }
  ~TracedServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    reader_.join();
  }
  TracedServer(const TracedServer&) = delete;
  TracedServer& operator=(const TracedServer&) = delete;

  std::uint16_t dispatchPort() const { return dispatchPort_; }
  // When each ADD to the allow list from the bot arrived, and every error
  // the server answered the bot with.
  std::vector<Clock::time_point> allowAdds() const {
    std::lock_guard hold(lock_);
    return allowAdds_;
  }
  std::vector<Clock::time_point> commands() const {
    std::lock_guard hold(lock_);
    return commands_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard hold(lock_);
    return errors_;
  }

 private:
  void read(int fd) {
    const std::string from = std::string("[ns ") + kBot + "] < ";
    const std::string to = std::string("[ns ") + kBot + "] > ";
    const std::regex error("^\\d{3} ");
    std::string pending;
    char buffer[65536];
    for (ssize_t count; (count = ::read(fd, buffer, sizeof buffer)) > 0;) {
      const auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(count));
      std::size_t start = 0;
      std::lock_guard hold(lock_);
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(pending.data() + start, end - start);
        if (line.starts_with(from)) {
          commands_.push_back(now);
          if (line.substr(from.size()).find(" AL ") != std::string_view::npos &&
              line.substr(from.size()).starts_with("ADD "))
            allowAdds_.push_back(now);
        } else if (line.starts_with(to) && std::regex_search(std::string(line.substr(to.size())), error)) {
          errors_.emplace_back(line);
        }
      }
      pending.erase(0, start);
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::uint16_t dispatchPort_ = 0;
  std::thread reader_;
  mutable std::mutex lock_;
  std::vector<Clock::time_point> allowAdds_;  // guarded by lock_
  std::vector<Clock::time_point> commands_;   // every command from the bot's notification connection
  std::vector<std::string> errors_;
};

// The most of `times` that fall within any `window`.
std::size_t busiestWindow(const std::vector<Clock::time_point>& times, Clock::duration window) {
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; last < times.size(); ++last) {
    while (times[last] - times[first] >= window) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

int count(const std::string& text, const std::string& what) {
  int found = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++found;
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    std::size_t contacts = 500;
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == "--contacts" && i + 1 < argc) {
        contacts = std::stoul(argv[++i]);
      } else {
        std::fprintf(stderr, "usage: add_back_bench [--contacts N]\n");
        return 2;
      }
    }
    wirebench::TempDir scratch;
    const std::string accounts = scratch.path() + "/accounts.txt";
    std::vector<std::string> handles;
    {
      std::ofstream file(accounts);
      file << kBot << " " << kBotPassword << " Quilmora\n";
      for (std::size_t i = 0; i < contacts; ++i) {
        handles.push_back("c" + std::to_string(10000 + i) + "@example.com");
        file << handles.back() << " " << kContactPassword << "\n";
      }
    }
    const std::string directory = wirebench::ownDirectory();
    TracedServer server(directory + "/msn_server", accounts);

    // A week's adds while the bot is away.
    auto before = Clock::now();
    for (const std::string& handle : handles) {
      auto contact = wirebench::logIn(server.dispatchPort(), handle, kContactPassword);
      contact->send(std::string("ADD 20 FL ") + kBot + " Bot\r\n");
      msnp::Command reply;
      if (!contact->until("ADD", reply, Clock::now() + std::chrono::seconds(10)))
        fail(handle + ": no ADD reply");
      contact->send("OUT\r\n");
    }
    std::printf("%zu contacts added the bot while it was offline (%.1f s)\n", contacts,
                seconds(Clock::now() - before));
    std::fflush(stdout);

    const auto start = Clock::now();
    std::optional<wirebench::BotProcess> bot;
    bot.emplace(wirebench::BotKind::ReplybotFile, directory, scratch.path(),
                std::map<std::string, std::string>{
                    {"REPLYBOT_ACCOUNT", kBot},
                    {"REPLYBOT_PASSWORD", kBotPassword},
                    {"MULTICHAT_LOG", "info"},
                    {"MULTICHAT_MSN_SERVER", "127.0.0.1:" + std::to_string(server.dispatchPort())}});
    const auto deadline = start + std::chrono::seconds(60 + 3 * static_cast<long>(contacts));
    auto reported = start;
    while (server.allowAdds().size() < contacts && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (Clock::now() - reported >= std::chrono::seconds(60)) {
        reported = Clock::now();
        std::printf("  %.0f s: %zu of %zu added back\n", seconds(reported - start), server.allowAdds().size(),
                    contacts);
        std::fflush(stdout);
      }
    }
    const auto adds = server.allowAdds();
    const auto commands = server.commands();
    bot.reset();  // logs out with 'e'
    std::ifstream errorFile(scratch.path() + "/replybot>file.stderr");
    std::string diagnostics((std::istreambuf_iterator<char>(errorFile)), std::istreambuf_iterator<char>());

    std::printf("added back: %zu of %zu\n", adds.size(), contacts);
    if (!adds.empty()) {
      std::printf("first added %.2f s after the bot started, the last %.1f s after it\n",
                  seconds(adds.front() - start), seconds(adds.back() - start));
    }
    std::printf(
        "the bot's commands on its notification connection: %zu; at most %zu in any 1 s, %zu in any 10 s\n",
        commands.size(), busiestWindow(commands, std::chrono::seconds(1)),
        busiestWindow(commands, std::chrono::seconds(10)));
    std::printf("sessions: online %d time(s), lost %d time(s); server errors to the bot: %zu\n",
                count(diagnostics, "online as "), count(diagnostics, "logging in again in"),
                server.errors().size());
    for (const auto& line : server.errors()) std::printf("  %s\n", line.c_str());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

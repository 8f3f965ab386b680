// What a flood of presence lines costs the bot's memory. A rogue
// notification server of our own (no msn_server: it has to say what no
// real one would) logs the real replybot in, with the real libMultiChat.so
// and its console on a pseudo-terminal, sends LINES "NLN" lines, each with
// a handle never seen before and a name NAME bytes long, then a challenge:
// the bot's answer to it shows that every line before it has been read and
// shown. Prints the bot's resident memory once online, after the flood, a
// second later, and at its peak (VmHWM). Figures only, nothing checked.
//
//   build-rel/bin/flood_bench [--lines N] [--name-length N] [--members N]
//
// With --members, that many contacts with names as long are on the bot's
// forward list first (sent with the list at log-in), and the flood names
// them as well as strangers: the names of list members are all kept.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "CommandReader.h"
#include "Processes.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kBot = "bot@bench.test";

struct Options {
  long lines = 200000;
  long nameLength = 1000;
  long members = 0;
};

[[noreturn]] void fail(const std::string& why) { throw std::runtime_error("flood_bench: " + why); }

// One accepted connection to the bot, read with the protocol's own reader.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) fail("the bot closed the connection");
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  // The next command from the bot, waiting at most `wait`.
  msnp::Command next(std::chrono::milliseconds wait) {
    const auto until = Clock::now() + wait;
    msnp::Command command;
    for (;;) {
      msnp::ReadResult result = reader_.next(command);
      if (result == msnp::ReadResult::Command) return command;
      if (result == msnp::ReadResult::Error) fail("unreadable bytes from the bot: " + reader_.error());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) fail("the bot said nothing in time");
      pollfd ready{fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[8192];
      ssize_t count = ::recv(fd_, buffer, sizeof buffer, 0);
      if (count <= 0) fail("the bot closed the connection");
      reader_.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    }
  }
  // Answers the bot's keepalives until it sends `name`.
  msnp::Command until(std::string_view name, std::chrono::milliseconds wait) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      msnp::Command command = next(left);
      if (command.name == name) return command;
      if (command.name == "PNG") send("QNG 50\r\n");
    }
  }

 private:
  int fd_;
  msnp::CommandReader reader_{msnp::Sender::Client};
};

int listenOnLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
    fail("cannot listen on the loopback");
  port = ntohs(address.sin_port);
  return fd;
}

int acceptWithin(int listener, std::chrono::milliseconds wait) {
  pollfd ready{listener, POLLIN, 0};
  if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) fail("the bot did not connect");
  int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) fail("accept");
  return fd;
}

// "Flood%20<n>" padded with 'x' to `length` bytes: URL-encoded as on the
// wire, about as long decoded.
std::string nameOf(const char* what, long n, long length) {
  std::string name = std::string(what) + "%20" + std::to_string(n);
  if (static_cast<long>(name.size()) < length)
    name.append(static_cast<std::size_t>(length) - name.size(), 'x');
  return name;
}

std::string memberOf(long n) { return "member" + std::to_string(n) + "@bench.test"; }

// The log-in in MSNP7's shape, answered without checking anything; the
// forward list carries `options.members` contacts.
void logIn(Peer& bot, const Options& options) {
  msnp::Command command = bot.until("VER", 30s);
  bot.send("VER " + std::string(command.field(0)) + " MSNP7\r\n");
  command = bot.until("INF", 30s);
  bot.send("INF " + std::string(command.field(0)) + " MD5\r\n");
  command = bot.until("USR", 30s);
  bot.send("USR " + std::string(command.field(0)) + " MD5 S 1718300000.123456789\r\n");
  command = bot.until("USR", 30s);
  bot.send("USR " + std::string(command.field(0)) + " OK " + kBot + " Bot 1\r\n");
  command = bot.until("SYN", 30s);
  const std::string trId(command.field(0));
  std::string list = "SYN " + trId + " 1\r\n";
  const std::string total = std::to_string(options.members);
  for (long i = 0; i < options.members; ++i) {
    list += "LST " + trId + " FL 1 " + std::to_string(i + 1) + " " + total + " " + memberOf(i) + " " +
            nameOf("Member", i, options.nameLength) + " 0\r\n";
  }
  bot.send(list);
  bot.until("CHG", 30s);
}

// The flood, then a challenge; returns once the bot has answered it.
void flood(Peer& bot, const Options& options) {
  std::string chunk;
  for (long i = 0; i < options.lines; ++i) {
    // Every tenth line names a list member, when there are any.
    const bool member = options.members > 0 && i % 10 == 0;
    const long n = member ? (i / 10) % options.members : i;
    chunk += "NLN NLN " + (member ? memberOf(n) : "flood" + std::to_string(n) + "@bench.test") + " " +
             nameOf(member ? "Member" : "Flood", n, options.nameLength) + "\r\n";
    if (chunk.size() > (1 << 20)) bot.send(std::exchange(chunk, {}));
  }
  chunk += "CHL 0 29409134351025259292\r\n";
  bot.send(chunk);
  bot.until("QRY", 600s);
}

long number(const char* text) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0) fail(std::string("not a number: ") + text);
  return value;
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg(argv[i]);
    if (i + 1 >= argc) fail("usage: flood_bench [--lines N] [--name-length N] [--members N]");
    if (arg == "--lines") {
      options.lines = number(argv[++i]);
    } else if (arg == "--name-length") {
      options.nameLength = number(argv[++i]);
    } else if (arg == "--members") {
      options.members = number(argv[++i]);
    } else {
      fail("unknown argument: " + std::string(arg));
    }
  }
  return options;
}

double mib(long kib) { return static_cast<double>(kib) / 1024; }

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = parse(argc, argv);
    wirebench::TempDir scratch;
    std::uint16_t port = 0;
    int listener = listenOnLoopback(port);
    wirebench::BotProcess replybot(wirebench::BotKind::ReplybotTerminal, wirebench::ownDirectory(),
                                   scratch.path(),
                                   {{"REPLYBOT_ACCOUNT", kBot},
                                    {"REPLYBOT_PASSWORD", "b0t-bench"},
                                    {"MULTICHAT_LOG", "warning"},
                                    {"MULTICHAT_MSN_SERVER", "127.0.0.1:" + std::to_string(port)}});
    Peer bot(acceptWithin(listener, 30s));
    ::close(listener);
    logIn(bot, options);
    // Let the list's presence lines and the console settle first.
    ::usleep(500000);
    const long online = wirebench::residentKiB(replybot.pid());
    const auto start = Clock::now();
    flood(bot, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long after = wirebench::residentKiB(replybot.pid());
    ::usleep(1000000);
    const long later = wirebench::residentKiB(replybot.pid());
    const long peak = wirebench::residentKiB(replybot.pid(), "VmHWM:");
    std::printf(
        "flood of %ld NLN lines, distinct handles, names of %ld bytes, %ld list members; console on a pty\n",
        options.lines, options.nameLength, options.members);
    std::printf("  read and shown in              %8.1f s\n", seconds);
    std::printf("  bot RSS online (MiB)           %8.1f\n", mib(online));
    std::printf("  bot RSS after the flood (MiB)  %8.1f\n", mib(after));
    std::printf("  bot RSS 1 s later (MiB)        %8.1f\n", mib(later));
    std::printf("  bot peak RSS, VmHWM (MiB)      %8.1f\n", mib(peak));
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
}

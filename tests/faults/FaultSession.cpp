/*
 * Drives one fault scenario: the server starts first, then the proxy, then, when the test asks,
 * the bot. Waits for something the bot does go through pumpUntil and differ in their predicate,
 * which looks at the server's trace, the proxy's events, the bot's output or alice's sockets.
 * Positions carry state between them: onlineSeen marks how far the trace has been used, and
 * callers of noticed pass an event index. Only the bot's connections pass through the proxy, so a
 * fault injected there leaves alice's own link alone.
 */
#include "FaultSession.h"

#include <cstdio>
#include <fstream>
#include <regex>

namespace msntest {
namespace {

// Matches within one trace line; `<` marks a line the bot sent, so a CHG going the other way does
// not count.
const std::string kOnline = "^\\[ns " + quoted(kBot) + "\\] < CHG \\d+ NLN";
// Nothing the bot prints: waiting for it only reads the console.
constexpr std::string_view kNothing = "\x01\x02 never printed";

// Matches do not overlap: "aa" is found twice in "aaaa". `what` must not be empty, or the search
// would never advance.
int occurrences(const std::string& text, const std::string& what) {
  int count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
    ++count;
  return count;
}

std::vector<std::string> serverArgs(const std::array<std::uint16_t, 3>& ports) {
  return {"--dispatch-port",        std::to_string(ports[0]), "--notification-port",
          std::to_string(ports[1]), "--switchboard-port",     std::to_string(ports[2])};
}

}  // namespace

// The ports are kept in the fixture because restartServer needs the same ones. A failed assertion
// here skips the test's body, but TearDown still runs, with `bot` null.
void FaultTest::SetUp() {
  ports = {freePort(), freePort(), freePort()};
  server = std::make_unique<ServerProcess>(accounts.path(), serverArgs(ports));
  ASSERT_TRUE(server->ready()) << server->trace();
  proxy = std::make_unique<ProxyProcess>(ports);
  ASSERT_TRUE(proxy->ready()) << proxy->events();
}

void FaultTest::TearDown() {
  if (bot) {
    bot->type("e");
    // The cut at 4000 bytes keeps a failure readable after a test that floods the console.
    EXPECT_EQ(bot->waitForExit(60s), 0) << bot->output().substr(0, 4000);
    // Both texts live in the process objects, so they are searched before the resets below.
    std::string everything = bot->output() + server->trace();
    EXPECT_EQ(everything.find(kBotPassword), std::string::npos) << "the password was shown";
  }
  bot.reset();
  aliceNs.reset();
  proxy.reset();
  server.reset();
}

// Kept out of SetUp so that a test can give the proxy its rules before the bot's first connection.
void FaultTest::startBot() {
  bot = std::make_unique<BotProcess>(
      std::vector<std::string>{REPLYBOT_EXECUTABLE},
      childEnvironment({"REPLYBOT_", "MULTICHAT_"},
                       {{"REPLYBOT_ACCOUNT", kBot},
                        {"REPLYBOT_PASSWORD", kBotPassword},
                        {"REPLYBOT_LIBMSN_URL", kLibmsnUrl},
                        {"REPLYBOT_MULTICHAT_URL", kMultichatUrl},
                        {"MULTICHAT_LOG", "warning"},
                        {"MULTICHAT_MSN_SERVER", "127.0.0.1:" + std::to_string(proxy->dispatchPort())}}));
}

void FaultTest::restartServer() {
  aliceNs.reset();
  // The old server must be dead before the next line: the new object is built before the
  // assignment destroys the old one, and both use the same ports.
  server->kill();
  server = std::make_unique<ServerProcess>(accounts.path(), serverArgs(ports));
  // The new process has a new trace, and a position from the old one would skip its first lines.
  onlineSeen = 0;
  ASSERT_TRUE(server->ready()) << server->trace();
}

bool FaultTest::pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  // `done` is tested before the deadline, so a condition that already holds succeeds even with no
  // time left. It runs once a round and should be brief, since its own waiting can overrun the
  // deadline.
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    if (bot) {
      bot->waitForOutput(kNothing, 20ms);
    } else {
      // With no console to read, a pattern that cannot match serves as a pause of up to 20 ms.
      server->waitForTrace("^$never", 20ms);
    }
  }
  return true;
}

bool FaultTest::waitOnline(std::chrono::milliseconds wait) {
  std::regex online(kOnline);
  return pumpUntil(
      [&] {
        std::string trace = server->trace();
        std::size_t line = 0;
        // Each round walks the trace from its start, counting whole lines; an unfinished last line
        // is left for a later round. A match at index 41 sets onlineSeen to 42, so the next call
        // cannot report the same log-in again. A timeout leaves onlineSeen as it was.
        for (std::size_t start = 0, end; (end = trace.find('\n', start)) != std::string::npos;
             start = end + 1, ++line) {
          if (line < onlineSeen) continue;
          if (std::regex_search(trace.substr(start, end - start), online)) {
            onlineSeen = line + 1;
            return true;
          }
        }
        return false;
      },
      wait);
}

std::optional<FaultTest::Clock::time_point> FaultTest::noticed(std::size_t from,
                                                               std::chrono::milliseconds wait) {
  std::optional<ProxyProcess::Event> event;
  pumpUntil(
      [&] {
        event = proxy->findEvent("^(closed \\d+ \\w+ client (by-peer|error)|open \\d+ ds)", from);
        return event.has_value();
      },
      wait);
  if (!event) return std::nullopt;
  // This is the time the proxy's reader stamped on the line, so the polling interval does not blur
  // the figure.
  return event->at;
}

RawClient& FaultTest::alice() {
  if (!aliceNs) {
    aliceNs = logIn(server->dispatchPort(), kAlice);
    if (aliceNs) syncAndGoOnline(*aliceNs);
  }
  return *aliceNs;
}

std::optional<std::string> FaultTest::ask(const std::string& text) {
  if (!aliceNs && (alice(), !aliceNs)) return std::nullopt;
  auto sb = conversationWithBot(*aliceNs, kAlice.handle);
  if (!sb) return std::nullopt;
  sayTo(*sb, text, 3);
  std::optional<std::string> reply;
  pumpUntil(
      [&] {
        while (auto command = sb->next(20ms)) {
          if (command->name != "MSG") continue;
          std::size_t end = command->payload.find("\r\n\r\n");
          // The type must stand in the headers, before the blank line. In "Content-Type:
          // text/plain\r\n\r\nhi" it is at 14 and `end` is 24, so the reply starts at 28. A
          // missing type gives npos, which is never below `end`.
          if (end != std::string::npos && command->payload.find("text/plain") < end) {
            reply = command->payload.substr(end + 4);
            return true;
          }
        }
        return false;
      },
      30s);
  return reply;
}

std::unique_ptr<RawClient> FaultTest::answerRing(std::chrono::milliseconds wait) {
  std::optional<msnp::Command> ring;
  pumpUntil(
      [&] {
        while (auto command = alice().next(20ms)) {
          if (command->name == "RNG") {
            ring = std::move(command);
            return true;
          }
        }
        return false;
      },
      wait);
  if (!ring) return nullptr;
  std::string address(ring->field(1));
  auto sb = std::make_unique<RawClient>(
      static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  sb->sendLine("ANS 1 " + kAlice.handle + " " + std::string(ring->field(3)) + " " +
               std::string(ring->field(0)));
  if (!sb->waitFor("ANS")) return nullptr;
  return sb;
}

int FaultTest::accepted() const {
  return bot ? occurrences(bot->output(), std::string("從 ") + kAlice.handle + " 來的訊息 : ") : 0;
}

bool FaultTest::waitAccepted(int count, std::chrono::milliseconds wait) {
  return pumpUntil([&] { return accepted() >= count; }, wait);
}

int FaultTest::undelivered() const {
  return bot ? occurrences(bot->output(), "reply to " + kAlice.handle + " not delivered") : 0;
}

long FaultTest::peakRssKb() const {
  if (!bot) return -1;
  std::ifstream status("/proc/" + std::to_string(bot->pid()) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The label is six characters long; stol skips the blanks after it and stops before the unit.
    // Without a bot or such a line the result is -1.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void FaultTest::figure(const std::string& fault, std::optional<double> noticeSeconds,
                       std::optional<double> onlineSeconds, int delivered) {
  // Each delivered reply answered a message the bot shows just after it.
  waitAccepted(delivered, 10s);
  // A duration that was not measured prints as "-", which keeps the columns in place.
  auto seconds = [](std::optional<double> value) {
    char text[32] = "-";
    if (value) std::snprintf(text, sizeof text, "%.2f s", *value);
    return std::string(text);
  };
  std::printf(
      "figure | %s | noticed %s | online again %s | peak RSS %ld kB | accepted %d | delivered %d | "
      "logged undelivered %d\n",
      fault.c_str(), seconds(noticeSeconds).c_str(), seconds(onlineSeconds).c_str(), peakRssKb(), accepted(),
      delivered, undelivered());
  std::fflush(stdout);
}

}  // namespace msntest

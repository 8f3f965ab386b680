// The real replybot and libMultiChat.so against the real loopback server,
// which is killed (no OUT, no orderly close) and started again at the same
// ports: the bot logs in again on its own and answers again. The figures it
// prints (time to notice, time back online) are for reading, not asserted.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Processes.h"
#include "RawClient.h"

namespace msntest {
namespace {

constexpr const char* kBot = "bot@example.com";
const LogIn kAlice{"alice@example.com", "alice-pw"};

// Logs in as Alice on a new connection, opens a switchboard session, invites the bot and returns
// the body of its first plain-text answer. Nothing is returned if a step it waits for does not
// come.
std::optional<std::string> askBot(std::uint16_t dispatchPort, const std::string& text) {
  auto alice = logIn(dispatchPort, kAlice);
  if (!alice) return std::nullopt;
  syncAndGoOnline(*alice);
  alice->sendLine("XFR 40 SB");
  auto xfr = alice->waitFor("XFR");
  if (!xfr) return std::nullopt;
  std::string address(xfr->field(2));
  RawClient sb(static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  sb.sendLine("USR 1 " + kAlice.handle + " " + std::string(xfr->field(4)));
  sb.sendLine(std::string("CAL 2 ") + kBot);
  // The text goes out only after the bot has joined; before that nobody would be in the session to
  // receive it.
  if (!sb.waitFor("JOI")) return std::nullopt;
  sb.sendMessage("3", "A", "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" + text);
  while (auto message = sb.waitFor("MSG")) {
    std::size_t end = message->payload.find("\r\n\r\n");
    // Messages of other types are skipped. The type must stand before the blank line, so a body
    // that merely mentions "text/plain" does not count.
    if (end != std::string::npos && message->payload.find("text/plain") < end)
      return message->payload.substr(end + 4);
  }
  return std::nullopt;
}

TEST(Reconnect, TheBotLogsInAgainAfterTheServerIsKilledAndRestarted) {
  std::string directory = (std::filesystem::temp_directory_path() / "replybot-reconnect-XXXXXX").string();
  ASSERT_NE(::mkdtemp(directory.data()), nullptr);
  const std::string accounts = directory + "/accounts.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server reads it.
  std::ofstream(accounts) << kBot << " b0t-Pa55 Quilmora\nalice@example.com alice-pw Alice\n";
  const std::uint16_t dispatch = freePort();
  // Fixed ports let a restarted server come back at the address the bot was given at its start.
  const std::vector<std::string> ports{"--dispatch-port",     std::to_string(dispatch),
                                       "--notification-port", std::to_string(freePort()),
                                       "--switchboard-port",  std::to_string(freePort())};
  auto server = std::make_unique<ServerProcess>(accounts, ports);
  ASSERT_TRUE(server->ready()) << server->trace();
  BotProcess bot(std::vector<std::string>{REPLYBOT_EXECUTABLE},
                 childEnvironment({"REPLYBOT_", "MULTICHAT_"},
                                  {{"REPLYBOT_ACCOUNT", kBot},
                                   {"REPLYBOT_PASSWORD", "b0t-Pa55"},
                                   {"MULTICHAT_LOG", "info"},
                                   {"MULTICHAT_MSN_SERVER", "127.0.0.1:" + std::to_string(dispatch)}}));
  // Each ServerProcess starts with an empty trace, so after a restart this can match only a new
  // log-in.
  const std::string online = "^\\[ns bot@example\\.com\\] < CHG \\d+ NLN";
  ASSERT_TRUE(server->waitForTrace(online)) << server->trace();
  EXPECT_EQ(askBot(dispatch, "名字"), "我的名字叫Quilmora");

  // The second round shows that a bot which has already reconnected once can do so again.
  for (int round = 1; round <= 2; ++round) {
    auto killed = std::chrono::steady_clock::now();
    server->kill();
    // kill() has collected the old server by now, so its ports are no longer in use by it. The old
    // object is destroyed only after the new one is built, and then merely joins its reader.
    server = std::make_unique<ServerProcess>(accounts, ports);
    ASSERT_TRUE(server->ready()) << "round " << round << ": " << server->trace();
    ASSERT_TRUE(server->waitForTrace(online, std::chrono::seconds(30))) << bot.output() << server->trace();
    // The time includes starting the new server, not just the bot's own delay.
    auto back = std::chrono::steady_clock::now() - killed;
    std::printf("round %d: killed to online again in %.2f s\n", round,
                std::chrono::duration<double>(back).count());
    EXPECT_EQ(askBot(dispatch, "名字"), "我的名字叫Quilmora") << "round " << round;
  }
  // The server is still up here, so the bot ends from a working connection, and both exit statuses
  // must be 0.
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0) << bot.output();
  EXPECT_EQ(server->stop(), 0);
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace msntest

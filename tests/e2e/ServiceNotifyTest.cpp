// The real replybot and libMultiChat.so run as a service manager runs them
// (standard input /dev/null or a pipe, output to files, NOTIFY_SOCKET and
// JOURNAL_STREAM set), against the real loopback server: what the manager
// hears over the notify socket, and what the journal would read.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <regex>

#include "BotSession.h"
#include "ServiceSession.h"

namespace msntest {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const std::regex kRetryStatus("^STATUS=connection lost; logging in again in \\d+ s$");

std::size_t countLines(const NotifySocket& notify, const std::string& line) {
  std::size_t count = 0;
  for (const auto& datagram : notify.datagrams()) {
    const auto lines = linesOf(datagram);
    count += static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  return count;
}

std::vector<std::string> environmentFor(const NotifySocket& notify, std::uint16_t dispatchPort,
                                        const std::string& password,
                                        std::map<std::string, std::string> extra = {}) {
  extra.insert({{"NOTIFY_SOCKET", notify.path()},
                {"REPLYBOT_ACCOUNT", kBot},
                {"REPLYBOT_PASSWORD", password},
                {"MULTICHAT_MSN_SERVER", "127.0.0.1:" + std::to_string(dispatchPort)}});
  return childEnvironment({"REPLYBOT_", "MULTICHAT_", "NOTIFY_", "WATCHDOG_", "JOURNAL_"}, extra);
}

// Started while the server is down, the bot is running but not online: no
// READY=1 until the server is there. Killed and restarted, the server is
// logged in to again, which the status tells; SIGTERM logs out.
TEST(ServiceNotify, ReadyOnceOnlineStatusAcrossAServerRestartAndStoppingOnSigterm) {
  NotifySocket notify;
  ASSERT_FALSE(notify.path().empty());
  AccountsFile accounts;
  const std::uint16_t dispatch = freePort();
  const std::vector<std::string> ports{"--dispatch-port",     std::to_string(dispatch),
                                       "--notification-port", std::to_string(freePort()),
                                       "--switchboard-port",  std::to_string(freePort())};
  ServiceBot bot({REPLYBOT_EXECUTABLE}, environmentFor(notify, dispatch, kBotPassword),
                 ServiceBot::Input::kDevNull, /*journalStderr=*/true);

  // A failed attempt, and no READY=1 meanwhile.
  ASSERT_TRUE(notify.waitForLine("STATUS=logging in")) << notify.dump();
  ASSERT_TRUE(notify.waitForMatch(kRetryStatus)) << notify.dump() << bot.errors();
  EXPECT_EQ(countLines(notify, "READY=1"), 0u) << notify.dump();

  auto server = std::make_unique<ServerProcess>(accounts.path(), ports);
  ASSERT_TRUE(server->ready()) << server->trace();
  const auto ready = notify.waitForLine("READY=1", 0, seconds(30));
  ASSERT_TRUE(ready) << notify.dump() << bot.errors();
  EXPECT_EQ(linesOf(notify.datagrams()[*ready]),
            (std::vector<std::string>{"READY=1", "STATUS=online as bot@example.com"}));
  EXPECT_TRUE(server->waitForTrace("^\\[ns bot@example\\.com\\] < CHG \\d+ NLN")) << server->trace();

  server->kill();
  const std::size_t lost = notify.datagrams().size();
  ASSERT_TRUE(notify.waitForMatch(kRetryStatus, lost, seconds(30))) << notify.dump();
  server = std::make_unique<ServerProcess>(accounts.path(), ports);
  ASSERT_TRUE(server->ready()) << server->trace();
  ASSERT_TRUE(notify.waitForLine("STATUS=online as bot@example.com", lost, seconds(30))) << notify.dump();
  EXPECT_EQ(countLines(notify, "READY=1"), 1u) << "READY=1 is for the first log-in only\n" << notify.dump();

  bot.signal(SIGTERM);
  const std::size_t stopping = notify.datagrams().size();
  const auto stop = notify.waitForLine("STOPPING=1", stopping);
  ASSERT_TRUE(stop) << notify.dump();
  EXPECT_EQ(linesOf(notify.datagrams()[*stop]),
            (std::vector<std::string>{"STOPPING=1", "STATUS=logging out"}));
  EXPECT_EQ(bot.waitForExit(), 0) << bot.errors();
  EXPECT_TRUE(server->waitForTrace("^\\[ns bot@example\\.com\\] < OUT")) << server->trace();
  // The console lines as on a terminal; diagnostics with the journal's
  // priorities, the retries' warnings among them.
  EXPECT_EQ(bot.output(), "帳號:bot@example.com\n密碼:*************\n登入中...請稍後\n離線中\n");
  const std::string errors = bot.errors();
  EXPECT_NE(errors.find("<4>multichat: warning: logging in again in "), std::string::npos) << errors;
  EXPECT_TRUE(std::regex_search(errors, std::regex("^(<[3467]>multichat: [a-z]+: [^\n]*\n)+$"))) << errors;
  EXPECT_EQ(errors.find(kBotPassword), std::string::npos);
}

// A refused password is final: the status says so and READY=1 never comes.
// The io thread pings the watchdog meanwhile, and "e" logs out as SIGTERM
// does. Standard error is not the stream JOURNAL_STREAM names here, so no
// line carries a priority.
TEST(ServiceNotify, RefusedLogInWatchdogPingsAndStoppingOnE) {
  NotifySocket notify;
  ASSERT_FALSE(notify.path().empty());
  AccountsFile accounts;
  ServerProcess server(accounts.path());
  ASSERT_TRUE(server.ready()) << server.trace();
  ServiceBot bot(
      {REPLYBOT_EXECUTABLE},
      environmentFor(notify, server.dispatchPort(), "wrong-password", {{"WATCHDOG_USEC", "200000"}}),
      ServiceBot::Input::kPipe, /*journalStderr=*/false);

  ASSERT_TRUE(notify.waitForLine("STATUS=log-in refused (911); not logging in again")) << notify.dump();
  const std::size_t pings = countLines(notify, "WATCHDOG=1");
  notify.drain(milliseconds(600));
  // At 100 ms a ping, six in 600 ms; three leave room for a loaded machine.
  EXPECT_GE(countLines(notify, "WATCHDOG=1") - pings, 3u) << notify.dump();

  bot.type("e");
  ASSERT_TRUE(notify.waitForLine("STOPPING=1")) << notify.dump();
  EXPECT_EQ(bot.waitForExit(), 0) << bot.errors();
  EXPECT_EQ(countLines(notify, "READY=1"), 0u) << notify.dump();
  const std::string errors = bot.errors();
  EXPECT_NE(errors.find("multichat: error: "), std::string::npos) << errors;
  EXPECT_EQ(errors.find("<"), std::string::npos) << errors;
}

// A manager that does not read its socket (its queue full) loses
// datagrams but does not hold the bot up: it still logs out and ends.
TEST(ServiceNotify, AManagerThatReadsNothingDoesNotHoldTheBotUp) {
  NotifySocket notify;
  ASSERT_FALSE(notify.path().empty());
  AccountsFile accounts;
  ServerProcess server(accounts.path());
  ASSERT_TRUE(server.ready()) << server.trace();
  // A ping every 5 ms fills the socket's queue long before the log-out.
  ServiceBot bot({REPLYBOT_EXECUTABLE},
                 environmentFor(notify, server.dispatchPort(), kBotPassword, {{"WATCHDOG_USEC", "10000"}}),
                 ServiceBot::Input::kPipe, /*journalStderr=*/false);
  ASSERT_TRUE(server.waitForTrace("^\\[ns bot@example\\.com\\] < CHG \\d+ NLN")) << server.trace();
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0) << bot.errors();
  EXPECT_TRUE(server.waitForTrace("^\\[ns bot@example\\.com\\] < OUT")) << server.trace();
}

}  // namespace
}  // namespace msntest

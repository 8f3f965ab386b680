// Faults the library notices at once: the server killed and restarted while
// the bot is online, connections cut in the middle of a log-in, a flood of
// presence lines, and links that split or delay every write. The real
// replybot and libMultiChat.so, through msn_proxy, in front of msn_server.
#include "FaultSession.h"

namespace msntest {
namespace {

TEST_F(FaultTest, ServerKilledWhileOnlineAndStartedAgain) {
  startBot();
  ASSERT_TRUE(waitOnline()) << bot->output() << server->trace();
  ASSERT_EQ(ask("名字"), kNameReply);

  std::size_t from = proxy->eventCount();
  auto killed = Clock::now();
  restartServer();
  auto notice = noticed(from, 30s);
  ASSERT_TRUE(waitOnline()) << bot->output() << proxy->events();
  auto online = Clock::now();
  EXPECT_EQ(ask("名字"), kNameReply);
  EXPECT_TRUE(waitAccepted(2));
  figure("server killed and restarted while online",
         notice ? std::optional(since(killed, *notice)) : std::nullopt, since(killed, online), 2);
}

// The connection is cut right after one log-in step: the bot tries again
// after its back-off and gets online.
struct CutLogIn {
  const char* name;  // of the test case
  const char* where;
  const char* rule;
};
void PrintTo(const CutLogIn& c, std::ostream* out) { *out << c.name; }

class LogInCut : public FaultTest, public ::testing::WithParamInterface<CutLogIn> {};

TEST_P(LogInCut, TheBotTriesAgainAndGetsOnline) {
  ASSERT_EQ(proxy->command(GetParam().rule), "ok rule 1");
  startBot();
  auto fired = proxy->waitForEvent("^fired 1 ", 0, 30s);
  ASSERT_TRUE(fired) << proxy->events();
  auto notice = noticed(proxy->eventCount(), 30s);
  ASSERT_TRUE(waitOnline()) << bot->output() << proxy->events();
  auto online = Clock::now();
  EXPECT_EQ(ask("名字"), kNameReply);
  figure(std::string("connection closed ") + GetParam().where,
         notice ? std::optional(since(fired->at, *notice)) : std::nullopt, since(fired->at, online), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LogInCut,
    ::testing::Values(CutLogIn{"AfterVer", "after VER", "at 1 down close ^VER "},
                      CutLogIn{"AfterUsrIAtTheDispatchServer", "after USR I at the dispatch server",
                               "at 1 up close ^USR \\d+ MD5 I"},
                      CutLogIn{"AfterUsrIAtTheNotificationServer", "after USR I at the notification server",
                               "at 2 up close ^USR \\d+ MD5 I"},
                      CutLogIn{"AfterUsrSAtTheNotificationServer", "after USR S at the notification server",
                               "at 1 up close ^USR \\d+ MD5 S"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, TwoHundredThousandPresenceLinesWithDistinctHandles) {
  startBot();
  ASSERT_TRUE(waitOnline()) << bot->output() << server->trace();
  auto start = Clock::now();
  ASSERT_EQ(proxy->command("inject ns 200000 NLN NLN flood{n}@example.com Flood%20{n}"), "ok 1");
  // Every handle is new, so each is shown; the last one shown is the end.
  ASSERT_TRUE(
      pumpUntil([&] { return bot->output().find("flood199999@example.com") != std::string::npos; }, 300s))
      << bot->output().substr(bot->output().size() > 2000 ? bot->output().size() - 2000 : 0);
  double shown = since(start);
  EXPECT_EQ(ask("名字"), kNameReply);
  figure("200,000 NLN with distinct handles (all shown after " + std::to_string(shown) + " s)", std::nullopt,
         std::nullopt, 1);
}

// Links that cut every write into single bytes, or hold every line, both
// ways and on every connection of the bot: nothing is lost or reordered.
class ShapedLink : public FaultTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ShapedLink, TheBotLogsInAndAnswersEveryKeyword) {
  ASSERT_EQ(proxy->command(std::string("always all ") + GetParam()), "ok 0");
  startBot();
  ASSERT_TRUE(waitOnline()) << bot->output() << server->trace();
  int delivered = 0;
  for (const auto& [keyword, reply] : fixedKeywordReplies()) {
    EXPECT_EQ(ask(keyword), reply);
    ++delivered;
  }
  figure(std::string("every link ") + GetParam(), std::nullopt, std::nullopt, delivered);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ShapedLink, ::testing::Values("split", "delay=200"),
                         [](const auto& info) { return info.index == 0 ? "Split" : "Delayed"; });

}  // namespace
}  // namespace msntest

// Faults the library notices at once: the server killed and restarted while
// the bot is online, connections cut in the middle of a log-in, a flood of
// presence lines, a payload length no server sends, and links that split or
// delay every write. The real
// replybot and libMultiChat.so, through msn_proxy, in front of msn_server.
#include <cstdio>
#include <regex>
#include <sstream>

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

// A server that announces a payload far longer than any it sends, whose
// bytes never come: the bot leaves that connection at once rather than
// reading every later line as payload until the dead-link check (80 s).
TEST_F(FaultTest, AnAbsurdPayloadLengthEndsTheConnectionAtOnce) {
  startBot();
  ASSERT_TRUE(waitOnline()) << bot->output() << server->trace();
  const std::string absurd = " 2147483647";

  // On a switchboard: that one is closed, and the bot stays logged in.
  auto sb = conversationWithBot(alice(), kAlice.handle);
  ASSERT_TRUE(sb);
  sayTo(*sb, "名字", 3);
  ASSERT_EQ(nextText(*sb), kNameReply);
  std::size_t from = proxy->eventCount();
  ASSERT_EQ(proxy->command("inject sb 1 MSG " + kAlice.handle + " Alice" + absurd), "ok 1");
  ASSERT_TRUE(proxy->waitForEvent("^closed \\d+ sb client", from, 20s)) << proxy->events();
  EXPECT_EQ(ask("名字"), kNameReply);
  EXPECT_FALSE(proxy->findEvent("^open \\d+ ds", from)) << "logged in again for a switchboard's fault";

  // On the notification connection: a loss, and the bot logs in again
  // after the back-off's first wait, at most 1 s.
  from = proxy->eventCount();
  auto sent = Clock::now();
  ASSERT_EQ(proxy->command("inject ns 1 MSG Hotmail Hotmail" + absurd), "ok 1");
  auto notice = noticed(from, 20s);
  ASSERT_TRUE(waitOnline(20s)) << bot->output() << proxy->events();
  double online = since(sent);
  EXPECT_LT(online, 20.0);
  EXPECT_EQ(ask("名字"), kNameReply);
  EXPECT_NE(bot->output().find("unreadable stream"), std::string::npos) << "no diagnostic";
  figure("MSG with payload length 2147483647 on the notification connection",
         notice ? std::optional(since(sent, *notice)) : std::nullopt, online, 3);
}

// A contact adds the bot while its link is down: the server's push is lost
// with the link, so only the bot's next sync can tell it. Added back once.
TEST_F(FaultTest, AContactWhoAddsTheBotWhileItsLinkIsDownIsAddedBackOnceAfterTheLogInAgain) {
  startBot();
  ASSERT_TRUE(waitOnline()) << bot->output() << server->trace();
  ASSERT_EQ(proxy->command("now ns withhold"), "ok 1");  // the link goes deaf
  auto bob = logIn(server->dispatchPort(), kBob);
  ASSERT_TRUE(bob);
  syncAndGoOnline(*bob);
  bob->sendLine(std::string("ADD 20 FL ") + kBot + " Bot");
  ASSERT_TRUE(bob->waitFor("ADD"));
  ASSERT_TRUE(server->waitForTrace("^\\[ns bot@example\\.com\\] > ADD 0 RL \\d+ bob@example\\.com"))
      << server->trace();
  auto cut = Clock::now();
  ASSERT_EQ(proxy->command("now ns close"), "ok 1");
  ASSERT_TRUE(waitOnline(30s)) << bot->output() << proxy->events();
  const std::string added = "新增好友 bob@example.com\n";
  ASSERT_TRUE(pumpUntil([&] { return bot->output().find(added) != std::string::npos; }, 20s))
      << bot->output();
  ASSERT_TRUE(server->waitForTrace("^\\[ns bot@example\\.com\\] < ADD \\d+ AL bob@example\\.com "))
      << server->trace();
  const double addedBack = since(cut);
  EXPECT_EQ(ask("名字"), kNameReply);  // a round trip: a second notice would be in by now

  EXPECT_EQ(bot->output().find(added), bot->output().rfind(added)) << bot->output();
  for (const char* list : {"FL", "AL"}) {
    const std::regex sent(std::string("^\\[ns bot@example\\.com\\] < ADD \\d+ ") + list +
                          " bob@example\\.com ");
    std::istringstream lines(server->trace());
    int count = 0;
    for (std::string line; std::getline(lines, line);) count += std::regex_search(line, sent) ? 1 : 0;
    EXPECT_EQ(count, 1) << list << "\n" << server->trace();
  }
  char what[96];
  std::snprintf(what, sizeof what,
                "a contact added the bot while its link was down (added back %.2f s after the cut)",
                addedBack);
  figure(what, std::nullopt, std::nullopt, 1);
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

// Faults only a deadline notices, each taking the library's own timeout in
// real time (the library has no setting to shorten them): a server silent,
// or withholding its replies, in the middle of a log-in (30 s a step), a
// half-open link (a PNG every 50 s, a line due 30 s after it), a switchboard
// socket the server stops reading (60 s for an ACK), a callee who never
// joins and a switchboard request never answered (30 s each).
#include "FaultSession.h"

namespace msntest {
namespace {

// The server stops answering in the middle of a log-in, with its socket
// left open: the log-in step's deadline notices, and the bot tries again.
struct StalledLogIn {
  const char* name;  // of the test case
  const char* what;
  const char* rule;
};
void PrintTo(const StalledLogIn& c, std::ostream* out) { *out << c.name; }

class LogInStalled : public FaultTest, public ::testing::WithParamInterface<StalledLogIn> {};

TEST_P(LogInStalled, TheLogInStepDeadlineNoticesAndTheBotGetsOnline) {
  ASSERT_EQ(proxy->command(GetParam().rule), "ok rule 1");
  startBot();
  auto fired = proxy->waitForEvent("^fired 1 ", 0, 30s);
  ASSERT_TRUE(fired) << proxy->events();
  auto notice = noticed(proxy->eventCount(), 60s);
  ASSERT_TRUE(notice) << proxy->events();
  ASSERT_TRUE(waitOnline()) << bot->output() << proxy->events();
  auto online = Clock::now();
  EXPECT_EQ(ask("名字"), kNameReply);
  figure(GetParam().what, since(fired->at, *notice), since(fired->at, online), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LogInStalled,
    ::testing::Values(StalledLogIn{"SilentAfterUsrI", "silent after USR I", "at 1 up silent ^USR \\d+ MD5 I"},
                      // Only the server's side is held back: the bot's lines still reach it.
                      StalledLogIn{"RepliesWithheldAfterUsrS", "replies withheld after USR S",
                                   "at 1 up withhold ^USR \\d+ MD5 S"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FaultTest, HalfOpenNotificationLinkWhileOnline) {
  startBot();
  ASSERT_TRUE(waitOnline()) << bot->output() << server->trace();
  std::size_t from = proxy->eventCount();
  ASSERT_EQ(proxy->command("now ns silent"), "ok 1");
  auto start = Clock::now();
  // The library leaves a dead link within 80 s; 120 s leaves room under
  // the sanitizers.
  auto notice = noticed(from, 120s);
  ASSERT_TRUE(notice) << bot->output() << proxy->events();
  ASSERT_TRUE(waitOnline()) << bot->output() << proxy->events();
  auto online = Clock::now();
  EXPECT_EQ(ask("名字"), kNameReply);
  figure("half-open notification link", since(start, *notice), since(start, online), 1);
}

// Alice keeps writing on a switchboard whose server side no longer reads
// the bot's socket: the bot holds a bounded number of replies, gives the
// switchboard up when the oldest goes unacknowledged, and sends them again
// on a new one.
TEST_F(FaultTest, ServerStopsReadingTheBotsSwitchboardWhileAContactWrites) {
  startBot();
  ASSERT_TRUE(waitOnline()) << bot->output() << server->trace();
  alice();
  auto sb = conversationWithBot(*aliceNs, kAlice.handle);
  ASSERT_TRUE(sb);
  sayTo(*sb, "名字", 3);
  ASSERT_EQ(nextText(*sb), kNameReply);
  int delivered = 1;

  std::size_t from = proxy->eventCount();
  ASSERT_EQ(proxy->command("now sb stop-reading-client"), "ok 1");
  auto start = Clock::now();
  constexpr int kQuestions = 200;
  for (int i = 0; i < kQuestions; ++i) sayTo(*sb, "名字", 10 + i);
  ASSERT_TRUE(waitAccepted(1 + kQuestions, 60s)) << bot->output();

  // The bot's next switchboard is its sign of having given this one up.
  std::optional<ProxyProcess::Event> next;
  ASSERT_TRUE(pumpUntil([&] { return (next = proxy->findEvent("^open \\d+ sb", from)).has_value(); }, 120s))
      << proxy->events();
  std::vector<std::unique_ptr<RawClient>> rings;
  // Every reply arrives on a new switchboard alice answers, or is logged.
  pumpUntil(
      [&] {
        if (auto ring = answerRing(20ms)) rings.push_back(std::move(ring));
        // A reply read before the server stopped may still arrive here.
        while (auto command = sb->next(5ms)) delivered += command->name == "MSG";
        for (auto& ring : rings) {
          while (auto command = ring->next(5ms)) delivered += command->name == "MSG";
        }
        return delivered + undelivered() >= accepted();
      },
      120s);
  EXPECT_GE(delivered + undelivered(), accepted()) << proxy->events() << server->trace();
  auto settled = Clock::now();
  EXPECT_EQ(ask("名字"), kNameReply);
  figure("server stops reading the bot's switchboard, " + std::to_string(kQuestions) + " questions",
         since(start, next->at), since(start, settled), delivered + 1);
}

// The bot's reply is lost with its switchboard, so it calls alice on a new
// one; she lets that ring go unanswered, and the bot gives it up at its
// deadline and calls again.
TEST_F(FaultTest, ACalleeWhoNeverJoins) {
  startBot();
  ASSERT_TRUE(waitOnline()) << bot->output() << server->trace();
  ASSERT_EQ(proxy->command("at 1 up drop ^MSG \\d+ A "), "ok rule 1");
  ASSERT_EQ(proxy->command("at 1 up close ^MSG \\d+ A "), "ok rule 2");
  alice();
  auto sb = conversationWithBot(*aliceNs, kAlice.handle);
  ASSERT_TRUE(sb);
  sayTo(*sb, "名字", 3);
  std::optional<msnp::Command> ring;
  ASSERT_TRUE(pumpUntil(
      [&] {
        while (auto command = aliceNs->next(20ms)) {
          if (command->name == "RNG") ring = std::move(command);
        }
        return ring.has_value();
      },
      30s))
      << proxy->events();
  auto ignored = Clock::now();
  auto second = answerRing(60s);
  ASSERT_TRUE(second) << bot->output() << proxy->events();
  auto noticedAt = Clock::now();
  EXPECT_EQ(nextText(*second), kNameReply);
  auto delivered = Clock::now();
  EXPECT_EQ(ask("名字"), kNameReply);
  figure("callee never joins", since(ignored, noticedAt), since(ignored, delivered), 2);
}

// As above, the bot's reply is lost with its switchboard; the server never
// answers the XFR SB the bot sends for a new one. The bot gives the request
// up at its deadline, asks again, and the reply arrives.
TEST_F(FaultTest, ASwitchboardRequestNeverAnswered) {
  startBot();
  ASSERT_TRUE(waitOnline()) << bot->output() << server->trace();
  ASSERT_EQ(proxy->command("at 1 up drop ^MSG \\d+ A "), "ok rule 1");
  ASSERT_EQ(proxy->command("at 1 up close ^MSG \\d+ A "), "ok rule 2");
  ASSERT_EQ(proxy->command("at 1 up drop ^XFR \\d+ SB"), "ok rule 3");
  alice();
  auto sb = conversationWithBot(*aliceNs, kAlice.handle);
  ASSERT_TRUE(sb);
  sayTo(*sb, "名字", 3);
  auto dropped = proxy->waitForEvent("^fired 3 ", 0, 30s);
  ASSERT_TRUE(dropped) << bot->output() << proxy->events();
  auto ring = answerRing(60s);
  ASSERT_TRUE(ring) << bot->output() << proxy->events();
  auto noticedAt = Clock::now();
  EXPECT_EQ(nextText(*ring), kNameReply);
  auto delivered = Clock::now();
  EXPECT_EQ(ask("名字"), kNameReply);
  figure("XFR SB never answered", since(dropped->at, noticedAt), since(dropped->at, delivered), 2);
}

}  // namespace
}  // namespace msntest

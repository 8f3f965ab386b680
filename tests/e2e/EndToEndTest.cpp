// The real replybot on a pseudo-terminal, with the real libMultiChat.so,
// logged in to the loopback server, and a scripted contact speaking MSNP
// over its own sockets: replies are checked byte for byte on the wire, the
// bot's list changes in the server's trace, and its console as shown.
#include <gtest/gtest.h>

#include "BotSession.h"

namespace msntest {
namespace {

const std::string kPrompt = "移除好友,請輸入要移除的帳號:";

class EndToEnd : public BotSessionTest {
 protected:
  void SetUp() override {
    BotSessionTest::SetUp();
    if (HasFatalFailure()) return;
    bot = std::make_unique<BotProcess>(std::vector<std::string>{REPLYBOT_EXECUTABLE},
                                       childEnvironment({"REPLYBOT_", "MULTICHAT_"}, botSettings()));
    ASSERT_TRUE(bot->waitForOutput("帳號:bot@example.com\n密碼:*************\n登入中...請稍後\n"))
        << bot->output();
    ASSERT_TRUE(botSent("CHG \\d+ NLN")) << server.trace();
  }
};

TEST_F(EndToEnd, EveryKeywordIsAnsweredWithItsExactText) {
  auto alice = contact(kAlice);
  ASSERT_TRUE(alice);
  auto sb = conversationWithBot(*alice, kAlice.handle);
  ASSERT_TRUE(sb);
  int trId = 10;
  for (const auto& [keyword, reply] : fixedKeywordReplies()) {
    sayTo(*sb, keyword, ++trId);
    EXPECT_EQ(nextText(*sb), reply) << keyword;
    EXPECT_TRUE(bot->waitForOutput("從 alice@example.com 來的訊息 : " + keyword + "\n"));
  }

  int before = secondOfDay();
  sayTo(*sb, "now", ++trId);
  auto now = nextText(*sb);
  EXPECT_TRUE(toldTimeBetween(now, before, secondOfDay()));

  sayTo(*sb, "Now", ++trId);  // not a keyword: shown, not answered
  EXPECT_TRUE(bot->waitForOutput("從 alice@example.com 來的訊息 : Now\n"));
  EXPECT_EQ(sb->drainUntilPong(), Lines{"ACK " + std::to_string(trId)});
}

TEST_F(EndToEnd, AContactWhoAddsTheBotIsAddedBackShownAndRemovedOnRequest) {
  auto alice = contact(kAlice);
  ASSERT_TRUE(alice);
  alice->sendLine(std::string("ADD 20 FL ") + kBot + " Bot");
  EXPECT_TRUE(bot->waitForOutput("新增好友 alice@example.com\n")) << bot->output();
  for (const char* list : {"FL", "AL"}) {
    EXPECT_TRUE(botSent(std::string("ADD \\d+ ") + list + " alice@example\\.com ")) << list << "\n"
                                                                                    << server.trace();
  }
  // Its forward list now holds alice, who is online: the server tells it so.
  const std::string aliceOnline = "alice@example.com             Alice Liddell(線上)\n";
  EXPECT_TRUE(bot->waitForOutput(aliceOnline)) << bot->output();

  // Offline and back: the presence lines follow.
  alice.reset();
  EXPECT_TRUE(bot->waitForOutput("alice@example.com             Alice Liddell(離線)\n")) << bot->output();
  alice = contact(kAlice);
  ASSERT_TRUE(alice);
  EXPECT_TRUE(bot->waitForOutput(aliceOnline)) << bot->output();

  auto sb = conversationWithBot(*alice, kAlice.handle);
  ASSERT_TRUE(sb);
  sayTo(*sb, "removeuser", 30);
  EXPECT_TRUE(botSent("REM \\d+ FL alice@example\\.com$")) << server.trace();
  EXPECT_TRUE(bot->waitForOutput("移除好友 alice@example.com\n")) << bot->output();
  // On alice's side the bot leaves her reverse list; the bot sends her nothing back.
  auto removed = alice->waitFor("REM");
  ASSERT_TRUE(removed);
  EXPECT_EQ(dump(*removed).substr(0, 8), "REM 0 RL");
  EXPECT_EQ(removed->field(3), kBot);
  EXPECT_EQ(sb->drainUntilPong(), Lines{"ACK 30"});
}

TEST_F(EndToEnd, TheOperatorRemovesAContactAndLogsOut) {
  auto bob = contact(kBob);
  ASSERT_TRUE(bob);
  bob->sendLine(std::string("ADD 20 FL ") + kBot + " Bot");
  ASSERT_TRUE(bot->waitForOutput("新增好友 bob@example.com\n")) << bot->output();
  ASSERT_TRUE(botSent("ADD \\d+ FL bob@example\\.com "));

  bot->type("r");
  ASSERT_TRUE(bot->waitForOutput(kPrompt)) << bot->output();
  bot->type("bob@example.com\r");
  EXPECT_TRUE(botSent("REM \\d+ FL bob@example\\.com$")) << server.trace();
  EXPECT_TRUE(bot->waitForOutput("移除好友 bob@example.com\n")) << bot->output();

  bot->type("e");
  EXPECT_TRUE(botSent("OUT$")) << server.trace();
  EXPECT_TRUE(bot->waitForOutput("離線中\n")) << bot->output();
  EXPECT_EQ(bot->waitForExit(), 0) << bot->output();
}

}  // namespace
}  // namespace msntest

// The real bot with the real messaging library, logged in to the loopback
// server, and a scripted contact speaking MSNP over its own sockets, the
// same cases on every system: replies are checked byte for byte on the
// wire, the bot's list changes and log-out in the server's trace, and its
// console as shown (EndToEnd.h says where each system's own ways are).
#include <gtest/gtest.h>

#include "EndToEnd.h"

namespace msntest {

using thisSystem::console;

void EndToEnd::SetUp() {
  BotSessionTest::SetUp();
  if (HasFatalFailure()) return;
  auto settings = botSettings();
  for (const auto& [name, value] : moreSettings()) settings[name] = value;
  bot = thisSystem::startBot(settings);
  ASSERT_TRUE(bot->waitForOutput(console("帳號:bot@example.com\n密碼:*************\n登入中...請稍後\n"),
                                 thisSystem::kFirstOutputDeadline))
      << shown();
  if (!comesOnline()) return;
  ASSERT_TRUE(botSent("CHG \\d+ NLN")) << server.trace() << shown();
}

std::string EndToEnd::shown() const {
  return "\nconsole:\n" + thisSystem::readable(bot->output()) + "\nstandard error:\n" + bot->errors();
}

void EndToEnd::expectEveryKeywordAnsweredAndLogOut() {
  auto alice = contact(kAlice);
  ASSERT_TRUE(alice);
  auto sb = conversationWithBot(*alice, kAlice.handle);
  ASSERT_TRUE(sb);
  int trId = 10;
  for (const auto& [keyword, reply] : fixedKeywordReplies()) {
    sayTo(*sb, keyword, ++trId);
    EXPECT_EQ(nextText(*sb), reply) << keyword;
    EXPECT_TRUE(bot->waitForOutput(console("從 alice@example.com 來的訊息 : " + keyword + "\n"))) << shown();
  }

  const int before = thisSystem::botSecondOfDay();
  sayTo(*sb, "now", ++trId);
  auto now = nextText(*sb);
  EXPECT_TRUE(toldTimeBetween(now, before, thisSystem::botSecondOfDay()));
  EXPECT_TRUE(bot->waitForOutput(console("從 alice@example.com 來的訊息 : now\n"))) << shown();

  sayTo(*sb, "Now", ++trId);  // not a keyword: shown, not answered
  EXPECT_TRUE(bot->waitForOutput(console("從 alice@example.com 來的訊息 : Now\n"))) << shown();
  EXPECT_EQ(sb->drainUntilPong(), Lines{"ACK " + std::to_string(trId)});

  expectLogOutByKey();
  // The bot's switchboard is left too.
  EXPECT_TRUE(sb->waitFor("BYE"));
}

void EndToEnd::expectLogOutByKey() {
  bot->type("e");
  EXPECT_TRUE(botSent("OUT$")) << server.trace();
  EXPECT_TRUE(bot->waitForOutput(console("離線中\n"))) << shown();
  EXPECT_EQ(bot->waitForExit(), 0) << shown();
}

namespace {

TEST_F(EndToEnd, EveryKeywordIsAnsweredWithItsExactTextAndTheBotLogsOut) {
  expectEveryKeywordAnsweredAndLogOut();
}

TEST_F(EndToEnd, AContactWhoAddsTheBotIsAddedBackShownAndRemovedOnRequest) {
  auto alice = contact(kAlice);
  ASSERT_TRUE(alice);
  alice->sendLine(std::string("ADD 20 FL ") + kBot + " Bot");
  EXPECT_TRUE(bot->waitForOutput(console("新增好友 alice@example.com\n"))) << shown();
  for (const char* list : {"FL", "AL"}) {
    EXPECT_TRUE(botSent(std::string("ADD \\d+ ") + list + " alice@example\\.com ")) << list << "\n"
                                                                                    << server.trace();
  }
  // Its forward list now holds alice, who is online: the server tells it so.
  const std::string aliceOnline = console("alice@example.com             Alice Liddell(線上)\n");
  EXPECT_TRUE(bot->waitForOutput(aliceOnline)) << shown();

  // Offline and back: the presence lines follow.
  alice.reset();
  EXPECT_TRUE(bot->waitForOutput(console("alice@example.com             Alice Liddell(離線)\n"))) << shown();
  alice = contact(kAlice);
  ASSERT_TRUE(alice);
  EXPECT_TRUE(bot->waitForOutput(aliceOnline)) << shown();

  auto sb = conversationWithBot(*alice, kAlice.handle);
  ASSERT_TRUE(sb);
  sayTo(*sb, "removeuser", 30);
  EXPECT_TRUE(botSent("REM \\d+ FL alice@example\\.com$")) << server.trace();
  EXPECT_TRUE(bot->waitForOutput(console("移除好友 alice@example.com\n"))) << shown();
  // On alice's side the bot leaves her reverse list; the bot sends her nothing back.
  auto removed = alice->waitFor("REM");
  ASSERT_TRUE(removed);
  EXPECT_EQ(dump(*removed).substr(0, 8), "REM 0 RL");
  EXPECT_EQ(removed->field(3), kBot);
  EXPECT_EQ(sb->drainUntilPong(), Lines{"ACK 30"});

  expectLogOutByKey();
}

TEST_F(EndToEnd, TheOperatorRemovesAContactAndLogsOut) {
  auto bob = contact(kBob);
  ASSERT_TRUE(bob);
  bob->sendLine(std::string("ADD 20 FL ") + kBot + " Bot");
  ASSERT_TRUE(bot->waitForOutput(console("新增好友 bob@example.com\n"))) << shown();
  ASSERT_TRUE(botSent("ADD \\d+ FL bob@example\\.com "));

  bot->type("r");
  ASSERT_TRUE(bot->waitForOutput(console("移除好友,請輸入要移除的帳號:"))) << shown();
  bot->type("bob@example.com" + thisSystem::kEnter);
  EXPECT_TRUE(botSent("REM \\d+ FL bob@example\\.com$")) << server.trace();
  EXPECT_TRUE(bot->waitForOutput(console("移除好友 bob@example.com\n"))) << shown();

  expectLogOutByKey();
}

}  // namespace
}  // namespace msntest

// Everyone who adds the bot is added back, also while it is logged out:
// the loopback server keeps running (and keeps every list) while the real
// replybot stops and starts again, and contacts speak raw MSNP.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "BotSession.h"

namespace msntest {
namespace {

class AddBack : public BotSessionTest {
 protected:
  // Starts the bot and waits for its going online, in the trace past what
  // earlier runs left there.
  void startBot() {
    const std::size_t from = server.traceLines();
    bot = std::make_unique<BotProcess>(std::vector<std::string>{REPLYBOT_EXECUTABLE},
                                       childEnvironment({"REPLYBOT_", "MULTICHAT_"}, botSettings()));
    ASSERT_TRUE(server.waitForTrace("^\\[ns bot@example\\.com\\] < CHG \\d+ NLN", kProcessDeadline, from))
        << bot->output() << server.trace();
    runFrom = from;
  }
  void stopBot() {
    bot->type("e");
    ASSERT_EQ(bot->waitForExit(), 0) << bot->output();
    console += bot->output();
  }
  // A contact adds the bot to their forward list, and logs out.
  void addsTheBot(const LogIn& account) {
    auto client = contact(account);
    ASSERT_TRUE(client);
    client->sendLine(std::string("ADD 20 FL ") + kBot + " Bot");
    ASSERT_TRUE(client->waitFor("ADD"));
    client->sendLine("OUT");
    EXPECT_TRUE(client->waitClosed());
  }
  // How many lines of the trace since the bot's last start match `pattern`.
  int sinceStart(const std::string& pattern) const {
    std::istringstream lines(server.trace());
    std::regex wanted(pattern);
    int count = 0;
    std::size_t index = 0;
    for (std::string line; std::getline(lines, line); ++index)
      if (index >= runFrom && std::regex_search(line, wanted)) ++count;
    return count;
  }
  // The bot's answer to alice's "名字": once it is in, every notice the
  // sync raised has long been answered.
  void roundTrip() {
    auto alice = contact(kAlice);
    ASSERT_TRUE(alice);
    auto sb = conversationWithBot(*alice, kAlice.handle);
    ASSERT_TRUE(sb);
    sayTo(*sb, "名字", 3);
    EXPECT_EQ(nextText(*sb), "我的名字叫Quilmora");
  }

  std::size_t runFrom = 0;
  std::string console;  // of the runs that ended
};

TEST_F(AddBack, ThoseWhoAddedTheBotWhileItWasLoggedOutAreAddedBackUnlessBlockedOrRemoved) {
  // The bot's account blocks bob before anyone adds it.
  {
    auto owner = logIn(server.dispatchPort(), LogIn{kBot, kBotPassword});
    ASSERT_TRUE(owner);
    owner->sendLine("ADD 10 BL bob@example.com bob");
    auto blocked = owner->waitFor("ADD");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->field(1), "BL");
    owner->sendLine("OUT");
    EXPECT_TRUE(owner->waitClosed());
  }
  addsTheBot(kAlice);
  addsTheBot(kBob);

  startBot();
  EXPECT_TRUE(bot->waitForOutput("新增好友 alice@example.com\n")) << bot->output();
  for (const char* list : {"FL", "AL"})
    EXPECT_TRUE(botSent(std::string("ADD \\d+ ") + list + " alice@example\\.com ")) << server.trace();
  roundTrip();
  EXPECT_EQ(sinceStart("^\\[ns bot@example\\.com\\] < ADD \\d+ \\w+ bob@"), 0) << server.trace();
  EXPECT_EQ(bot->output().find("新增好友 bob@example.com"), std::string::npos) << bot->output();

  // Alice asks to be removed; the removal holds across a restart.
  {
    auto alice = contact(kAlice);
    ASSERT_TRUE(alice);
    auto sb = conversationWithBot(*alice, kAlice.handle);
    ASSERT_TRUE(sb);
    sayTo(*sb, "removeuser", 4);
    EXPECT_TRUE(botSent("REM \\d+ FL alice@example\\.com$")) << server.trace();
    EXPECT_TRUE(bot->waitForOutput("移除好友 alice@example.com\n")) << bot->output();
  }
  stopBot();

  startBot();
  roundTrip();
  EXPECT_EQ(sinceStart("^\\[ns bot@example\\.com\\] < ADD "), 0) << server.trace();
  stopBot();
  EXPECT_EQ(console.find("新增好友 bob@example.com"), std::string::npos) << console;
  EXPECT_EQ(console.find("新增好友 alice@example.com"), console.rfind("新增好友 alice@example.com"))
      << console;

  // The transcript, for reading: the bot's console and its list changes.
  std::printf("--- console of both runs\n%s--- the bot's list commands on the server\n", console.c_str());
  std::istringstream lines(server.trace());
  std::regex listChange("^\\[ns bot@example\\.com\\] [<>] (ADD|REM|SYN|LST) |< ADD \\d+ FL bot@");
  for (std::string line; std::getline(lines, line);)
    if (std::regex_search(line, listChange)) std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace msntest

#include <gtest/gtest.h>

#include "InProcessServer.h"
#include "RawClient.h"

namespace msntest {
namespace {

using Lines = std::vector<std::string>;

// Alice watches bob (bob is on her forward list); carol, online too, does not.
class Presence : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = logIn(server.dispatch(), kAlice);
    bob = logIn(server.dispatch(), kBob);
    carol = logIn(server.dispatch(), kCarol);
    ASSERT_TRUE(alice && bob && carol);
    alice->sendLine("ADD 1 FL bob@example.com Bob");
    ASSERT_EQ(alice->take(1), Lines{"ADD 1 FL 2 bob@example.com Bob 0"});
    ASSERT_EQ(bob->take(1), Lines{"ADD 0 RL 2 alice@example.com " + std::string(kAliceName)});
    syncAndGoOnline(*carol);
  }

  // Bob sends `command` and gets his reply, named `reply`; what alice was pushed meanwhile.
  Lines alicePushedAfter(const std::string& command, const std::string& reply) {
    bob->sendLine(command);
    EXPECT_TRUE(bob->waitFor(reply)) << command;
    EXPECT_EQ(carol->drainUntilPong(), Lines{}) << "carol does not watch bob";
    return alice->drainUntilPong();
  }

  InProcessServer server;
  std::unique_ptr<RawClient> alice, bob, carol;
};

TEST_F(Presence, WatchersSeeEveryChangeOfWhatTheyMaySee) {
  const std::string bobOnline = "NLN NLN bob@example.com " + std::string(kBobName);
  // Logged in but before his first CHG bob shows as offline.
  syncAndGoOnline(*alice);
  EXPECT_EQ(alice->drainUntilPong(), Lines{});

  struct Case {
    std::string bobSends;
    std::string bobsReply;
    Lines alicesPushes;
  };
  const Case cases[] = {
      {"CHG 10 NLN", "CHG", {bobOnline}},
      {"CHG 11 AWY", "CHG", {"NLN AWY bob@example.com " + std::string(kBobName)}},
      {"CHG 12 HDN", "CHG", {"FLN bob@example.com"}},
      {"CHG 13 NLN", "CHG", {bobOnline}},
      {"REA 14 bob@example.com Robert", "REA", {"NLN NLN bob@example.com Robert"}},
      {"ADD 15 BL alice@example.com Alice", "ADD", {"FLN bob@example.com"}},
      {"REM 16 BL alice@example.com", "REM", {"NLN NLN bob@example.com Robert"}},
      {"BLP 17 BL", "BLP", {"FLN bob@example.com"}},
      {"ADD 18 AL alice@example.com Alice", "ADD", {"NLN NLN bob@example.com Robert"}},
      {"ADD 19 AL carol@example.com Carol",
       "ADD",
       {}},                       // carol does not watch him: alice's view is unchanged
      {"CHG 20 FOO", "201", {}},  // refused with 201
  };
  for (const Case& c : cases)
    EXPECT_EQ(alicePushedAfter(c.bobSends, c.bobsReply), c.alicesPushes) << c.bobSends;

  bob->sendLine("OUT");
  EXPECT_TRUE(bob->waitClosed());
  EXPECT_EQ(alice->waitFor("FLN") ? alice->drainUntilPong() : Lines{"(no FLN)"}, Lines{});
}

TEST_F(Presence, TheInitialListShowsWhoIsOnlineAndAClosedSocketGoesOffline) {
  syncAndGoOnline(*bob, "BRB");
  alice->sendLine("SYN 2 0");
  alice->sendLine("CHG 3 NLN");
  std::vector<std::string> beforeChg;
  ASSERT_TRUE(alice->waitFor("CHG", &beforeChg));
  EXPECT_EQ(alice->drainUntilPong(), Lines{"ILN 3 BRB bob@example.com " + std::string(kBobName)});

  bob.reset();  // the socket closes without OUT
  EXPECT_EQ(alice->take(1), Lines{"FLN bob@example.com"});
}

TEST_F(Presence, HiddenOrOfflineAccountsCannotStartConversations) {
  bob->sendLine("XFR 5 SB");  // before his first CHG
  syncAndGoOnline(*alice, "HDN");
  alice->sendLine("XFR 6 SB");
  EXPECT_EQ(bob->take(1), Lines{"913 5"});
  EXPECT_EQ(alice->drainUntilPong(), Lines{"913 6"});
}

}  // namespace
}  // namespace msntest

#include <gtest/gtest.h>

#include "InProcessServer.h"
#include "RawClient.h"

namespace msntest {
namespace {

using Lines = std::vector<std::string>;

TEST(Lists, SyncDumpsEveryListInTheVersionsShape) {
  InProcessServer server;
  {
    auto bob = logIn(server.dispatch(), kBob);
    ASSERT_TRUE(bob);
    bob->sendLine("ADD 1 FL alice@example.com Alice");
    auto alice = logIn(server.dispatch(), kAlice);
    ASSERT_TRUE(alice);
    alice->sendLine("ADD 1 FL bob@example.com Bob");
    alice->sendLine("ADD 2 AL bob@example.com Bob");
    ASSERT_EQ(alice->take(2), (Lines{"ADD 1 FL 3 bob@example.com Bob 0", "ADD 2 AL 4 bob@example.com Bob"}));
  }  // both log out: the lists stay

  const Lines settings = {"GTC 9 4 A", "BLP 9 4 AL"};
  const Lines lists = {"LST 9 AL 4 1 1 bob@example.com Bob", "LST 9 BL 4 0 0",
                       "LST 9 RL 4 1 1 bob@example.com " + std::string(kBobName)};
  auto concat = [](std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
  };
  struct Case {
    int version;
    Lines dump;
  };
  const Case cases[] = {
      // Up to MSNP4 the settings follow the lists.
      {2, concat({{"SYN 9 4", "LST 9 FL 4 1 1 bob@example.com Bob"}, lists, settings})},
      {5, concat({{"SYN 9 4"}, settings, {"LST 9 FL 4 1 1 bob@example.com Bob"}, lists})},
      // MSNP7 adds the group list and each forward entry's groups.
      {7, concat({{"SYN 9 4"},
                  settings,
                  {"LSG 9 4 1 1 0 Other%20Contacts 0", "LST 9 FL 4 1 1 bob@example.com Bob 0"},
                  lists})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("MSNP" + std::to_string(c.version));
    auto alice = logIn(server.dispatch(), atVersion(kAlice, c.version));
    ASSERT_TRUE(alice);
    alice->sendLine("SYN 9 0");
    EXPECT_EQ(alice->drainUntilPong(), c.dump);
    alice->sendLine("SYN 10 4");  // the cached version is current: nothing to send
    EXPECT_EQ(alice->drainUntilPong(), Lines{"SYN 10 4"});
  }
}

TEST(Lists, ForwardListChangesReachTheOtherSidesReverseList) {
  InProcessServer server;
  auto alice = logIn(server.dispatch(), kAlice);
  auto bob = logIn(server.dispatch(), kBob);
  ASSERT_TRUE(alice && bob);
  syncAndGoOnline(*bob, "BSY");
  alice->sendLine("ADD 10 FL bob@example.com Bobby");
  // Bob is online and allows alice: his presence follows the reply.
  EXPECT_EQ(alice->drainUntilPong(), (Lines{"ADD 10 FL 2 bob@example.com Bobby 0",
                                            "ILN 10 BSY bob@example.com " + std::string(kBobName)}));
  EXPECT_EQ(bob->drainUntilPong(), Lines{"ADD 0 RL 2 alice@example.com " + std::string(kAliceName)});

  alice->sendLine("REM 11 FL bob@example.com");
  EXPECT_EQ(alice->drainUntilPong(), Lines{"REM 11 FL 3 bob@example.com"});
  EXPECT_EQ(bob->drainUntilPong(), Lines{"REM 0 RL 3 alice@example.com"});

  // Carol is offline: no presence, and she finds alice on her reverse list later.
  alice->sendLine("ADD 12 FL carol@example.com Carol");
  EXPECT_EQ(alice->drainUntilPong(), Lines{"ADD 12 FL 4 carol@example.com Carol 0"});
  auto carol = logIn(server.dispatch(), kCarol);
  ASSERT_TRUE(carol);
  carol->sendLine("SYN 1 0");
  Lines dump = carol->drainUntilPong();
  EXPECT_NE(
      std::find(dump.begin(), dump.end(), "LST 1 RL 2 1 1 alice@example.com " + std::string(kAliceName)),
      dump.end());
}

TEST(Lists, RefusedChangesAnswerTheirErrorAndChangeNothing) {
  InProcessServer server;
  auto alice = logIn(server.dispatch(), kAlice);
  ASSERT_TRUE(alice);
  alice->sendLine("ADD 1 FL bob@example.com Bob");
  alice->sendLine("ADD 2 BL carol@example.com Carol");
  ASSERT_EQ(alice->take(2),
            (Lines{"ADD 1 FL 2 bob@example.com Bob 0", "ADD 2 BL 3 carol@example.com Carol"}));
  struct Case {
    const char* command;
    const char* reply;
  };
  const Case cases[] = {
      {"ADD 10 XL bob@example.com Bob", "201 10"},        // no such list
      {"ADD 11 FL bob@example.com", "201 11"},            // no name
      {"ADD 12 FL not-a-handle Name", "208 12"},          // not an address
      {"ADD 13 FL nobody@example.com Nobody", "205 13"},  // no such account
      {"ADD 14 FL bob@example.com Bob", "215 14"},        // already there
      {"ADD 15 AL carol@example.com Carol", "219 15"},    // blocked, so not also allowed
      {"REM 16 AL bob@example.com", "216 16"},            // not there
      {"GTC 17 A", "218 17"},                             // already the mode
      {"BLP 18 XX", "201 18"},                            // no such mode
      {"REA 19 carol@example.com Carrie", "216 19"},      // a nickname needs the forward list
      {"XFR 20 NS", "201 20"},                            // only SB is transferred to
      {"FOO 21", "200 21"},                               // unknown command: the session goes on
  };
  for (const Case& c : cases) alice->sendLine(c.command);
  for (const Case& c : cases) EXPECT_EQ(alice->take(1), Lines{c.reply}) << c.command;
  alice->sendLine("SYN 30 3");  // the version moved with none of them
  EXPECT_EQ(alice->drainUntilPong(), Lines{"SYN 30 3"});

  alice->sendLine("ADD 31 RL bob@example.com Bob");  // the reverse list is the server's
  EXPECT_TRUE(alice->waitClosed());
}

TEST(Lists, SettingsAndNamesMoveTheListVersion) {
  InProcessServer server;
  auto alice = logIn(server.dispatch(), kAlice);
  ASSERT_TRUE(alice);
  alice->sendLine("ADD 1 FL bob@example.com Bob");
  alice->sendLine("GTC 2 N");
  alice->sendLine("BLP 3 BL");
  alice->sendLine("REA 4 bob@example.com Bobby");
  alice->sendLine("REA 5 alice@example.com Alice%20L.");
  EXPECT_EQ(alice->drainUntilPong(),
            (Lines{"ADD 1 FL 2 bob@example.com Bob 0", "GTC 2 3 N", "BLP 3 4 BL",
                   "REA 4 5 bob@example.com Bobby", "REA 5 6 alice@example.com Alice%20L."}));
  alice->sendLine("SYN 6 0");
  Lines dump = alice->drainUntilPong();
  for (const char* line : {"GTC 6 6 N", "BLP 6 6 BL", "LST 6 FL 6 1 1 bob@example.com Bobby 0"}) {
    EXPECT_NE(std::find(dump.begin(), dump.end(), line), dump.end()) << line;
  }
}

}  // namespace
}  // namespace msntest

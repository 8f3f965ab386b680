// Contacts who added the account while it was away: found in each sync's
// lists once they are complete, told to the listener once in a run, at a
// pace. Driven by command scripts through the pure Messenger.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "MessagerInterface.h"
#include "MessengerHarness.h"

namespace msnp::testing {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

std::string notice(const std::string& handle) { return "notice " + handle + " " + multichat::kNoticeAddedBy; }

// Logs in on connection `id` at MSNP`version` up to the SYN the session
// sends (TrID 5); at 8 by Passport, whose two requests are `https` and the
// one after.
void logInUpToSync(MessengerHarness& harness, ConnectionId id, int version, RequestId https = 1) {
  harness.connected(id);
  if (version >= 8) {
    harness.server(
        id, "VER 1 MSNP8\r\nCVR 2 5.0.0544 5.0.0544 1.0.0000 http://x http://y\r\nUSR 3 TWN S lc=1033\r\n");
    harness.https(https, 200, {{"PassportURLs", "DALogin=login.passport.test/login2.srf"}});
    harness.https(https + 1, 200,
                  {{"Authentication-Info", "Passport1.4 da-status=success,from-PP='t=1&p=2'"}});
    harness.server(id, "USR 4 OK autobot@example.net Auto%20Bot 1 0\r\n");
  } else {
    harness.server(id, "VER 1 MSNP" + std::to_string(version) +
                           "\r\nINF 2 MD5\r\nUSR 3 MD5 S 1718300000.123456789\r\n"
                           "USR 4 OK autobot@example.net Auto%20Bot 1\r\n");
  }
  ASSERT_EQ(harness.take().back(), "#" + std::to_string(id) + " C: SYN 5 0");
}

// One sync holding each kind of contact: alice allowed and on both forward
// lists, carol and frank who added us and have had no answer, dave who
// added us and is blocked, erin whom we took off our forward list (she
// asked with "removeuser") and who stays allowed. The last line is kept
// apart, to show that nothing is told while the lists are still arriving.
struct SyncShape {
  std::string name;
  int version;
  std::string allButLast;
  std::string last;
};

const SyncShape kShapes[] = {
    {"MSNP7: documented order, groups, settings first", 7,
     "SYN 5 42\r\nGTC 5 42 A\r\nBLP 5 42 AL\r\nLSG 5 42 1 1 0 Other%20Contacts 0\r\n"
     "LST 5 FL 42 1 1 alice@example.org Alice 0\r\n"
     "LST 5 AL 42 1 2 alice@example.org Alice\r\nLST 5 AL 42 2 2 erin@example.org Erin\r\n"
     "LST 5 BL 42 1 1 dave@example.org Dave\r\n"
     "LST 5 RL 42 1 5 alice@example.org Alice\r\nLST 5 RL 42 2 5 carol@example.org Carol\r\n"
     "LST 5 RL 42 3 5 dave@example.org Dave\r\nLST 5 RL 42 4 5 erin@example.org Erin\r\n",
     "LST 5 RL 42 5 5 frank@example.org Frank\r\n"},
    // Index and total swapped, the reverse list first and the allow list
    // last: told before erin's allow line, she would be added back.
    {"MSNP4: lists in another order, settings after them", 4,
     "SYN 5 42\r\n"
     "LST 5 RL 42 5 1 alice@example.org Alice\r\nLST 5 RL 42 5 2 carol@example.org Carol\r\n"
     "LST 5 RL 42 5 3 dave@example.org Dave\r\nLST 5 RL 42 5 4 erin@example.org Erin\r\n"
     "LST 5 RL 42 5 5 frank@example.org Frank\r\n"
     "LST 5 BL 42 1 1 dave@example.org Dave\r\nLST 5 FL 42 1 1 alice@example.org Alice\r\n"
     "LST 5 AL 42 2 1 alice@example.org Alice\r\n",
     "LST 5 AL 42 2 2 erin@example.org Erin\r\nGTC 5 42 A\r\nBLP 5 42 AL\r\n"},
    {"MSNP8: one line per contact with its list bits", 8,
     "SYN 5 42 5 1\r\nGTC A\r\nBLP AL\r\nPRP MFN Auto%20Bot\r\nLSG 0 Other%20Contacts 0\r\n"
     "LST alice@example.org Alice 11 0\r\nBPR PHH 555%201234\r\nLST carol@example.org Carol 8\r\n"
     "LST dave@example.org Dave 12\r\nLST erin@example.org Erin 10\r\n",
     "LST frank@example.org Frank 8\r\n"},
};

TEST(AddedWhileAway, EachSyncShapeTellsWhoAwaitsAnAnswerOnceTheListsAreComplete) {
  for (const auto& shape : kShapes) {
    MessengerHarness harness;
    harness.startLogin();
    logInUpToSync(harness, 1, shape.version);
    harness.server(1, shape.allButLast);
    const std::string chg = shape.version >= 8 ? "#1 C: CHG 6 NLN 0" : "#1 C: CHG 6 NLN";
    EXPECT_EQ(harness.take(), (Lines{chg, "session 2"})) << shape.name;
    harness.server(1, shape.last + "ILN 6 NLN alice@example.org Alice\r\n");
    EXPECT_EQ(harness.take(), (Lines{notice("carol@example.org"), notice("frank@example.org"),
                                     "status alice@example.org Alice 5"}))
        << shape.name;
  }
}

TEST(AddedWhileAway, SyncsWithNothingToTell) {
  const std::pair<std::string, std::string> cases[] = {
      {"nothing changed since version 0: no lists at all", "SYN 5 0\r\n"},
      {"every list empty",
       "SYN 5 3\r\nLST 5 FL 3 0 0\r\nLST 5 AL 3 0 0\r\nLST 5 BL 3 0 0\r\nLST 5 RL 3 0 0\r\n"},
      {"a list never sent: never complete",
       "SYN 5 42\r\nLST 5 FL 42 0 0\r\nLST 5 AL 42 0 0\r\nLST 5 RL 42 1 1 carol@example.org Carol\r\n"},
      {"fewer contacts than counted: never complete", "SYN 5 42 2 1\r\nLST carol@example.org Carol 8\r\n"},
  };
  for (const auto& [name, sync] : cases) {
    MessengerHarness harness;
    harness.startLogin();
    logInUpToSync(harness, 1, 7);
    harness.server(1, sync + "ADD 0 RL 50 bob@example.com Bob\r\n");
    EXPECT_EQ(harness.take(), (Lines{"#1 C: CHG 6 NLN", "session 2", notice("bob@example.com")})) << name;
  }
}

TEST(AddedWhileAway, EachContactIsToldOnceInARunAcrossLiveAddsAndLogInsAgain) {
  const std::string carolPending =
      "SYN 5 42\r\nLST 5 FL 42 0 0\r\nLST 5 AL 42 0 0\r\nLST 5 BL 42 0 0\r\n"
      "LST 5 RL 42 1 1 carol@example.org Carol\r\n";
  MessengerHarness harness;
  harness.startLogin();
  logInUpToSync(harness, 1, 7);
  harness.server(1, carolPending + "ADD 0 RL 43 carol@example.org Carol\r\n");  // the live add, too
  EXPECT_EQ(harness.take(), (Lines{"#1 C: CHG 6 NLN", "session 2", notice("carol@example.org")}));

  // The link is lost; at the next log-in carol is still unanswered (this
  // listener never added her), and gus added us while the link was down.
  harness.disconnected(1);
  ASSERT_TRUE(harness.advanceToWake());
  harness.take();
  logInUpToSync(harness, 2, 7);
  harness.server(2,
                 "SYN 5 44\r\nLST 5 FL 44 0 0\r\nLST 5 AL 44 0 0\r\nLST 5 BL 44 0 0\r\n"
                 "LST 5 RL 44 1 2 carol@example.org Carol\r\nLST 5 RL 44 2 2 gus@example.org Gus\r\n");
  EXPECT_EQ(harness.take(), (Lines{"#2 C: CHG 6 NLN", "session 2", notice("gus@example.org")}));

  // Gus takes us off his list and adds us again: that is news again.
  harness.server(2,
                 "ADD 0 RL 45 gus@example.org Gus\r\nREM 0 RL 46 gus@example.org\r\nADD 0 RL 47 "
                 "gus@example.org Gus\r\n");
  EXPECT_EQ(harness.take(), Lines{notice("gus@example.org")});

  // A new run (logged out, then in) starts afresh.
  harness.messenger.setStatus(multichat::kStatusOffline, {});
  harness.messenger.setStatus(multichat::kStatusOnline, Endpoint{"ds.test", 1863});
  harness.collect();
  harness.take();
  logInUpToSync(harness, 3, 7);
  harness.server(3, carolPending);
  EXPECT_EQ(harness.take(), (Lines{"#3 C: CHG 6 NLN", "session 2", notice("carol@example.org")}));
}

// A sync listing `count` contacts who all await an answer.
std::string manyPending(int count) {
  std::string sync = "SYN 5 900\r\nLST 5 FL 900 0 0\r\nLST 5 AL 900 0 0\r\nLST 5 BL 900 0 0\r\n";
  for (int i = 1; i <= count; ++i) {
    sync += "LST 5 RL 900 " + std::to_string(i) + " " + std::to_string(count) + " c" +
            std::to_string(1000 + i) + "@example.org C\r\n";
  }
  return sync;
}

TEST(AddedWhileAway, AWeekOfAddsIsToldInABurstThenOneASecondAndNoneIsLost) {
  MessengerHarness harness;
  harness.startLogin();
  logInUpToSync(harness, 1, 7);
  harness.server(1, manyPending(500));
  Lines told = harness.take();
  ASSERT_EQ(told.size(), 2 + Messenger::kNoticeBurst);  // CHG, online, then the burst
  EXPECT_EQ(told[2], notice("c1001@example.org"));

  // Then one each kNoticeInterval, in the server's order, until all are told.
  const TimePoint start = harness.now;
  std::size_t count = Messenger::kNoticeBurst;
  std::string last;
  while (harness.advanceToWake()) {
    for (const auto& line : harness.take()) {
      if (line.starts_with("notice ")) {
        ++count;
        last = line;
      } else if (line.find("PNG") == std::string::npos) {
        ADD_FAILURE() << line;
      }
    }
    harness.server(1, "QNG 50\r\n");
    if (count == 500) break;
  }
  EXPECT_EQ(count, 500u);
  EXPECT_EQ(last, notice("c1500@example.org"));
  EXPECT_EQ(harness.now - start, Messenger::kNoticeInterval * (500 - Messenger::kNoticeBurst));
}

TEST(AddedWhileAway, ThoseNotToldWhenTheLinkIsLostAreToldAfterTheNextSync) {
  MessengerHarness harness;
  harness.startLogin();
  logInUpToSync(harness, 1, 7);
  harness.server(1, manyPending(20));
  harness.advance(Messenger::kNoticeInterval * 3);  // 5 + 3 told
  Lines first = harness.take();
  ASSERT_EQ(first.size(), 2 + Messenger::kNoticeBurst + 3);
  harness.disconnected(1);
  ASSERT_TRUE(harness.advanceToWake());
  harness.take();
  logInUpToSync(harness, 2, 7);
  harness.server(2, manyPending(20));
  const TimePoint until = harness.now + Messenger::kNoticeInterval * 20;
  while (harness.now < until && harness.advanceToWake()) {
  }
  Lines second;
  for (const auto& line : harness.take())
    if (line.starts_with("notice ")) second.push_back(line);
  ASSERT_EQ(second.size(), 12u);
  EXPECT_EQ(second.front(), notice("c1009@example.org"));
  EXPECT_EQ(second.back(), notice("c1020@example.org"));
}

// A sync on MSNP7 with carol on the lists `lists` holds (bits: 1 FL, 2 AL,
// 4 BL, 8 RL) and no one else.
std::string carolOn(unsigned lists) {
  std::string sync = "SYN 5 44\r\n";
  const char* const names[] = {"FL", "AL", "BL", "RL"};
  for (unsigned list = 0; list < 4; ++list) {
    sync += "LST 5 " + std::string(names[list]) + " 44 " +
            ((lists >> list) & 1u ? "1 1 carol@example.org Carol" : "0 0") + "\r\n";
  }
  return sync;
}
constexpr unsigned kFL = 1, kAL = 2, kBL = 4, kRL = 8;

int noticesOf(const Lines& lines, const std::string& handle) {
  int count = 0;
  for (const auto& line : lines) count += line == notice(handle) ? 1 : 0;
  return count;
}

// Carol, who added us while we were away, is told at the first sync; the
// listener answers with addUser (ADD 7 FL, ADD 8 AL), or does not; then the
// link dies. What the server had answered decides whether the next sync
// tells her again: adds never confirmed are owed, a choice not to add is
// kept.
TEST(AddedWhileAway, AContactWhoseAddsWereNotConfirmedBeforeALossIsToldAgainAtTheNextSync) {
  enum class Listener { DoesNotAdd, Adds, AddsAfterTheLoss, AddsThenRemoves };
  const struct {
    std::string name;
    Listener listener;
    std::string answers;  // the server's lines before the link dies
    unsigned nextSync;    // carol's lists in the next sync
    bool toldAgain;
  } cases[] = {
      {"neither add answered", Listener::Adds, "", kRL, true},
      {"only the forward list's add answered", Listener::Adds,
       "ADD 7 FL 43 carol@example.org carol@example.org\r\n", kFL | kRL, true},
      {"the forward list busy for now (600), the allow list's add answered", Listener::Adds,
       "600 7\r\nADD 8 AL 43 carol@example.org carol@example.org\r\n", kAL | kRL, true},
      {"the allow list too fast (800), the forward list's add answered", Listener::Adds,
       "ADD 7 FL 43 carol@example.org carol@example.org\r\n800 8\r\n", kFL | kRL, true},
      {"both adds answered, yet the next sync shows her waiting", Listener::Adds,
       "ADD 7 FL 43 carol@example.org carol@example.org\r\nADD 8 AL 44 carol@example.org "
       "carol%40example.org\r\n",
       kRL, false},
      {"refused for good: already there (215), the allow list full (210)", Listener::Adds,
       "215 7\r\n210 8\r\n", kFL | kRL, false},
      {"both adds lost, and she blocked since", Listener::Adds, "", kBL | kRL, false},
      {"both adds lost, and she took us off her list since", Listener::Adds, "", 0, false},
      {"the listener chose not to add her", Listener::DoesNotAdd, "", kRL, false},
      {"the listener removed her ('removeuser') before the loss", Listener::AddsThenRemoves, "", kRL, false},
      // The adds are kept for the next log-in and go out before its lists
      // arrive: they are on their way, not owed.
      {"the listener's adds came after the loss", Listener::AddsAfterTheLoss, "", kRL, false},
  };
  for (const auto& c : cases) {
    MessengerHarness harness;
    harness.startLogin();
    logInUpToSync(harness, 1, 7);
    harness.server(1, carolOn(kRL));
    ASSERT_EQ(noticesOf(harness.take(), "carol@example.org"), 1) << c.name;
    if (c.listener == Listener::Adds || c.listener == Listener::AddsThenRemoves) {
      harness.messenger.addUser("carol@example.org");
      EXPECT_EQ(harness.take(), (Lines{"#1 C: ADD 7 FL carol@example.org carol@example.org",
                                       "#1 C: ADD 8 AL carol@example.org carol@example.org"}))
          << c.name;
    }
    if (c.listener == Listener::AddsThenRemoves) harness.messenger.removeUser("carol@example.org");
    harness.server(1, c.answers);
    harness.disconnected(1);
    if (c.listener == Listener::AddsAfterTheLoss) harness.messenger.addUser("carol@example.org");
    ASSERT_TRUE(harness.advanceToWake());
    harness.take();

    logInUpToSync(harness, 2, 7);
    harness.server(2, carolOn(c.nextSync));
    EXPECT_EQ(noticesOf(harness.take(), "carol@example.org"), c.toldAgain ? 1 : 0) << c.name;
  }
}

// Told, then the link is lost and she takes us off her list and adds us
// again while we are away: the REM and the ADD are lost with the link, but
// a sync without her on the reverse list shows the removal, so her next add
// is news, whether the listener's adds were lost too or it never added.
TEST(AddedWhileAway, AContactSyncedOffTheReverseListIsToldOfTheirNextAdd) {
  for (const bool listenerAdds : {true, false}) {
    MessengerHarness harness;
    harness.startLogin();
    logInUpToSync(harness, 1, 7);
    harness.server(1, carolOn(kRL));
    ASSERT_EQ(noticesOf(harness.take(), "carol@example.org"), 1);
    if (listenerAdds) harness.messenger.addUser("carol@example.org");
    harness.take();
    harness.disconnected(1);
    ASSERT_TRUE(harness.advanceToWake());
    harness.take();

    logInUpToSync(harness, 2, 7);
    harness.server(2, carolOn(0));
    EXPECT_EQ(noticesOf(harness.take(), "carol@example.org"), 0) << listenerAdds;
    harness.server(2, "ADD 0 RL 45 carol@example.org Carol\r\n");
    EXPECT_EQ(noticesOf(harness.take(), "carol@example.org"), 1) << listenerAdds;
  }
}

// Told again, she is owed no more once the adds land: a third log-in with
// her still shown waiting (a server slow to show them) tells nothing.
TEST(AddedWhileAway, AContactToldAgainIsOwedNothingOnceTheAddsAreConfirmed) {
  MessengerHarness harness;
  harness.startLogin();
  for (ConnectionId id = 1; id <= 3; ++id) {
    if (id > 1) {
      harness.disconnected(id - 1);
      ASSERT_TRUE(harness.advanceToWake());
      harness.take();
    }
    logInUpToSync(harness, id, 7);
    harness.server(id, carolOn(kRL));
    EXPECT_EQ(noticesOf(harness.take(), "carol@example.org"), id < 3 ? 1 : 0) << "log-in " << id;
    harness.messenger.addUser("carol@example.org");
    harness.take();
    // The first session's adds are lost with its link; the second's land.
    if (id == 2)
      harness.server(id,
                     "ADD 7 FL 45 carol@example.org carol@example.org\r\n"
                     "ADD 8 AL 46 carol@example.org carol@example.org\r\n");
  }
}

// The backlog of a week's adds is told at the pace; someone adding us while
// it is worked through is told next, at that same pace, and everyone once.
TEST(AddedWhileAway, LiveAddsAreToldAheadOfTheBacklogAtTheSamePace) {
  const struct {
    std::string name;
    std::string live;  // pushed once the burst has gone out
    std::size_t newcomers;
    Lines next;  // the notices told next, one a second
  } cases[] = {
      {"a newcomer",
       "ADD 0 RL 901 bob@example.com Bob\r\n",
       1,
       {notice("bob@example.com"), notice("c1006@example.org")}},
      {"two newcomers, in the order they came",
       "ADD 0 RL 901 bob@example.com Bob\r\nADD 0 RL 902 gus@example.com Gus\r\n",
       2,
       {notice("bob@example.com"), notice("gus@example.com"), notice("c1006@example.org")}},
      {"one still waiting from the sync, added again",
       "ADD 0 RL 901 c1400@example.org C\r\n",
       0,
       {notice("c1400@example.org"), notice("c1006@example.org")}},
  };
  for (const auto& c : cases) {
    MessengerHarness harness;
    harness.startLogin();
    logInUpToSync(harness, 1, 7);
    harness.server(1, manyPending(1000));
    ASSERT_EQ(harness.take().size(), 2 + Messenger::kNoticeBurst) << c.name;
    const TimePoint start = harness.now;
    harness.server(1, c.live);

    std::map<std::string, int> told;
    Lines order;
    while (harness.advanceToWake()) {
      for (const auto& line : harness.take()) {
        if (!line.starts_with("notice ")) continue;
        ++told[line];
        order.push_back(line);
      }
      harness.server(1, "QNG 50\r\n");
      if (order.size() == 1000 - Messenger::kNoticeBurst + c.newcomers) break;
    }
    ASSERT_GE(order.size(), c.next.size()) << c.name;
    EXPECT_EQ(Lines(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(c.next.size())), c.next)
        << c.name;
    for (const auto& [line, count] : told) EXPECT_EQ(count, 1) << c.name << ": " << line;
    EXPECT_EQ(told.size(), order.size()) << c.name;
    EXPECT_EQ(harness.now - start, Messenger::kNoticeInterval * order.size()) << c.name;
  }
}

// The queue is full (a sync of as many as the lists hold, and live adds):
// one more live add still goes ahead, in place of the newest from the sync,
// who stays on the lists untold and is found again by the next sync.
TEST(AddedWhileAway, AtTheBoundALiveAddTakesThePlaceOfTheNewestFromTheSync) {
  constexpr int kListed = static_cast<int>(NotificationSession::kMaxListMembers);
  MessengerHarness harness;
  harness.startLogin();
  logInUpToSync(harness, 1, 7);
  harness.server(1, manyPending(kListed));
  harness.take();
  Lines live;
  std::string adds;
  for (std::size_t i = 0; i <= Messenger::kNoticeBurst; ++i) {
    const std::string handle = "live" + std::to_string(i) + "@example.com";
    adds += "ADD 0 RL " + std::to_string(901 + i) + " " + handle + " L\r\n";
    live.push_back(notice(handle));
  }
  harness.server(1, adds);
  const std::string newest = "c" + std::to_string(1000 + kListed) + "@example.org";
  EXPECT_EQ(harness.logs.back(),
            "too many contacts waiting to be told: " + newest + " is left for the next sync");

  Lines told;
  while (told.size() < live.size() && harness.advanceToWake()) {
    for (const auto& line : harness.take())
      if (line.starts_with("notice ")) told.push_back(line);
  }
  EXPECT_EQ(told, live);
}

}  // namespace
}  // namespace msnp::testing

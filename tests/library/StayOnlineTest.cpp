// Staying online and losing nothing, through the pure Messenger with a fake
// clock: log-in retries and their waits, deadlines, replies kept across
// losses and switchboards, and the bounds that hold under floods.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MessagerInterface.h"
#include "MessengerHarness.h"
#include "Mime.h"

namespace msnp::testing {
namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

bool has(const Lines& lines, const std::string& wanted) {
  return std::find(lines.begin(), lines.end(), wanted) != lines.end();
}

bool logged(MessengerHarness& harness, const std::string& part) {
  harness.collect();
  return std::any_of(harness.logs.begin(), harness.logs.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

std::size_t countStarting(const Lines& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
}

std::string sentText(ConnectionId id, std::uint32_t trId, std::string_view body) {
  std::string payload = buildTextMessage(body);
  return "#" + std::to_string(id) + " C: MSG " + std::to_string(trId) + " A " +
         std::to_string(payload.size()) + " [" + payload + "]";
}

// Our own switchboard on `sb` for `callee`, granted by the XFR with `trId`,
// with the callee present.
void openSwitchboard(MessengerHarness& harness, ConnectionId ns, std::uint32_t trId, ConnectionId sb,
                     const std::string& callee) {
  harness.server(ns,
                 "XFR " + std::to_string(trId) + " SB 192.0.2.30:1863 CKI c" + std::to_string(sb) + "\r\n");
  harness.connected(sb);
  harness.server(sb, "USR 1 OK autobot@example.net A\r\nCAL 2 RINGING 1\r\nJOI " + callee + " Name\r\n");
}

TEST(StayOnline, LossesAreRetriedWithJitteredWaitsThatGrowToTheCapAndResetWhenStable) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.disconnected(1);
  EXPECT_EQ(harness.take(), (Lines{"failure 2 0", "session 3"}));

  // Each failed attempt waits at most twice as long as the one before, to 5 min.
  ConnectionId id = 1;
  Duration ceiling = Messenger::kRetryStart;
  bool sawShorterThanCeiling = false;
  for (int attempt = 0; attempt < 12; ++attempt) {
    ASSERT_TRUE(harness.messenger.retrying());
    Duration wait = *harness.messenger.retryAt() - harness.now;
    EXPECT_LE(wait, ceiling) << "attempt " << attempt;
    sawShorterThanCeiling = sawShorterThanCeiling || wait < ceiling / 2;
    ASSERT_TRUE(harness.advanceToWake());
    ++id;
    EXPECT_EQ(harness.take(), (Lines{"session 1", "open #" + std::to_string(id) + " ds.test:1863"}));
    harness.disconnected(id);  // could not connect
    EXPECT_EQ(harness.take(), (Lines{"failure 2 0", "session 3"}));
    ceiling = std::min<Duration>(ceiling * 2, Messenger::kRetryCap);
  }
  EXPECT_EQ(ceiling, Messenger::kRetryCap);
  EXPECT_TRUE(sawShorterThanCeiling) << "the waits carry no jitter";

  // Back online, and online long enough: the next loss starts from 1 s again.
  harness.advanceToWake();
  harness.serveLogin(++id);
  EXPECT_TRUE(harness.messenger.online());
  for (int i = 0; i < 3; ++i) {  // pings answered
    harness.advance(Messenger::kPingInterval);
    harness.server(id, "QNG 50\r\n");
  }
  harness.disconnected(id);
  EXPECT_LE(*harness.messenger.retryAt() - harness.now, Messenger::kRetryStart);
}

TEST(StayOnline, OnlyWhatRetryingCanMendIsRetried) {
  struct Case {
    std::string name;
    std::string script;  // after the log-in on #1
    bool online;         // whether `script` plays once online
    bool retried;
    std::string log;
  };
  const Case cases[] = {
      {"wrong password", "VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 1\r\n911 4\r\n", false, false,
       "not logging in again"},
      {"no such account", "VER 1 MSNP7\r\nINF 2 MD5\r\n205 3\r\n", false, false, "not logging in again"},
      {"no shared version", "VER 1 0\r\n", false, false, "not logging in again"},
      {"logged in elsewhere", "OUT OTH\r\n", true, false, "logged in elsewhere; not logging in again"},
      {"server busy", "600 1\r\n", false, true, "log-in refused by the server with error 600"},
      {"server shutting down", "OUT SSD\r\n", true, true, "shutting down"},
      {"plain OUT", "OUT\r\n", true, true, "logged out by the server"},
  };
  for (const auto& c : cases) {
    MessengerHarness harness;
    if (c.online) {
      harness.loginDirectly();
    } else {
      harness.startLogin();
      harness.connected(1);
    }
    harness.take();
    harness.server(1, c.script);
    Lines got = harness.take();
    EXPECT_EQ(got.back(), "session 3") << c.name;
    EXPECT_EQ(harness.messenger.retrying(), c.retried) << c.name;
    EXPECT_TRUE(logged(harness, c.log)) << c.name;
    if (!c.retried) {
      EXPECT_EQ(harness.messenger.wakeAt(), std::nullopt) << c.name;
      EXPECT_TRUE(harness.messenger.sendMessage("bob@x.com", "late"));  // logged out: dropped
      EXPECT_EQ(harness.messenger.waitingPieces(), 0u) << c.name;
    }
  }
}

TEST(StayOnline, AnUnreadableStreamIsLeftAtOnceAndTheLogInTriedAgainWithinTheFirstWait) {
  // A payload length past any a server sends, whose bytes never come: the
  // lines after it are not swallowed while waiting for them.
  const std::string absurd = " 2147483647\r\n";
  MessengerHarness harness;
  harness.loginDirectly();
  harness.server(1, "RNG 1 192.0.2.20:1863 CKI c carol@x.com Carol\r\n");
  harness.connected(2);
  harness.server(2, "IRO 1 1 1 carol@x.com Carol\r\nANS 1 OK\r\n");
  harness.take();

  // A switchboard is just closed; the session goes on.
  harness.server(2, "MSG carol@x.com Carol" + absurd + incomingText("carol@x.com", "swallowed"));
  EXPECT_EQ(harness.take(), Lines{"close #2"});
  EXPECT_EQ(harness.messenger.switchboardCount(), 0u);
  harness.server(1, "NLN NLN bob@x.com Bob\r\n");
  EXPECT_EQ(harness.take(), Lines{"status bob@x.com Bob 5"});

  // The notification connection is a loss, logged in again after a wait of
  // at most the first back-off, not the dead-link check's 80 s.
  harness.server(1, "MSG Hotmail Hotmail" + absurd + "NLN NLN carol@x.com Carol\r\n");
  EXPECT_EQ(harness.take(), (Lines{"failure 2 0", "session 3"}));
  ASSERT_TRUE(harness.messenger.retrying());
  EXPECT_LE(*harness.messenger.retryAt() - harness.now, Messenger::kRetryStart);
  harness.advanceToWake();
  EXPECT_EQ(harness.take(), (Lines{"session 1", "open #3 ds.test:1863"}));
}

TEST(StayOnline, ALogOutDuringTheWaitEndsTheRetries) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.messenger.sendMessage("bob@x.com", "kept");
  harness.disconnected(1);
  harness.messenger.setStatus(3, {});
  EXPECT_FALSE(harness.messenger.retrying());
  EXPECT_TRUE(logged(harness, "reply to bob@x.com not delivered (logged out)"));
  harness.advance(10min);
  EXPECT_EQ(harness.take(), (Lines{"#1 C: XFR 7 SB", "failure 2 0", "session 3"}));
}

TEST(StayOnline, PresenceRestoredAndNothingShownTwiceAfterALogInAgain) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.messenger.setStatus(64, {});
  const std::string lists = "LST 5 FL 1 1 2 bob@x.com Bob 0\r\nLST 5 FL 1 2 2 carol@x.com Carol 0\r\n";
  harness.server(1, lists + "ILN 6 NLN bob@x.com Bob\r\nILN 6 AWY carol@x.com Carol\r\n");
  // dave is on none of our lists: his name is not kept.
  harness.server(1, "NLN NLN dave@x.com Dave\r\n");
  EXPECT_EQ(harness.take(), (Lines{"#1 C: CHG 7 AWY", "status bob@x.com Bob 5", "status carol@x.com Carol 64",
                                   "status dave@x.com Dave 5"}));

  harness.disconnected(1);
  harness.messenger.setStatus(7, {});  // chosen while waiting: the next session goes online as it
  harness.advanceToWake();
  harness.serveLogin(2);
  Lines got = harness.take();
  EXPECT_TRUE(has(got, "#2 C: SYN 5 0")) << "lists synced again";
  EXPECT_TRUE(has(got, "#2 C: CHG 6 BSY"));
  // bob is still online: not shown again; carol and dave are not seen
  // within the window, and only carol's name was kept.
  harness.server(2, lists + "CHG 6 BSY\r\nILN 6 NLN bob@x.com Bob\r\n");
  EXPECT_EQ(harness.take(), Lines{});
  harness.advance(Messenger::kResyncWindow);
  EXPECT_EQ(harness.take(), (Lines{"status carol@x.com Carol 3", "status dave@x.com  3"}));
  harness.server(2, "NLN NLN carol@x.com Carol\r\n");
  EXPECT_EQ(harness.take(), Lines{"status carol@x.com Carol 5"});
}

TEST(Deadlines, ASilentOrDeadServerIsLeftAndLoggedInAgain) {
  struct Case {
    std::string name;
    std::string script;           // what the server says before going silent
    std::chrono::seconds before;  // time that passes first, with nothing due
    std::chrono::seconds deadline;
  };
  const Case cases[] = {
      {"silent after connect", "", 0s, Messenger::kLoginStepTimeout},
      {"silent after VER", "VER 1 MSNP7\r\n", 0s, Messenger::kLoginStepTimeout},
      {"silent after USR I", "VER 1 MSNP7\r\nINF 2 MD5\r\n", 0s, Messenger::kLoginStepTimeout},
      {"no answer to PNG",
       "VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 1\r\nUSR 4 OK autobot@example.net A 1\r\nSYN 5 1\r\n",
       Messenger::kPingInterval, Messenger::kPingAnswerTimeout},
  };
  for (const auto& c : cases) {
    MessengerHarness harness;
    harness.startLogin();
    harness.connected(1);
    harness.server(1, c.script);
    harness.advance(c.before);
    harness.take();
    harness.advance(c.deadline - 1s);
    EXPECT_TRUE(harness.messenger.loggingIn() || harness.messenger.online()) << c.name;
    harness.advance(1s);
    Lines got = harness.take();
    ASSERT_GE(got.size(), 3u) << c.name;
    EXPECT_EQ(Lines(got.end() - 3, got.end()), (Lines{"close #1", "failure 2 0", "session 3"})) << c.name;
    EXPECT_TRUE(harness.messenger.retrying()) << c.name;
  }

  // Any line after the PNG shows the link alive.
  MessengerHarness alive;
  alive.loginDirectly();
  for (int i = 0; i < 5; ++i) {
    alive.advance(Messenger::kPingInterval);
    EXPECT_EQ(alive.take(), Lines{"#1 C: PNG"});
    alive.server(1, i % 2 ? "QNG 50\r\n" : "BLP 0 AL\r\n");
  }
  alive.advance(Messenger::kPingAnswerTimeout);
  EXPECT_TRUE(alive.messenger.online());
}

TEST(Deadlines, SwitchboardsThatNeverWorkAreLeftAndTheReplyTriedAgain) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.messenger.sendMessage("bob@x.com", "hello");
  EXPECT_EQ(harness.take(), Lines{"#1 C: XFR 7 SB"});
  // No answer to the XFR: asked again.
  harness.advance(Messenger::kSwitchboardTimeout);
  EXPECT_EQ(harness.take(), Lines{"#1 C: XFR 8 SB"});
  // Granted, but bob never joins: left, and asked again.
  harness.server(1, "XFR 8 SB 192.0.2.30:1863 CKI c\r\n");
  harness.connected(2);
  harness.server(2, "USR 1 OK autobot@example.net A\r\nCAL 2 RINGING 1\r\n");
  harness.take();
  harness.advance(Messenger::kSwitchboardTimeout);
  EXPECT_EQ(harness.take(), (Lines{"#1 C: PNG", "#2 C: OUT", "close #2", "#1 C: XFR 9 SB"}));
  harness.server(1, "QNG 50\r\n");
  // Two tries failed already: this third one was its last chance.
  harness.advance(Messenger::kSwitchboardTimeout);
  EXPECT_EQ(harness.take(), Lines{});
  EXPECT_TRUE(logged(harness, "reply to bob@x.com not delivered"));
  EXPECT_EQ(harness.messenger.waitingPieces(), 0u);
}

TEST(Delivery, RepliesAskedForWhileOfflineGoOutInOrderOnceOnline) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.disconnected(1);
  harness.messenger.sendMessage("bob@x.com", "one");
  harness.messenger.sendMessage("carol@x.com", "for carol");
  harness.messenger.addUser("dave@x.com");
  harness.messenger.sendMessage("bob@x.com", "two");
  harness.take();
  harness.advanceToWake();
  harness.serveLogin(2);
  Lines got = harness.take();
  EXPECT_EQ(countStarting(got, "#2 C: ADD"), 2u);
  EXPECT_TRUE(has(got, "#2 C: XFR 9 SB"));
  EXPECT_TRUE(has(got, "#2 C: XFR 10 SB"));
  openSwitchboard(harness, 2, 9, 3, "bob@x.com");
  EXPECT_EQ(harness.take(), (Lines{"open #3 192.0.2.30:1863", "#3 C: USR 1 autobot@example.net c3",
                                   "#3 C: CAL 2 bob@x.com", sentText(3, 3, "one"), sentText(3, 4, "two")}));
}

TEST(Delivery, AReplyNotAcknowledgedWhenItsSwitchboardEndsGoesOutAgain) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.answerAlice();
  harness.messenger.sendMessage("alice@example.org", "first");
  harness.messenger.sendMessage("alice@example.org", "second");
  harness.server(2, "ACK 2\r\nBYE alice@example.org\r\n");  // "second" never acknowledged
  EXPECT_EQ(harness.take(), (Lines{sentText(2, 2, "first"), sentText(2, 3, "second"), "#2 C: OUT", "close #2",
                                   "#1 C: XFR 7 SB"}));
  openSwitchboard(harness, 1, 7, 3, "alice@example.org");
  Lines got = harness.take();
  EXPECT_EQ(got.back(), sentText(3, 3, "second"));

  // NAKed until it has had its tries: given up, with its recipient logged.
  harness.server(3, "NAK 3\r\n");
  EXPECT_EQ(harness.take(), Lines{sentText(3, 4, "second")});
  harness.server(3, "NAK 4\r\n");
  EXPECT_EQ(harness.take(), Lines{});
  EXPECT_TRUE(logged(harness, "reply to alice@example.org not delivered (not accepted by the switchboard"));

  // An ACK that never comes: the switchboard is deemed dead and left.
  harness.messenger.sendMessage("alice@example.org", "third");
  harness.take();
  harness.advance(Messenger::kAckTimeout);
  got = harness.take();
  EXPECT_TRUE(has(got, "#3 C: OUT")) << ::testing::PrintToString(got);
  EXPECT_EQ(got.back(), "#1 C: XFR 8 SB");
}

TEST(Delivery, RepliesLeftUnacknowledgedGoOutAgainInTheirOrder) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.answerAlice();
  for (const char* text : {"one", "two", "three", "four"})
    harness.messenger.sendMessage("alice@example.org", text);
  // The first and the third are acknowledged, out of turn, before the switchboard ends.
  harness.server(2, "ACK 4\r\nACK 2\r\nBYE alice@example.org\r\n");
  harness.take();
  openSwitchboard(harness, 1, 7, 3, "alice@example.org");
  const Lines got = harness.take();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(Lines(got.end() - 2, got.end()), (Lines{sentText(3, 3, "two"), sentText(3, 4, "four")}));
}

TEST(Bounds, WaitingRepliesAreBoundedByCountAndAge) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.disconnected(1);
  for (std::size_t i = 0; i <= Messenger::kMaxPieces; ++i) harness.messenger.sendMessage("bob@x.com", "x");
  EXPECT_EQ(harness.messenger.waitingPieces(), Messenger::kMaxPieces);
  EXPECT_TRUE(logged(harness, "reply to bob@x.com not delivered (too many replies waiting)"));
  // The server stays away longer than a reply may wait.
  harness.advance(Messenger::kMaxPieceAge);
  EXPECT_EQ(harness.messenger.waitingPieces(), 0u);
  EXPECT_TRUE(logged(harness, "reply to bob@x.com not delivered (waited too long)"));
}

TEST(Bounds, FloodsOfStrangersOrParticipantsDoNotGrowTables) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.server(1, "LST 5 FL 1 1 1 friend@x.com Friend\r\n");
  std::string flood;
  for (int i = 0; i < 20000; ++i) flood += "NLN NLN u" + std::to_string(i) + "@x.com Someone\r\n";
  harness.server(1, flood);
  harness.take();
  EXPECT_LE(harness.messenger.namesKept(), 1 + NotificationSession::kMaxCachedNames);
  harness.server(1, "FLN friend@x.com\r\n");  // list members keep their names
  EXPECT_EQ(harness.take(), Lines{"status friend@x.com Friend 3"});
  // Strangers' names are not kept, yet the same presence is not shown twice.
  harness.server(1, "NLN NLN u5@x.com Someone\r\nNLN NLN u5@x.com Someone%20else\r\n");
  EXPECT_EQ(harness.take(), Lines{"status u5@x.com Someone else 5"});

  harness.server(1, "RNG 1 192.0.2.20:1863 CKI c alice@example.org Alice\r\n");
  harness.connected(2);
  std::string joins = "ANS 1 OK\r\n";
  for (int i = 0; i < 1000; ++i) joins += "JOI p" + std::to_string(i) + "@x.com P\r\n";
  harness.server(2, joins);
  harness.messenger.sendMessage("p999@x.com", "not there");  // past the bound: needs its own
  EXPECT_EQ(harness.take().back(), "#1 C: XFR 7 SB");
}

}  // namespace
}  // namespace msnp::testing

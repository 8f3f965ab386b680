// Switchboards through the pure Messenger: invitations, our own sessions,
// routing of replies, queueing until JOI and long texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "MessengerHarness.h"
#include "Mime.h"

namespace msnp::testing {
namespace {

using Lines = std::vector<std::string>;

std::string sent(ConnectionId id, std::uint32_t trId, std::string_view body) {
  const std::string payload = buildTextMessage(body);
  // Appended, not "literal" + std::string&&, which GCC 12 mistakes for an
  // overlapping copy (-Wrestrict) when optimising.
  std::string line = "#";
  line += std::to_string(id);
  line += " C: MSG ";
  line += std::to_string(trId);
  line += " A ";
  line += std::to_string(payload.size());
  line += " [";
  line += payload;
  line += "]";
  return line;
}

// Online, then invited by alice to switchboard #2, answered, alice present.
void answerAlice(MessengerHarness& harness) {
  harness.loginDirectly();
  harness.server(1, "RNG 11752013 192.0.2.20:1863 CKI 849102291.520491113 alice@example.org Alice\r\n");
  EXPECT_EQ(harness.take(), Lines{"open #2 192.0.2.20:1863"});
  harness.connected(2);
  EXPECT_EQ(harness.take(), Lines{"#2 C: ANS 1 autobot@example.net 849102291.520491113 11752013"});
}

TEST(Switchboard, AnsweredInvitationDeliversTextsOnly) {
  MessengerHarness harness;
  answerAlice(harness);
  const std::string typing =
      "MSG alice@example.org Alice 78\r\nMIME-Version: 1.0\r\nContent-Type: text/x-msmsgscontrol\r\n"
      "TypingUser: alice@example.org\r\n\r\n\r\n";
  // The message may share a read with ANS OK; a JOI naming ourselves first.
  const std::string script =
      "JOI autobot@example.net Auto\r\nIRO 1 1 1 alice@example.org Alice\r\nANS 1 OK\r\n" + typing +
      incomingText("alice@example.org", "now") + incomingText("alice@example.org", "caf\xE9", "text/plain") +
      incomingText("alice@example.org", "x", "text/x-msmsgsinvite; charset=UTF-8") +
      incomingText("alice@example.org", "semi", "text/plain;charset=utf-8") +
      incomingText(std::string(130, 'a'), "dropped");
  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
    MessengerHarness cut;
    answerAlice(cut);
    cut.server(2, script, chunk);
    EXPECT_EQ(cut.take(), (Lines{"message alice@example.org now", "message alice@example.org caf\xC3\xA9",
                                 "message alice@example.org semi"}))
        << "chunk " << chunk;
  }
}

std::string ring(std::size_t i) {
  return "RNG " + std::to_string(i) + " 192.0.2.20:1863 CKI c" + std::to_string(i) + " u" +
         std::to_string(i) + "@example.org U\r\n";
}

// At the cap, a new invitation takes the place of the switchboard quiet the
// longest among those with nothing on its way; only when every one has a
// reply on its way is it declined, and room is made again once one has not.
TEST(Switchboard, AtTheCapTheIdlestSwitchboardMakesRoom) {
  MessengerHarness harness;
  harness.loginDirectly();
  const std::size_t cap = Messenger::kMaxSwitchboards;
  std::string invitations;
  for (std::size_t i = 0; i < cap; ++i) invitations += ring(i);
  harness.server(1, invitations);
  harness.take();
  // Switchboard #(i + 2) has u(i) in it; each has heard something since,
  // the later ones later, so #2 is the idlest, then #3.
  for (std::size_t i = 0; i < cap; ++i) {
    harness.connected(static_cast<ConnectionId>(i + 2));
    harness.server(static_cast<ConnectionId>(i + 2),
                   "IRO 1 1 1 u" + std::to_string(i) + "@example.org U\r\nANS 1 OK\r\n");
    harness.advance(std::chrono::milliseconds(1));
  }
  harness.take();
  // u0 is waiting for an acknowledgement on #2: #3 is the one to go.
  harness.messenger.sendMessage("u0@example.org", "held");
  harness.take();
  harness.server(1, ring(cap));
  const auto next = static_cast<ConnectionId>(cap + 2);
  EXPECT_EQ(harness.take(),
            (Lines{"#3 C: OUT", "close #3", "open #" + std::to_string(next) + " 192.0.2.20:1863"}));
  EXPECT_EQ(harness.messenger.switchboardCount(), cap);

  // The next idlest goes next; #2, busy, stays.
  harness.server(1, ring(cap + 1));
  EXPECT_EQ(harness.take(),
            (Lines{"#4 C: OUT", "close #4", "open #" + std::to_string(next + 1) + " 192.0.2.20:1863"}));
  EXPECT_EQ(harness.messenger.switchboardCount(), cap);

  // Every one busy: declined.
  for (std::size_t i = cap; i <= cap + 1; ++i) {
    const auto id = static_cast<ConnectionId>(next + i - cap);
    harness.connected(id);
    harness.server(id, "IRO 1 1 1 u" + std::to_string(i) + "@example.org U\r\nANS 1 OK\r\n");
  }
  for (std::size_t i = 3; i <= cap + 1; ++i)
    harness.messenger.sendMessage("u" + std::to_string(i) + "@example.org", "busy");
  Lines sentBusy = harness.take();
  EXPECT_EQ(std::count_if(sentBusy.begin(), sentBusy.end(),
                          [](const std::string& l) { return l.find(" C: MSG ") != std::string::npos; }),
            static_cast<long>(cap - 1));
  harness.server(1, ring(cap + 2));
  EXPECT_EQ(harness.take(), Lines{});
  EXPECT_NE(harness.logs.back().find("declined a switchboard invitation"), std::string::npos)
      << harness.logs.back();
  harness.server(2, "ACK 2\r\n");  // #2 has nothing on its way again
  harness.server(1, ring(cap + 3));
  EXPECT_EQ(harness.take(),
            (Lines{"#2 C: OUT", "close #2", "open #" + std::to_string(next + 2) + " 192.0.2.20:1863"}));
}

// A switchboard quiet for the idle time is left; each line read there starts
// the quiet again.
TEST(Switchboard, QuietSwitchboardsAreLeft) {
  MessengerHarness harness;
  answerAlice(harness);
  harness.server(
      2, "IRO 1 1 1 alice@example.org Alice\r\nANS 1 OK\r\n" + incomingText("alice@example.org", "hi"));
  harness.take();
  harness.advance(Messenger::kSwitchboardIdle - std::chrono::seconds(1));
  harness.server(1, "QNG 50\r\n");
  harness.take();
  harness.server(2, incomingText("alice@example.org", "still here"));  // the quiet starts again
  harness.take();
  harness.advance(Messenger::kSwitchboardIdle - std::chrono::seconds(1));
  EXPECT_EQ(harness.messenger.switchboardCount(), 1u);
  harness.advance(std::chrono::seconds(1));
  Lines left;
  for (const std::string& line : harness.take())
    if (line.starts_with("#2 ") || line.starts_with("close #2")) left.push_back(line);
  EXPECT_EQ(left, (Lines{"#2 C: OUT", "close #2"}));
  EXPECT_EQ(harness.messenger.switchboardCount(), 0u);
  // The next reply opens a fresh one.
  harness.messenger.sendMessage("alice@example.org", "back");
  Lines asked;
  for (const std::string& line : harness.take())
    if (line.find("XFR") != std::string::npos) asked.push_back(line);
  EXPECT_EQ(asked.size(), 1u);
}

TEST(Switchboard, RepliesGoWhereTheContactLastWrote) {
  MessengerHarness harness;
  answerAlice(harness);
  harness.server(
      2, "IRO 1 1 1 alice@example.org Alice\r\nANS 1 OK\r\n" + incomingText("alice@example.org", "now"));
  harness.take();
  EXPECT_TRUE(harness.messenger.sendMessage("alice@example.org", "09:05"));
  EXPECT_EQ(harness.take(), Lines{sent(2, 2, "09:05")});

  // A second switchboard with alice: replies follow her latest message.
  harness.server(1, "RNG 99 192.0.2.21:1863 CKI c2 alice@example.org Alice\r\n");
  harness.connected(3);
  harness.server(
      3, "IRO 1 1 1 alice@example.org Alice\r\nANS 1 OK\r\n" + incomingText("alice@example.org", "again"));
  harness.take();
  harness.messenger.sendMessage("alice@example.org", "second");
  EXPECT_EQ(harness.take(), Lines{sent(3, 2, "second")});
  harness.server(3, "ACK 2\r\n");

  // Her leaving the only party on #3: OUT, close; replies fall back to #2.
  harness.server(3, "BYE alice@example.org 1\r\n");
  EXPECT_EQ(harness.take(), (Lines{"#3 C: OUT", "close #3"}));
  harness.messenger.sendMessage("alice@example.org", "third");
  EXPECT_EQ(harness.take(), Lines{sent(2, 3, "third")});
  harness.server(2, "ACK 2\r\nACK 3\r\nBYE alice@example.org\r\n");
  EXPECT_EQ(harness.take(), (Lines{"#2 C: OUT", "close #2"}));
  EXPECT_EQ(harness.messenger.switchboardCount(), 0u);
}

TEST(Switchboard, OwnSessionQueuesUntilJoin) {
  MessengerHarness harness;
  harness.loginDirectly();
  EXPECT_TRUE(harness.messenger.sendMessage("bob@x.com", "one"));
  EXPECT_TRUE(harness.messenger.sendMessage("bob@x.com", "two"));  // same pending request
  EXPECT_EQ(harness.take(), Lines{"#1 C: XFR 7 SB"});
  harness.server(1, "XFR 7 SB 192.0.2.30:1863 CKI 17262740.1050826919 extra\r\n");
  EXPECT_EQ(harness.take(), Lines{"open #2 192.0.2.30:1863"});
  harness.connected(2);
  EXPECT_EQ(harness.take(), Lines{"#2 C: USR 1 autobot@example.net 17262740.1050826919"});
  harness.server(2, "USR 1 OK autobot@example.net Auto%20Bot\r\n");
  EXPECT_EQ(harness.take(), Lines{"#2 C: CAL 2 bob@x.com"});
  harness.messenger.sendMessage("bob@x.com", "three");  // still waiting for bob
  harness.server(2, "CAL 2 RINGING 11752099\r\n");
  EXPECT_EQ(harness.take(), Lines{});
  harness.server(2, "JOI bob@x.com Bob\r\n");
  EXPECT_EQ(harness.take(), (Lines{sent(2, 3, "one"), sent(2, 4, "two"), sent(2, 5, "three")}));
  harness.messenger.sendMessage("bob@x.com", "four");
  EXPECT_EQ(harness.take(), Lines{sent(2, 6, "four")});
}

// Replies leave each switchboard at the pace: a burst, then one per
// interval, in order and all of them, however fast the questions come.
TEST(Switchboard, AFloodOfQuestionsIsAnsweredInOrderAtThePace) {
  MessengerHarness harness;
  answerAlice(harness);
  harness.server(2, "IRO 1 1 1 alice@example.org Alice\r\nANS 1 OK\r\n");
  harness.take();
  const TimePoint start = harness.now;
  using Sent = std::pair<long long, std::string>;  // ms after start, body
  std::vector<Sent> sentAt;
  // Records what went out, answers each MSG with ACK and each PNG with
  // QNG, until nothing more goes out at this time.
  auto drain = [&] {
    for (bool more = true; more;) {
      more = false;
      std::string answers;
      for (const std::string& line : harness.take()) {
        if (line == "#1 C: PNG") harness.server(1, "QNG 50\r\n");
        if (!line.starts_with("#2 C: MSG ")) continue;
        const std::string trId = line.substr(10, line.find(' ', 10) - 10);
        const std::size_t body = line.rfind("\r\n\r\n") + 4;
        sentAt.emplace_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(harness.now - start).count(),
            line.substr(body, line.size() - 1 - body));
        answers += "ACK " + trId + "\r\n";
        more = true;
      }
      if (!answers.empty()) harness.server(2, answers);
    }
  };
  auto answerAll = [&](const std::string& questions, std::size_t expected) {
    harness.server(2, questions);
    for (const std::string& line : harness.take()) {
      const std::string shown = "message alice@example.org q";
      if (line.starts_with(shown))
        harness.messenger.sendMessage("alice@example.org", "a" + line.substr(shown.size()));
    }
    drain();
    for (int wakes = 0; sentAt.size() < expected && wakes < 1000 && harness.advanceToWake(); ++wakes) drain();
  };

  std::string questions;
  for (int i = 0; i < 100; ++i) questions += incomingText("alice@example.org", "q" + std::to_string(i));
  answerAll(questions, 100);
  std::vector<Sent> expected;
  const long long interval = SwitchboardSession::kPaceInterval.count();
  const auto burst = static_cast<long long>(SwitchboardSession::kPaceBurst);
  for (long long i = 0; i < 100; ++i)
    expected.emplace_back(i < burst ? 0 : (i - burst + 1) * interval, "a" + std::to_string(i));
  EXPECT_EQ(sentAt, expected);

  // A quiet spell earns one burst again, not more.
  harness.advance(std::chrono::seconds(60));
  sentAt.clear();
  const TimePoint quietEnd = harness.now;
  questions.clear();
  for (long long i = 0; i < burst + 2; ++i)
    questions += incomingText("alice@example.org", "q" + std::to_string(i));
  answerAll(questions, static_cast<std::size_t>(burst + 2));
  const long long offset = std::chrono::duration_cast<std::chrono::milliseconds>(quietEnd - start).count();
  expected.clear();
  for (long long i = 0; i < burst + 2; ++i)
    expected.emplace_back(offset + (i < burst ? 0 : (i - burst + 1) * interval), "a" + std::to_string(i));
  EXPECT_EQ(sentAt, expected);
  EXPECT_EQ(harness.messenger.waitingPieces(), 0u);
  for (const std::string& log : harness.logs) EXPECT_EQ(log.find("not delivered"), std::string::npos) << log;
}

// Unpaced (for measuring on a loopback server), a flood is answered as fast
// as the window of unacknowledged messages allows, all at the same time.
TEST(Switchboard, UnpacedSwitchboardsAreBoundOnlyByTheWindow) {
  MessengerHarness harness;
  harness.messenger.setPaced(false);
  answerAlice(harness);
  harness.server(2, "IRO 1 1 1 alice@example.org Alice\r\nANS 1 OK\r\n");
  harness.take();
  const std::size_t count = 3 * SwitchboardSession::kPaceBurst;
  for (std::size_t i = 0; i < count; ++i)
    harness.messenger.sendMessage("alice@example.org", "a" + std::to_string(i));
  harness.collect();
  std::uint32_t trId = 2;  // the switchboard's next MSG
  for (std::size_t sentSoFar = 0; sentSoFar < count;) {
    Lines lines = harness.take();
    ASSERT_EQ(lines.size(), std::min(SwitchboardSession::kMaxInFlight, count - sentSoFar))
        << "after " << sentSoFar;
    std::string acks;
    for (const std::string& line : lines) {
      EXPECT_EQ(line, sent(2, trId, "a" + std::to_string(sentSoFar++)));
      acks += "ACK " + std::to_string(trId++) + "\r\n";
    }
    harness.server(2, acks);  // the same fake time throughout: no pace holds anything back
  }
  EXPECT_EQ(harness.take(), Lines{});
}

TEST(Switchboard, RefusedCallsAndRequestsDropTheirTexts) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.messenger.sendMessage("bob@x.com", "hello");
  harness.server(1, "XFR 7 SB 192.0.2.30:1863 CKI c\r\n");
  harness.connected(2);
  harness.server(2, "USR 1 OK autobot@example.net A\r\n217 2\r\n");
  EXPECT_EQ(harness.take(),
            (Lines{"#1 C: XFR 7 SB", "open #2 192.0.2.30:1863", "#2 C: USR 1 autobot@example.net c",
                   "#2 C: CAL 2 bob@x.com", "failure 3 217", "#2 C: OUT", "close #2"}));

  harness.messenger.sendMessage("bob@x.com", "again");  // a fresh request
  harness.server(1, "913 8\r\n");
  EXPECT_EQ(harness.take(), (Lines{"#1 C: XFR 8 SB", "failure 3 913"}));
  harness.server(1, "XFR 8 SB 192.0.2.30:1863 CKI c\r\n");  // a late grant for nothing
  EXPECT_EQ(harness.take(), Lines{});
}

TEST(Switchboard, LongTextsAreSplitOnCharacterBoundaries) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.answerAlice();
  std::string text;
  for (int i = 0; i < 700; ++i) text += "\xE2\x80\x94";  // 2100 bytes of 3-byte characters
  harness.messenger.sendMessage("alice@example.org", text);
  Lines got = harness.take();
  ASSERT_EQ(got.size(), 2u);
  std::size_t perPiece = (maxTextBodyBytes() / 3) * 3;
  EXPECT_EQ(got[0], sent(2, 2, text.substr(0, perPiece)));
  EXPECT_EQ(got[1], sent(2, 3, text.substr(perPiece)));
}

TEST(Switchboard, RecipientsMustBeSafeFields) {
  MessengerHarness harness;
  harness.loginDirectly();
  for (const char* bad : {"bob@x.com\r\nOUT", "bob x", "", "bob@x.com\n"})
    EXPECT_FALSE(harness.messenger.sendMessage(bad, "hi")) << bad;
  EXPECT_FALSE(harness.messenger.sendMessage(std::string(130, 'a'), "hi"));
  EXPECT_EQ(harness.take(), Lines{});
}

TEST(Switchboard, RequestsDuringLoginWaitForOnline) {
  MessengerHarness harness;
  harness.messenger.sendMessage("bob@x.com", "too early");  // logged out: dropped
  harness.startLogin();
  harness.messenger.sendMessage("bob@x.com", "queued");
  harness.messenger.addUser("carol@x.com");
  harness.connected(1);
  harness.server(1,
                 "VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 1\r\nUSR 4 OK autobot@example.net A 1\r\n"
                 "SYN 5 1\r\n");
  Lines got = harness.take();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(Lines(got.end() - 4, got.end()),
            (Lines{"session 2", "#1 C: ADD 7 FL carol@x.com carol@x.com",
                   "#1 C: ADD 8 AL carol@x.com carol@x.com", "#1 C: XFR 9 SB"}));
}

TEST(Switchboard, LogoutLeavesEverySwitchboardThenReportsOffline) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.server(1, "RNG 1 192.0.2.20:1863 CKI c alice@example.org Alice\r\n");
  harness.connected(2);
  harness.messenger.sendMessage("bob@x.com", "pending");
  harness.take();
  harness.messenger.setStatus(3, {});
  EXPECT_EQ(harness.take(), (Lines{"#2 C: OUT", "close #2", "#1 C: OUT", "close #1", "session 3"}));
  harness.server(1, "XFR 7 SB 192.0.2.30:1863 CKI c\r\n");
  harness.server(2, incomingText("alice@example.org", "late"));
  EXPECT_EQ(harness.take(), Lines{});
}

TEST(Switchboard, LosingTheServerClosesSwitchboards) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.server(1, "RNG 1 192.0.2.20:1863 CKI c alice@example.org Alice\r\n");
  harness.connected(2);
  harness.take();
  harness.disconnected(1);
  EXPECT_EQ(harness.take(), (Lines{"failure 2 0", "#2 C: OUT", "close #2", "session 3"}));
}

}  // namespace
}  // namespace msnp::testing

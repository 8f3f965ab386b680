/*
 * Runs whole conversations through the switchboard, with up to three accounts that each hold a
 * notification connection and a separate switchboard one. open() turns an XFR reply into a joined
 * switchboard connection, and ring() calls someone from it and collects the invitation from the
 * callee's notification connection. The callee then sends ANS on a connection of its own. Lines
 * are read strictly in order, so a test has to consume what one step produced before it checks the
 * next.
 */
#include <gtest/gtest.h>

#include <regex>

#include "InProcessServer.h"
#include "RawClient.h"

namespace msntest {
namespace {

using Lines = std::vector<std::string>;

const std::string kAliceLine = "alice@example.com " + std::string(kAliceName);
const std::string kBobLine = "bob@example.com " + std::string(kBobName);
// The body holds multi-byte characters and a line break, so a relay that read it by lines, or
// counted characters instead of bytes, would show up.
const std::string kText =
    "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n\xE5\x90\x8D\xE5\xAD\x97\r\nline "
    "two";

// The regex groups of `line`, or an empty vector (and a failure).
std::vector<std::string> parts(const std::vector<std::string>& lines, const std::string& pattern) {
  std::smatch match;
  // The size is tested first, because lines[0] does not exist when nothing arrived.
  if (lines.size() != 1 || !std::regex_match(lines[0], match, std::regex(pattern))) {
    ADD_FAILURE() << "expected one line /" << pattern << "/, got " << ::testing::PrintToString(lines);
    return {};
  }
  // The match only points into lines[0], so the groups are copied into strings before the caller's
  // temporary goes away. Index 0 is the whole line and the groups start at 1.
  return {match.begin(), match.end()};
}

// All three online; each test drives its own switchboards.
class Switchboard : public ::testing::Test {
 protected:
  void SetUp() override {
    alice = logIn(server.dispatch(), kAlice);
    bob = logIn(server.dispatch(), kBob);
    carol = logIn(server.dispatch(), kCarol);
    ASSERT_TRUE(alice && bob && carol);
    // Going online is required: before a first CHG the server refuses XFR SB with 913, and such an
    // account cannot be called.
    for (RawClient* ns : {alice.get(), bob.get(), carol.get()}) syncAndGoOnline(*ns);
  }

  // XFR SB on `ns`, then USR on the new switchboard connection.
  std::unique_ptr<RawClient> open(RawClient& ns, const std::string& handle) {
    ns.sendLine("XFR 50 SB");
    auto xfr = parts(ns.take(1), "XFR 50 SB 127\\.0\\.0\\.1:(\\d+) CKI (\\S+)");
    if (xfr.empty()) return nullptr;
    // The port in the reply is checked here, which lets the next line connect with the known one.
    EXPECT_EQ(std::stoi(xfr[1]), server.ports().switchboard);
    auto sb = std::make_unique<RawClient>(server.ports().switchboard);
    sb->sendLine("USR 1 " + handle + " " + xfr[2]);
    EXPECT_EQ(sb->take(1)[0].substr(0, 9), "USR 1 OK ");
    return sb;
  }

  // CAL from `caller`; the callee's NS gets RNG; returns {session id, cookie}.
  std::vector<std::string> ring(RawClient& caller, RawClient& calleeNs, const std::string& callee,
                                const std::string& callerLine) {
    caller.sendLine("CAL 2 " + callee);
    auto ringing = parts(caller.take(1), "CAL 2 RINGING (\\S+)");
    auto rng = parts(calleeNs.take(1), "RNG (\\S+) 127\\.0\\.0\\.1:\\d+ CKI (\\S+) " + callerLine);
    if (ringing.empty() || rng.empty()) return {};
    // Caller and callee must be told the same session id, since the callee uses it to find the
    // conversation.
    EXPECT_EQ(rng[1], ringing[1]);
    // ANS wants these the other way round, cookie first, so callers pass [1] before [0].
    return {rng[1], rng[2]};
  }

  // Declared before the clients so that it is destroyed after them: their sockets close while the
  // server is still running.
  InProcessServer server;
  std::unique_ptr<RawClient> alice, bob, carol;
};

TEST_F(Switchboard, TwoPartiesChatWithAcknowledgementsUntilOneLeaves) {
  auto aliceSb = open(*alice, "alice@example.com");
  ASSERT_TRUE(aliceSb);
  auto invitation = ring(*aliceSb, *bob, "bob@example.com", kAliceLine);
  ASSERT_EQ(invitation.size(), 2u);
  RawClient bobSb(server.ports().switchboard);
  bobSb.sendLine("ANS 1 bob@example.com " + invitation[1] + " " + invitation[0]);
  // The two numbers after the transaction number are the position in the roster and its size. The
  // answering party is not in its own roster, so bob sees 1 of 1.
  EXPECT_EQ(bobSb.take(2), (Lines{"IRO 1 1 1 " + kAliceLine, "ANS 1 OK"}));
  EXPECT_EQ(aliceSb->take(1), Lines{"JOI " + kBobLine});

  // Relayed byte for byte, never echoed; A is acknowledged, N and U are not.
  aliceSb->sendMessage("3", "A", kText);
  aliceSb->sendMessage("4", "U", "x");
  bobSb.sendMessage("2", "N", kText);
  EXPECT_EQ(bobSb.take(2), (Lines{"MSG " + kAliceLine + " [" + kText + "]", "MSG " + kAliceLine + " [x]"}));
  EXPECT_EQ(aliceSb->drainUntilPong(), (Lines{"ACK 3", "MSG " + kBobLine + " [" + kText + "]"}));
  // A drain that finds nothing proves bob got no ACK for N and no copy of his own message.
  EXPECT_EQ(bobSb.drainUntilPong(), Lines{});

  // A message over the size limit goes nowhere.
  aliceSb->sendMessage("5", "A", std::string(1665, 'x'));
  EXPECT_EQ(aliceSb->drainUntilPong(), Lines{"NAK 5"});
  EXPECT_EQ(bobSb.drainUntilPong(), Lines{});

  bobSb.sendLine("OUT");
  EXPECT_TRUE(bobSb.waitClosed());
  EXPECT_EQ(aliceSb->take(1), Lines{"BYE bob@example.com"});
  // Alone: nobody to deliver to.
  aliceSb->sendMessage("6", "A", kText);
  aliceSb->sendMessage("7", "N", kText);
  aliceSb->sendMessage("8", "U", kText);
  // N reports only failure, so it gets a NAK here although its delivery earlier was silent. U
  // stays silent in both cases, and message 8 has no reply.
  EXPECT_EQ(aliceSb->drainUntilPong(), (Lines{"NAK 6", "NAK 7"}));
}

TEST_F(Switchboard, AThirdPartyGetsTheRosterAndEveryoneElseGetsItsJoin) {
  auto aliceSb = open(*alice, "alice@example.com");
  ASSERT_TRUE(aliceSb);
  auto toBob = ring(*aliceSb, *bob, "bob@example.com", kAliceLine);
  ASSERT_EQ(toBob.size(), 2u);
  RawClient bobSb(server.ports().switchboard);
  bobSb.sendLine("ANS 1 bob@example.com " + toBob[1] + " " + toBob[0]);
  // These replies are checked in the two-party test; here they are only read so that the later
  // take() calls start at the new lines.
  bobSb.take(2);
  aliceSb->take(1);

  auto toCarol = ring(bobSb, *carol, "carol@example.com", kBobLine);  // anyone in the session may invite
  ASSERT_EQ(toCarol.size(), 2u);
  RawClient carolSb(server.ports().switchboard);
  carolSb.sendLine("ANS 7 carol@example.com " + toCarol[1] + " " + toCarol[0]);
  // The roster lists those already in, in the order they joined, and its lines carry carol's own
  // transaction number 7.
  EXPECT_EQ(carolSb.take(3), (Lines{"IRO 7 1 2 " + kAliceLine, "IRO 7 2 2 " + kBobLine, "ANS 7 OK"}));
  EXPECT_EQ(aliceSb->take(1), Lines{"JOI carol@example.com Carol"});
  EXPECT_EQ(bobSb.take(1), Lines{"JOI carol@example.com Carol"});

  carolSb.sendMessage("8", "A", "hi");
  EXPECT_EQ(aliceSb->take(1), Lines{"MSG carol@example.com Carol [hi]"});
  EXPECT_EQ(bobSb.take(1), Lines{"MSG carol@example.com Carol [hi]"});
  EXPECT_EQ(carolSb.take(1), Lines{"ACK 8"});

  // Destroying the client closes its socket without an OUT, and both remaining parties must still
  // be told.
  aliceSb.reset();  // a closed socket leaves like OUT
  EXPECT_EQ(bobSb.take(1), Lines{"BYE alice@example.com"});
  EXPECT_EQ(carolSb.take(1), Lines{"BYE alice@example.com"});
}

TEST_F(Switchboard, CallsToWhoCannotBeReachedAreRefused) {
  auto aliceSb = open(*alice, "alice@example.com");
  ASSERT_TRUE(aliceSb);
  // Bob is rung but never answers, so his invitation is still pending when CAL 10 tries him again.
  auto toBob = ring(*aliceSb, *bob, "bob@example.com", kAliceLine);
  ASSERT_EQ(toBob.size(), 2u);
  carol->sendLine("ADD 9 BL alice@example.com Alice");
  // Waiting for the reply makes sure the block is stored before the second log-in replaces this
  // session. The list belongs to the account, so the block outlives the session.
  carol->waitFor("ADD");
  auto carolAgain =
      logIn(server.dispatch(), kCarol);  // carol again: her first session is replaced and offline
  ASSERT_TRUE(carolAgain);
  struct Case {
    const char* call;
    const char* reply;
  };
  // Different causes share 217: an unknown account and one that is not online look the same to the
  // caller.
  for (const Case& c : {Case{"CAL 10 bob@example.com", "215 10"},       // already invited
                        Case{"CAL 11 alice@example.com", "215 11"},     // already in
                        Case{"CAL 12 nobody", "208 12"},                // not an address
                        Case{"CAL 13 nobody@example.com", "217 13"},    // no such account
                        Case{"CAL 14 carol@example.com", "217 14"}}) {  // logged in, not yet online
    aliceSb->sendLine(c.call);
    EXPECT_EQ(aliceSb->take(1), Lines{c.reply});
  }
  // Once carol is online the block is the only reason left to refuse, so CAL 15 tests it on its
  // own.
  syncAndGoOnline(*carolAgain);
  aliceSb->sendLine("CAL 15 carol@example.com");  // online, but blocking alice
  EXPECT_EQ(aliceSb->take(1), Lines{"217 15"});
  // The refused calls leave no trace on carol's side, not even a ring.
  EXPECT_EQ(carolAgain->drainUntilPong(), Lines{});
}

TEST_F(Switchboard, OnlyTheRightCookieLetsAConnectionIn) {
  alice->sendLine("XFR 50 SB");
  auto xfr = parts(alice->take(1), "XFR 50 SB \\S+ CKI (\\S+)");
  ASSERT_FALSE(xfr.empty());
  struct Case {
    std::string first;
    Lines replies;
  };
  // The cookie is tied to its account and to its purpose: the one from XFR fits USR for alice, but
  // neither USR for bob nor ANS.
  const Case cases[] = {
      {"USR 1 bob@example.com " + xfr[1], {"911 1"}},  // alice's cookie
      {"USR 1 alice@example.com 1.2", {"911 1"}},
      {"ANS 1 alice@example.com " + xfr[1] + " 12345", {"911 1"}},
      {"CAL 1 bob@example.com", {}},  // nothing before USR or ANS
  };
  for (const Case& c : cases) {
    RawClient sb(server.ports().switchboard);
    sb.sendLine(c.first);
    // The last case expects no reply, so this takes zero lines and the close below is its real
    // check.
    EXPECT_EQ(sb.take(c.replies.size()), c.replies) << c.first;
    EXPECT_TRUE(sb.waitClosed()) << c.first;
  }
  // The same cookie still works here, which shows that the failed tries above did not use it up.
  RawClient right(server.ports().switchboard);
  right.sendLine("USR 1 alice@example.com " + xfr[1]);
  EXPECT_EQ(right.take(1), Lines{"USR 1 OK " + kAliceLine});
  // The first connection is still open, so the refusal comes from the cookie being spent, not from
  // the session having ended.
  RawClient again(server.ports().switchboard);  // a cookie is good once
  again.sendLine("USR 1 alice@example.com " + xfr[1]);
  EXPECT_EQ(again.take(1), Lines{"911 1"});

  right.sendRaw("MSG 2 a 2\r\nhi");  // the acknowledgement mode is upper case or nothing
  EXPECT_TRUE(right.waitClosed());
}

}  // namespace
}  // namespace msntest

#include <gtest/gtest.h>

#include "Digest.h"
#include "InProcessServer.h"
#include "RawClient.h"

namespace msntest {
namespace {

using Lines = std::vector<std::string>;

TEST(Login, RedirectAndLogInRepliesHaveTheVersionsFieldShape) {
  InProcessServer server;
  const std::string ns = "127.0.0.1:" + std::to_string(server.ports().notification);
  const std::string ds = "127.0.0.1:" + std::to_string(server.ports().dispatch);
  struct Case {
    int version;
    std::string redirect;  // XFR NS fields after the address
    std::string verified;  // USR OK fields after the name
  };
  // Fields accumulate with the version: MSNP2 gets the bare address, MSNP3 adds " 0", MSNP6 adds "
  // 1" to the USR OK, and MSNP7 also appends the dispatch address to the redirect.
  for (const Case& c : {Case{2, "", ""}, Case{3, " 0", ""}, Case{5, " 0", ""}, Case{6, " 0", " 1"},
                        Case{7, " 0 " + ds, " 1"}}) {
    SCOPED_TRACE("MSNP" + std::to_string(c.version));
    const std::string version = "MSNP" + std::to_string(c.version);
    RawClient dispatch(server.dispatch());
    // Offered in any order, with versions the server does not speak: it picks the highest common one.
    dispatch.sendLine("VER 1 MSNP8 " + version + " MSNP2 CVR0");
    dispatch.sendLine("INF 2");
    dispatch.sendLine("USR 3 MD5 I alice@example.com");
    EXPECT_EQ(dispatch.take(3), (Lines{"VER 1 " + version, "INF 2 MD5", "XFR 3 NS " + ns + c.redirect}));
    // The dispatch server hangs up after the redirect, so log-in has to continue on a new
    // connection that negotiates its version again.
    EXPECT_TRUE(dispatch.waitClosed());

    RawClient client(server.ports().notification);
    client.sendLine("VER 1 " + version);
    client.sendLine("USR 2 MD5 I alice@example.com");  // INF is optional
    ASSERT_EQ(client.take(1), Lines{"VER 1 " + version});
    // The challenge text is read with next() rather than compared as a line, because its value is
    // not known in advance. Field 0 is the transaction number, so the text itself is field 3.
    auto challenge = client.next();
    ASSERT_TRUE(challenge);
    ASSERT_EQ(
        challenge->name + " " + std::string(challenge->field(1)) + " " + std::string(challenge->field(2)),
        "USR MD5 S");
    client.sendLine("USR 3 MD5 S " + msnp::loginDigest(challenge->field(3), "alice-pw"));
    EXPECT_EQ(client.take(1), Lines{"USR 3 OK alice@example.com " + std::string(kAliceName) + c.verified});
  }
}

TEST(Login, AWrongPasswordOrUnknownAccountIsRefusedWith911) {
  InProcessServer server;
  // The unknown account is challenged like a real one and refused only after the digest, so both
  // cases give the same replies.
  for (const LogIn& wrong : {LogIn{"alice@example.com", "bob-pw"}, LogIn{"nobody@example.com", "x"}}) {
    SCOPED_TRACE(wrong.handle);
    RawClient client(server.ports().notification);
    client.sendLine("VER 1 MSNP7");
    client.sendLine("USR 2 MD5 I " + wrong.handle);
    client.take(1);
    auto challenge = client.next();
    ASSERT_TRUE(challenge);
    client.sendLine("USR 3 MD5 S " + msnp::loginDigest(challenge->field(3), wrong.password));
    EXPECT_EQ(client.take(1), Lines{"911 3"});
    EXPECT_TRUE(client.waitClosed());
  }
  // The refusals left nothing behind: the right password still works.
  EXPECT_TRUE(logIn(server.dispatch(), kAlice));
}

TEST(Login, NoCommonVersionAnswersZeroAndCloses) {
  InProcessServer server;
  for (std::uint16_t port : {server.ports().dispatch, server.ports().notification}) {
    // Versions must match as whole words: MSNP77 is not taken for MSNP7. CVR0 alone does not count
    // as a common version.
    for (const char* offer : {"VER 1 MSNP8 CVR0", "VER 1 CVR0", "VER 1 MSNP1 MSNP77"}) {
      SCOPED_TRACE(offer);
      RawClient client(port);
      client.sendLine(offer);
      EXPECT_EQ(client.take(1), Lines{"VER 1 0"});
      EXPECT_TRUE(client.waitClosed());
    }
  }
}

TEST(Login, NothingElseIsServedBeforeLogIn) {
  InProcessServer server;
  // In turn: a command before VER, USR before VER, a status change before VER, and a VER whose
  // transaction number is not a number. The connection must close in each case; whether a reply
  // comes first is not checked.
  for (const char* first : {"SYN 1 0", "USR 1 MD5 I alice@example.com", "CHG 1 NLN", "VER x MSNP7"}) {
    SCOPED_TRACE(first);
    RawClient client(server.ports().notification);
    client.sendLine(first);
    EXPECT_TRUE(client.waitClosed());
  }
  // Here VER succeeds, so the early digest gets an error reply before the connection closes.
  RawClient early(server.ports().notification);  // the digest before any challenge
  early.sendLine("VER 1 MSNP7");
  early.sendLine("USR 2 MD5 S 0123456789abcdef0123456789abcdef");
  EXPECT_EQ(early.take(2), (Lines{"VER 1 MSNP7", "911 2"}));
  EXPECT_TRUE(early.waitClosed());
}

TEST(Login, ALaterLogInEndsTheEarlierSession) {
  InProcessServer server;
  auto first = logIn(server.dispatch(), kAlice);
  ASSERT_TRUE(first);
  auto second = logIn(server.dispatch(), kAlice);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->take(1), Lines{"OUT OTH"});
  EXPECT_TRUE(first->waitClosed());
  // The newer session must see nothing of the takeover.
  EXPECT_EQ(second->drainUntilPong(), Lines{});
}

TEST(Login, MessagesOnTheNotificationConnectionDisconnect) {
  InProcessServer server;
  auto client = logIn(server.dispatch(), kAlice);
  ASSERT_TRUE(client);
  client->sendMessage("5", "A", "hello");
  EXPECT_TRUE(client->waitClosed());
}

TEST(Login, TheChallengeFromMsnp6IsCheckedAgainstTheQryAnswer) {
  InProcessServer server(/*sendChallenge=*/true);
  auto right = logIn(server.dispatch(), atVersion(kAlice, 6));
  ASSERT_TRUE(right);
  syncAndGoOnline(*right);
  auto challenge = right->waitFor("CHL");
  ASSERT_TRUE(challenge);
  // Transaction number 0 marks a line the server sent unasked.
  EXPECT_EQ(challenge->field(0), "0");
  // The answer is a payload of 32 bytes with no line end after it, so it goes out with sendRaw and
  // its length in the command.
  right->sendRaw("QRY 102 msmsgs@msnmsgr.com 32\r\n" + msnp::challengeAnswer(challenge->field(1)));
  EXPECT_EQ(right->drainUntilPong(), Lines{"QRY 102"});

  auto wrong = logIn(server.dispatch(), atVersion(kBob, 7));
  ASSERT_TRUE(wrong);
  syncAndGoOnline(*wrong);
  ASSERT_TRUE(wrong->waitFor("CHL"));
  // The length is right and only the content is wrong, so this reaches the comparison instead of
  // failing on the size.
  wrong->sendRaw("QRY 102 msmsgs@msnmsgr.com 32\r\n" + std::string(32, '0'));
  EXPECT_EQ(wrong->take(1), Lines{"540 102"});
  EXPECT_TRUE(wrong->waitClosed());

  auto older = logIn(server.dispatch(), atVersion(kCarol, 5));  // before MSNP6: never challenged
  ASSERT_TRUE(older);
  syncAndGoOnline(*older);
  EXPECT_EQ(older->drainUntilPong(), Lines{});
}

}  // namespace
}  // namespace msntest

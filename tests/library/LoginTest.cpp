// Log-in, list sync and notification-server traffic, driven by command
// scripts through the pure Messenger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessagerInterface.h"
#include "MessengerHarness.h"

namespace msnp::testing {
namespace {

using Lines = std::vector<std::string>;

// The versions go out highest first, under transaction id 1, the first of the session.
const std::string kVer = "VER 1 MSNP8 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0";

// The dispatch server's part of the documented MSNP7 example.
const std::string kDispatchScript =
    "VER 1 MSNP7\r\n"
    "INF 2 MD5\r\n"
    "XFR 3 NS 192.0.2.10:1863 0 192.0.2.1:1863\r\n";

// The notification server's part, with the sync in the shapes real servers
// use: lines after the lists, an LST with index and total swapped.
const std::string kProfile = "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgsprofile\r\n\r\n";
// Ids start at 4 because the dispatch script used up 1 to 3. The MSG length is computed from
// kProfile since the payload has no line end of its own: a wrong count would swallow the start of
// SYN or leave profile text to be read as commands.
const std::string kNotificationScript =
    "VER 4 MSNP7\r\n"
    "INF 5 MD5\r\n"
    "USR 6 MD5 S 1718300000.123456789\r\n"
    "USR 7 OK autobot@example.net Auto%20Bot 1\r\n"
    "MSG Hotmail Hotmail " +
    std::to_string(kProfile.size()) + "\r\n" + kProfile +
    "SYN 8 42\r\n"
    "LSG 8 42 1 1 0 Other%20Contacts 0\r\n"
    "LST 8 FL 42 1 1 alice@example.org Alice 0\r\n"
    "LST 8 AL 42 1 1 alice@example.org Alice\r\n"
    "LST 8 BL 42 0 0\r\n"
    "LST 8 RL 42 2 1 alice@example.org Alice\r\n"
    "GTC 8 42 A\r\n"
    "BLP 8 42 AL\r\n"
    "CHG 9 NLN 0\r\n"
    "CHL 0 29409134351025259292\r\n"
    "QRY 10\r\n"
    "NLN NLN alice@example.org Alice\r\n"
    "FLN alice@example.org\r\n";

// Lines sent and events raised, in order. The profile message, the list lines, GTC, BLP and the
// QRY reply leave no trace here, and alice being on the RL during the sync raises no notice,
// unlike an ADD pushed later.
const Lines kNotificationTranscript = {
    "#2 C: INF 5",
    "#2 C: USR 6 MD5 I autobot@example.net",
    "#2 C: USR 7 MD5 S 4cd7d944e179620f85ddf04b0b250bb0",
    "#2 C: SYN 8 0",
    "#2 C: CHG 9 NLN",  // sent as soon as the SYN reply begins
    "session 2",
    "#2 C: QRY 10 msmsgs@msnmsgr.com 32 [d0c1178c689350104350d99f8c36ed9c]",
    "status alice@example.org Alice 5",
    "status alice@example.org Alice 3",  // FLN carries no name: the last one known
};

// Walks through the transfer once step by step, then replays it with the stream cut in different
// places. A cut may fall inside a command, between CR and LF or inside the MSG payload, so the
// parser must keep the unfinished part until the next read, and the transcript must not change.
TEST(Login, ThroughTransferToOnlineHoweverTheStreamIsCut) {
  MessengerHarness harness;
  harness.startLogin();
  EXPECT_EQ(harness.take(), (Lines{"session 1", "open #1 ds.test:1863"}));
  harness.connected(1);
  EXPECT_EQ(harness.take(), Lines{"#1 C: " + kVer});
  harness.server(1, kDispatchScript);
  EXPECT_EQ(harness.take(), (Lines{"#1 C: INF 2", "#1 C: USR 3 MD5 I autobot@example.net", "close #1",
                                   "open #2 192.0.2.10:1863"}));
  harness.connected(2);
  // The id goes on from 4 on the new connection instead of starting again at 1, and the whole
  // version list is offered again.
  EXPECT_EQ(harness.take(), Lines{"#2 C: VER 4 MSNP8 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0"});

  for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    MessengerHarness cut;
    cut.startLogin();
    cut.connected(1);
    cut.server(1, kDispatchScript, chunk);
    cut.connected(2);
    // Drops the lines up to here, so the comparison below covers only the notification server's
    // part.
    cut.take();
    cut.server(2, kNotificationScript, chunk);
    EXPECT_EQ(cut.take(), kNotificationTranscript) << "chunk " << chunk;
    EXPECT_TRUE(cut.messenger.online());
  }
  // Starts at 1 and stops before the end, so neither piece is empty. The check inside is an
  // ASSERT, so a broken parser reports its first bad cut rather than one failure for nearly each
  // byte.
  for (std::size_t at = 1; at < kNotificationScript.size(); ++at) {
    MessengerHarness cut;
    cut.startLogin();
    cut.connected(1);
    cut.server(1, kDispatchScript);
    cut.connected(2);
    cut.take();
    cut.server(2, kNotificationScript.substr(0, at));
    cut.server(2, kNotificationScript.substr(at));
    ASSERT_EQ(cut.take(), kNotificationTranscript) << "cut at " << at;
  }
}

TEST(Login, TransferShapes) {
  struct Case {
    std::string transfer;
    Lines expected;
  };
  // Only the field after NS decides: later fields are ignored and a missing port becomes 1863. An
  // address of 0 keeps the connection and sends VER again with the next id, 4. An address that
  // cannot be parsed ends the log-in as a refusal with code 0.
  const Case cases[] = {
      {"XFR 3 NS 10.0.0.5:1864", {"close #1", "open #2 10.0.0.5:1864"}},  // MSNP2
      {"XFR 3 NS 10.0.0.5:1864 0", {"close #1", "open #2 10.0.0.5:1864"}},
      {"XFR 3 NS 10.0.0.5:1864 0 192.0.2.1:1863 extra", {"close #1", "open #2 10.0.0.5:1864"}},
      {"XFR 3 NS 10.0.0.5", {"close #1", "open #2 10.0.0.5:1863"}},
      {"XFR 3 NS 0", {"#1 C: VER 4 MSNP8 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0"}},  // start over here
      {"XFR 3 NS not:a:port", {"failure 1 0", "close #1", "session 3"}},
  };
  for (const auto& c : cases) {
    MessengerHarness harness;
    harness.startLogin();
    harness.connected(1);
    harness.server(1, "VER 1 MSNP7\r\nINF 2 MD5\r\n");
    harness.take();
    harness.server(1, c.transfer + "\r\n");
    EXPECT_EQ(harness.take(), c.expected) << c.transfer;
  }
}

TEST(Login, RefusalsEndTheSessionWithTheServerCode) {
  struct Case {
    std::string replies;
    int code;
  };
  // A numeric reply passes its own number on, as 911 does. Code 0 marks refusals the client works
  // out itself: no version it offered in the VER reply (MSNP9 was not offered, and CVR0 alone is
  // not enough), or an INF reply without MD5.
  const Case cases[] = {
      {"VER 1 0\r\n", 0},
      {"VER 1 CVR0\r\n", 0},
      {"VER 1 MSNP9 CVR0\r\n", 0},
      {"VER 1 MSNP7\r\nINF 2 CTP\r\n", 0},
      {"VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 1718300000.123456789\r\n911 4\r\n", 911},
      {"VER 1 MSNP7\r\nINF 2 MD5\r\n205 3\r\n", 205},
      {"600 1 extra fields\r\n", 600},
  };
  for (const auto& c : cases) {
    MessengerHarness harness;
    harness.startLogin();
    harness.connected(1);
    harness.server(1, c.replies);
    Lines got = harness.take();
    // Guards the iterator arithmetic below. Only the last three lines are compared, because the
    // commands sent before the refusal differ from case to case.
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(Lines(got.end() - 3, got.end()),
              (Lines{"failure 1 " + std::to_string(c.code), "close #1", "session 3"}))
        << c.replies;
    EXPECT_FALSE(harness.messenger.loggingIn());
    // Nothing more happens on the closed session.
    harness.server(1, "USR 5 OK autobot@example.net Auto 1\r\nSYN 6 1\r\n");
    // On a live log-in, an accepted USR would be answered with SYN; on the closed session the same
    // line must cause neither a command nor an event.
    EXPECT_EQ(harness.take(), Lines{});
  }
}

TEST(Login, OlderVersionListsAndLostConnection) {
  MessengerHarness harness;
  harness.startLogin();
  harness.connected(1);
  harness.take();
  harness.server(1, "VER 1 MSNP5 MSNP4\r\n");  // a list: the first one counts
  EXPECT_EQ(harness.take(), (Lines{"#1 C: INF 2"}));
  // A connection lost during log-in is reported as failure 2, where a refusal is failure 1, and no
  // close line appears because the socket is already gone.
  harness.disconnected(1);
  EXPECT_EQ(harness.take(), (Lines{"failure 2 0", "session 3"}));
}

TEST(Login, NeverLogsThePasswordOrItsDigest) {
  MessengerHarness harness;
  harness.startLogin();
  harness.connected(1);
  harness.server(1, "VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 1718300000.123456789\r\n911 4\r\n");
  // Without this, a harness that logged nothing would pass the loop below unnoticed.
  ASSERT_FALSE(harness.logs.empty());
  for (const auto& line : harness.logs) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    // The challenge is the one in kNotificationScript, so the digest sent is the one in
    // kNotificationTranscript, and its first eight digits are enough to find it.
    EXPECT_EQ(line.find("4cd7d944"), std::string::npos) << line;
  }
  // The refusal itself must still be logged with its code, so that keeping secrets out does not
  // cost the diagnosis.
  EXPECT_NE(harness.logs.back().find("911"), std::string::npos);
}

// A space would split the account into two fields of a command, so it is refused and no account is
// set. setStatus still returns true, since the status is a valid one; the missing account shows up
// as a failure event, and no connection is opened.
TEST(Login, NeedsAccountAndPassword) {
  MessengerHarness harness;
  EXPECT_FALSE(harness.messenger.setAccount("has space"));
  EXPECT_TRUE(harness.messenger.setStatus(5, Endpoint{"ds.test", 1863}));
  EXPECT_EQ(harness.take(), Lines{"failure 1 0"});
}

TEST(Session, PresenceCodes) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // Names are percent-decoded, so %C3%89 becomes two bytes of UTF-8. In "100%+raw" the percent
  // sign is not followed by two hex digits, so it stays, and so does the plus. An empty
  // expectation means that the line raises no event.
  const Case cases[] = {
      {"ILN 6 NLN bob@x.com Bob%20%C3%89", "status bob@x.com Bob \xC3\x89 5"},
      {"ILN 6 AWY bob@x.com Bob 268435456", "status bob@x.com Bob 64"},  // trailing capabilities
      {"NLN BRB bob@x.com Bob", "status bob@x.com Bob 6"},
      {"NLN BSY bob@x.com Bob", "status bob@x.com Bob 7"},
      {"NLN IDL bob@x.com Bob", "status bob@x.com Bob 65"},
      {"NLN PHN bob@x.com Bob", "status bob@x.com Bob 66"},
      {"NLN LUN bob@x.com Bob", "status bob@x.com Bob 67"},
      {"NLN NLN bob@x.com 100%+raw", "status bob@x.com 100%+raw 5"},  // never-encoded name
      {"FLN bob@x.com", "status bob@x.com Bob 3"},
      {"NLN XYZ bob@x.com Bob", ""},  // unknown code: ignored
      {"NLN NLN", ""},                // missing fields
      {"ILN", ""},
  };
  for (const auto& c : cases) {
    MessengerHarness harness;
    harness.loginDirectly();
    harness.server(1, "NLN NLN bob@x.com Bob\r\n");  // so FLN has a name to report
    harness.take();
    harness.server(1, c.line + "\r\n");
    EXPECT_EQ(harness.take(), c.expected.empty() ? Lines{} : Lines{c.expected}) << c.line;
  }
}

// Id 0 marks changes pushed by the server, while replies carry the id of our own request. An ADD
// to the RL tells who added us and also records the name given, which a later FLN reports.
TEST(Session, ListChangesInEveryShape) {
  MessengerHarness harness;
  harness.loginDirectly();
  harness.server(1,
                 "ADD 0 RL 43 bob@example.com Bob%20%C3%89\r\n"  // with the list version
                 "ADD 0 RL carol@example.com Carol\r\n"          // without it
                 "REM 0 RL 44 carol@example.com\r\n"             // someone removes us: no event
                 "REM 0 FL dave@example.com\r\n"                 // pushed removal from the FL
                 "ADD 0 RL\r\n"                                  // too few fields
                 "ZZZ 1 2 3\r\n");                               // unknown command
  const std::string notice = multichat::kNoticeAddedBy;
  EXPECT_EQ(harness.take(), (Lines{"notice bob@example.com " + notice, "notice carol@example.com " + notice,
                                   "removed dave@example.com"}));

  // Adding one user takes two commands, FL and then AL, so the removal that follows gets id 9. The
  // ids start at 7 because the log-in used the ones before.
  EXPECT_TRUE(harness.messenger.addUser("bob@example.com"));
  EXPECT_TRUE(harness.messenger.removeUser("erin@example.com"));
  EXPECT_EQ(harness.take(),
            (Lines{"#1 C: ADD 7 FL bob@example.com bob@example.com",
                   "#1 C: ADD 8 AL bob@example.com bob@example.com", "#1 C: REM 9 FL erin@example.com"}));
  harness.server(1,
                 "ADD 7 FL 45 bob@example.com bob@example.com 0\r\n"
                 "ADD 8 AL 46 bob@example.com bob@example.com\r\n"
                 "REM 9 FL 47 erin@example.com\r\n"
                 "216 9\r\n");
  // The two ADD replies raise no event, while the confirmed REM does. An error for a list command
  // is failure 3 and leaves the session open, as the FLN handled next shows.
  EXPECT_EQ(harness.take(), (Lines{"removed erin@example.com", "failure 3 216"}));
  harness.server(1, "FLN bob@example.com\r\n");  // the name bob gave, not the one our ADD echoed
  EXPECT_EQ(harness.take(), Lines{"status bob@example.com Bob \xC3\x89 3"});

  // Each would break the command line: a space adds a field, a line break would start a second
  // command, here OUT, and an empty name leaves a field out. They are refused before anything is
  // sent.
  for (const char* bad : {"two words", "cr\r\nOUT", ""}) {
    EXPECT_FALSE(harness.messenger.addUser(bad));
    EXPECT_FALSE(harness.messenger.removeUser(bad));
  }
  EXPECT_EQ(harness.take(), Lines{});
}

TEST(Session, ChallengesKeepaliveAndStatus) {
  MessengerHarness harness;
  harness.messenger.keepalive();
  harness.startLogin();
  harness.messenger.keepalive();
  EXPECT_EQ(harness.take(), (Lines{"session 1", "open #1 ds.test:1863"}));  // no PNG before online

  MessengerHarness online;
  online.loginDirectly();
  online.messenger.keepalive();
  // A CHL without its challenge text gets no answer, and neither does QNG.
  online.server(1, "CHL 0 11111111111111111111\r\nCHL 0\r\nQNG 50\r\n");
  EXPECT_TRUE(online.messenger.setStatus(64, {}));
  EXPECT_TRUE(online.messenger.setStatus(6, {}));
  EXPECT_TRUE(online.messenger.setStatus(7, {}));
  EXPECT_TRUE(online.messenger.setStatus(5, {}));
  // Status 4 has no code to send, so the call is refused and no CHG goes out.
  EXPECT_FALSE(online.messenger.setStatus(4, {}));
  // PNG carries no id, so the QRY after it takes 7 and the four status changes take 8 to 11.
  EXPECT_EQ(online.take(),
            (Lines{"#1 C: PNG", "#1 C: QRY 7 msmsgs@msnmsgr.com 32 [3b6666b60157322b6fc6e41a115968f5]",
                   "#1 C: CHG 8 AWY", "#1 C: CHG 9 BRB", "#1 C: CHG 10 BSY", "#1 C: CHG 11 NLN"}));
  // Logging out by choice sends OUT and raises no failure, unlike a logout that comes from the
  // server.
  EXPECT_TRUE(online.messenger.setStatus(3, {}));
  EXPECT_EQ(online.take(), (Lines{"#1 C: OUT", "close #1", "session 3"}));
  EXPECT_TRUE(online.messenger.setStatus(64, {}));  // logged out: nothing to change
  EXPECT_EQ(online.take(), Lines{});
}

TEST(Session, StatusChosenDuringLoginIsTheOneWeGoOnlineAs) {
  MessengerHarness harness;
  harness.startLogin();
  // A log-in is already under way, so this only replaces the status to go online with; the empty
  // endpoint is not used and no second connection is opened.
  harness.messenger.setStatus(7, {});
  harness.connected(1);
  harness.server(1,
                 "VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 1\r\nUSR 4 OK autobot@example.net A 1\r\n"
                 "SYN 5 1\r\n");
  Lines got = harness.take();
  ASSERT_GE(got.size(), 2u);
  // CHG is the last but one line, since the session event follows it as in
  // kNotificationTranscript. BSY is status 7, not the status the log-in began with.
  EXPECT_EQ(got[got.size() - 2], "#1 C: CHG 6 BSY");
}

// Whatever reason OUT carries, it is reported as a lost connection, failure 2 with code 0, and our
// side closes the socket first.
TEST(Session, ServerLogoutsEndTheSession) {
  for (const char* out : {"OUT OTH\r\n", "OUT SSD\r\n", "OUT\r\n"}) {
    MessengerHarness harness;
    harness.loginDirectly();
    harness.server(1, out);
    EXPECT_EQ(harness.take(), (Lines{"close #1", "failure 2 0", "session 3"})) << out;
    harness.disconnected(1);  // the socket closing afterwards adds nothing
    EXPECT_EQ(harness.take(), Lines{});
  }
}

}  // namespace
}  // namespace msnp::testing

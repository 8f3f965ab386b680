// The MSNP8 log-in with Passport 1.4, and the fall-back to MD5, driven by
// command scripts and scripted HTTPS responses through the pure Messenger.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessengerHarness.h"
#include "Passport.h"

namespace msnp::testing {
namespace {

using Lines = std::vector<std::string>;

const std::string kVer8 = "VER 1 MSNP8 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0";
const std::string kCvr = "CVR 2 0x0409 winnt 5.1 i386 MSNMSGR 5.0.0544 MSMSGS autobot@example.net";
// The server sends this in its USR reply, and the client must repeat it unchanged at the end of
// the Authorization header.
const std::string kPolicy =
    "lc=1033,id=507,tw=40,fs=1,ru=http%3A%2F%2Fmessenger%2Emsn%2Ecom,ct=1062764229,kpp=1";
// Written with the brackets the harness puts round a header. It is built from kPolicy when the
// program starts, so it must stay below it; kTicketAnswer depends on kTicket in the same way.
const std::string kAuthorization =
    "[Authorization: Passport1.4 OrgVerb=GET,OrgURL=http%3A%2F%2Fmessenger%2Emsn%2Ecom,"
    "sign-in=autobot%40example.net,pwd=hunter2," +
    kPolicy + "]";
const std::string kTicket = "t=5eCretT1cket!&p=pr0f1le";
const HttpHeaders kNexusAnswer = {
    {"Content-Length", "0"},
    {"passporturls",  // header names are case-insensitive
     "DARealm=Passport.Net,DALogin=login.passport.test/login2.srf,DAReg=https://reg.test/,Help=help.test"}};
// The ticket contains "=" and "&" itself, so it has to be read up to the closing quote and not
// split at those characters.
const HttpHeaders kTicketAnswer = {
    {"Authentication-Info", "Passport1.4 da-status=success,tname=MSPAuth,from-PP='" + kTicket + "',ru=x"}};

// Connection 1 up to the Passport log-in request, which is HttpsGet 2.
void reachLoginRequest(MessengerHarness& harness) {
  harness.startLogin();
  harness.connected(1);
  // The challenge in USR 3 makes the messenger ask the nexus as HttpsGet 1; the answer to that
  // brings on the log-in request, number 2.
  harness.server(1, "VER 1 MSNP8\r\nCVR 2 5.0.0544 5.0.0544 1.0.0000 http://x http://y\r\nUSR 3 TWN S " +
                        kPolicy + "\r\n");
  harness.https(1, 200, kNexusAnswer);
  harness.take();
}

// Looks at the logs alone, as the transcript shows the Authorization header on purpose.
// Percent-encoding leaves "hunter2" unchanged, so an encoded copy would be found too.
void expectNoSecret(const MessengerHarness& harness) {
  for (const auto& line : harness.logs) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    EXPECT_EQ(line.find("5eCretT1cket"), std::string::npos) << line;
  }
}

TEST(PassportLogin, ThroughTransferAndRedirectToOnlineInMsnp8Shapes) {
  MessengerHarness harness;
  harness.startLogin();
  harness.connected(1);
  // The transfer arrives in place of a challenge, so the client has to close connection 1 and
  // start again from VER on connection 2.
  harness.server(1,
                 "VER 1 MSNP8\r\nCVR 2 5.0.0544 5.0.0544 1.0.0000 http://x http://y\r\n"
                 "XFR 3 NS 192.0.2.10:1863 0 192.0.2.1:1863\r\n");
  EXPECT_EQ(harness.take(),
            (Lines{"session 1", "open #1 ds.test:1863", "#1 C: " + kVer8, "#1 C: " + kCvr,
                   "#1 C: USR 3 TWN I autobot@example.net", "close #1", "open #2 192.0.2.10:1863"}));
  harness.connected(2);
  // Transaction numbers run on across the transfer: 1 to 3 were used on the first connection, so
  // this one begins at 4.
  harness.server(2, "VER 4 MSNP8\r\nCVR 5 5.0.0544 5.0.0544 1.0.0000 http://x http://y\r\nUSR 6 TWN S " +
                        kPolicy + "\r\n");
  EXPECT_EQ(harness.take(),
            (Lines{"#2 C: VER 4 MSNP8 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0",
                   "#2 C: CVR 5 0x0409 winnt 5.1 i386 MSNMSGR 5.0.0544 MSMSGS autobot@example.net",
                   "#2 C: USR 6 TWN I autobot@example.net",
                   "https #1 GET https://nexus.passport.com/rdr/pprdr.asp"}));
  harness.https(1, 200, kNexusAnswer);
  EXPECT_EQ(harness.take(), Lines{"https #2 GET https://login.passport.test/login2.srf " + kAuthorization});
  // A redirect is followed as a new request with its own number and the same Authorization header.
  harness.https(2, 302, {{"Location", "https://other.passport.test/login3.srf?x=1"}});
  EXPECT_EQ(harness.take(),
            Lines{"https #3 GET https://other.passport.test/login3.srf?x=1 " + kAuthorization});
  harness.https(2, 200, kTicketAnswer);  // stale: ignored
  EXPECT_EQ(harness.take(), Lines{});
  harness.https(3, 200, kTicketAnswer);
  EXPECT_EQ(harness.take(), Lines{"#2 C: USR 7 TWN S " + kTicket});
  // Fed as one block, so the whole contact list and the first presence lines are handled before
  // any action is collected.
  harness.server(2,
                 "USR 7 OK autobot@example.net Auto%20Bot 1 0\r\n"
                 "SYN 8 42 2 1\r\n"
                 "GTC A\r\n"
                 "BLP AL\r\n"
                 "PRP MFN Auto%20Bot\r\n"
                 "LSG 0 Other%20Contacts 0\r\n"
                 "LST alice@example.org Alice 11 0\r\n"
                 "BPR PHH 555%201234\r\n"
                 "LST bob@example.com Bob 8\r\n"
                 "ILN 9 NLN alice@example.org Alice 268435492\r\n"
                 "NLN AWY bob@example.com Bob%20B 268435456\r\n"
                 "FLN alice@example.org\r\n");
  // Alice's list value 11 includes the 8 that Bob has, but along with others, so she gets no
  // notice. The long number ending the ILN and NLN lines must not leak into the name or status,
  // and Bob%20B must come out decoded.
  EXPECT_EQ(harness.take(),
            (Lines{"#2 C: SYN 8 0", "#2 C: CHG 9 NLN 0", "session 2",
                   // bob is on the reverse list alone: he added us while we were away
                   "notice bob@example.com You might want to add them to your Allow or Block list",
                   "status alice@example.org Alice 5", "status bob@example.com Bob B 64",
                   "status alice@example.org Alice 3"}));
  EXPECT_TRUE(harness.messenger.online());
  // When already online, a status change sends just a CHG, so the empty endpoint is not used to
  // open anything.
  EXPECT_TRUE(harness.messenger.setStatus(64, {}));
  harness.server(2, "CHL 0 11111111111111111111\r\n");
  EXPECT_EQ(harness.take(), (Lines{"#2 C: CHG 10 AWY 0",
                                   "#2 C: QRY 11 msmsgs@msnmsgr.com 32 [3b6666b60157322b6fc6e41a115968f5]"}));

  // The steps are in the log, at debug level, without a secret.
  expectNoSecret(harness);
  // Joins the log with a line break after each entry, which lets a search also pin down where an
  // entry ends.
  const std::string steps = [&] {
    std::string all;
    for (const auto& line : harness.logs) all += line + "\n";
    return all;
  }();
  // The redirect step ends in a line break, so it matches only if the log leaves out the "?x=1"
  // query.
  for (const char* step : {"MSNP8: Passport (TWN) log-in", "asking the nexus at https://nexus.passport.com",
                           "logging in at https://login.passport.test/login2.srf",
                           "redirected to https://other.passport.test/login3.srf\n", "ticket received",
                           "logged in as autobot@example.net (MSNP8, Passport)"})
    EXPECT_NE(steps.find(step), std::string::npos) << step << "\n" << steps;
}

TEST(PassportLogin, CredentialsAreEncodedInTheHeader) {
  MessengerHarness harness;
  harness.messenger.setAccount("a+b@example.net");
  // Holds the characters that could break the header apart: a comma or "=" could start a second
  // pwd field, and CR LF could end the header line. Each must come out percent-encoded, the comma
  // as %2C and CR LF as %0D%0A.
  harness.messenger.setPassword("p@ss word,pwd=x\r\n%");
  harness.messenger.setStatus(5, Endpoint{"ds.test", 1863});
  harness.connected(1);
  harness.server(1, "VER 1 MSNP8\r\nCVR 2 x\r\nUSR 3 TWN S lc=1033\r\n");
  harness.https(1, 200, kNexusAnswer);
  Lines got = harness.take();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(),
            "https #2 GET https://login.passport.test/login2.srf [Authorization: Passport1.4 OrgVerb=GET,"
            "OrgURL=http%3A%2F%2Fmessenger%2Emsn%2Ecom,sign-in=a%2Bb%40example.net,"
            "pwd=p%40ss%20word%2Cpwd%3Dx%0D%0A%25,lc=1033]");
}

TEST(PassportLogin, OutcomesOfTheLoginRequest) {
  // One answer to the log-in request and what must follow. A refusal reports its failure before
  // closing and is not retried; a loss closes first, reports failure 2 and is retried.
  struct Case {
    const char* name;
    int status;
    HttpHeaders headers;
    Lines expected;
    bool retrying;
  };
  const Case cases[] = {
      {"401 refuses for good",
       401,
       {{"WWW-Authenticate", "Passport1.4 da-status=failed"}},
       {"failure 1 911", "close #1", "session 3"},
       false},
      {"no response is a loss", 0, {}, {"close #1", "failure 2 0", "session 3"}, true},
      {"a server error is a loss", 500, {}, {"close #1", "failure 2 0", "session 3"}, true},
      {"success without a ticket",
       200,
       {{"Authentication-Info", "Passport1.4 da-status=success"}},
       {"close #1", "failure 2 0", "session 3"},
       true},
      {"a ticket with a space",
       200,
       {{"Authentication-Info", "Passport1.4 from-PP='t=a b'"}},
       {"close #1", "failure 2 0", "session 3"},
       true},
      {"redirect to plain http elsewhere",
       302,
       {{"Location", "http://login.passport.test/"}},
       {"failure 1 0", "close #1", "session 3"},
       false},
      {"redirect to plain http on loopback",
       302,
       {{"Location", "http://127.0.0.1:8080/login"}},
       {"https #3 GET http://127.0.0.1:8080/login " + kAuthorization},
       false},
      {"redirect without a Location", 302, {}, {"close #1", "failure 2 0", "session 3"}, true},
  };
  for (const auto& c : cases) {
    MessengerHarness harness;
    reachLoginRequest(harness);
    harness.https(2, c.status, c.headers);
    EXPECT_EQ(harness.take(), c.expected) << c.name;
    // False has two meanings in the table: the log-in was given up, or, for the loopback redirect,
    // it is still going on.
    EXPECT_EQ(harness.messenger.retrying(), c.retrying) << c.name;
    expectNoSecret(harness);
  }
}

TEST(PassportLogin, RedirectsAreBounded) {
  MessengerHarness harness;
  reachLoginRequest(harness);
  // The id counts up with each redirect, because the messenger numbers every follow-up request
  // anew; answering an old number would be ignored as stale.
  RequestId id = 2;
  for (int i = 0; i < PassportLogin::kMaxRedirects; ++i) {
    harness.https(id++, 302, {{"Location", "https://login.passport.test/again"}});
    // The single line is the follow-up request, which shows the redirect was accepted.
    ASSERT_EQ(harness.take().size(), 1u);
  }
  // One redirect more than the limit counts as a loss, even though its address was acceptable each
  // time before.
  harness.https(id, 302, {{"Location", "https://login.passport.test/again"}});
  EXPECT_EQ(harness.take(), (Lines{"close #1", "failure 2 0", "session 3"}));
}

TEST(PassportLogin, NexusAddressesAndAnswers) {
  struct Case {
    const char* nexus;
    HttpHeaders answer;
    std::string expected;  // the last transcript line
  };
  const Case cases[] = {
      {"http://nexus.example/rdr", {}, "session 3"},  // password would travel in the clear: refused
      {"ftp://nexus.example/", {}, "session 3"},
      {"http://127.0.0.1.evil.example/rdr", {}, "session 3"},  // looks loopback, is not
      {"http://127.1/rdr", {}, "session 3"},
      {"https://user@nexus.example/rdr", {}, "session 3"},
      {"http://127.0.0.1:5000/rdr", kNexusAnswer,
       "https #2 GET https://login.passport.test/login2.srf " + kAuthorization},
      {"http://[::1]:5000/rdr",
       {{"PassportURLs", "DALogin=http://127.0.0.2:9/l"}},
       "https #2 GET http://127.0.0.2:9/l " + kAuthorization},
      {"https://nexus.example/rdr", {{"PassportURLs", "DALogin=http://login.example/l"}}, "session 3"},
      {"https://nexus.example/rdr", {{"PassportURLs", "DARealm=Passport.Net"}}, "session 3"},
  };
  for (const auto& c : cases) {
    MessengerHarness harness;
    harness.messenger.setPassport({c.nexus, NexusSource::Setting});
    harness.startLogin();
    harness.connected(1);
    harness.server(1, "VER 1 MSNP8\r\nCVR 2 x\r\nUSR 3 TWN S " + kPolicy + "\r\n");
    // Sent in every case; where the nexus address was refused, it must not bring the log-in back
    // to life.
    harness.https(1, 200, c.answer);
    Lines got = harness.take();
    ASSERT_FALSE(got.empty()) << c.nexus;
    EXPECT_EQ(got.back(), c.expected) << c.nexus;
  }
}

TEST(PassportLogin, AStalledRequestHitsTheStepDeadline) {
  MessengerHarness harness;
  reachLoginRequest(harness);
  // The clock has not moved since the request, so this stops one second short of the limit and the
  // next step lands exactly on it, where the deadline already counts as reached.
  harness.advance(Messenger::kLoginStepTimeout - std::chrono::seconds(1));
  EXPECT_EQ(harness.take(), Lines{});
  harness.advance(std::chrono::seconds(1));
  EXPECT_EQ(harness.take(), (Lines{"close #1", "failure 2 0", "session 3"}));
  harness.https(2, 200, kTicketAnswer);  // too late: nothing is sent
  EXPECT_EQ(harness.take(), Lines{});
  EXPECT_TRUE(harness.messenger.retrying());
}

TEST(PassportLogin, FallsBackToMd5WhereTwnIsRefused) {
  struct Case {
    std::string replies;
    Lines expected;
  };
  // The next VER number shows how far the client got: USR is sent after the CVR reply, so an error
  // to USR 3 leads to VER 4, while an error to CVR 2 leads to VER 3.
  const Case cases[] = {
      // The server takes MSNP8 but not its log-in: MD5 at MSNP7 and lower, same server.
      {"VER 1 MSNP8\r\nCVR 2 x\r\n500 3\r\n",
       {"close #1", "open #2 ds.test:1863", "#2 C: VER 4 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0"}},
      {"VER 1 MSNP8\r\n731 2\r\n",
       {"close #1", "open #2 ds.test:1863", "#2 C: VER 3 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0"}},
      // A refused account is refused whichever way.
      {"VER 1 MSNP8\r\nCVR 2 x\r\n911 3\r\n", {"failure 1 911", "close #1", "session 3"}},
  };
  for (const auto& c : cases) {
    MessengerHarness harness;
    harness.startLogin();
    harness.connected(1);
    harness.take();
    harness.server(1, c.replies);
    // Also called in the refused case, where no second connection was opened; it must add nothing
    // to the transcript there.
    harness.connected(2);
    Lines got = harness.take();
    // Guards the subtraction below, which would step before the beginning if fewer lines came back
    // than expected. Comparing the tail leaves earlier lines open.
    ASSERT_GE(got.size(), c.expected.size()) << c.replies;
    EXPECT_EQ(Lines(got.end() - static_cast<std::ptrdiff_t>(c.expected.size()), got.end()), c.expected)
        << c.replies;
  }
  // Where no Passport request can be made, MSNP8 is not offered at all.
  MessengerHarness noPassport;
  // Must come before the log-in starts, as the versions offered in the first VER depend on it.
  noPassport.messenger.setPassport({});
  noPassport.startLogin();
  noPassport.connected(1);
  EXPECT_EQ(noPassport.take().back(), "#1 C: VER 1 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0");

  // After the fall-back the MD5 log-in goes on as usual, and the log says so.
  MessengerHarness harness;
  harness.startLogin();
  harness.connected(1);
  harness.server(1, "VER 1 MSNP8\r\nCVR 2 x\r\n500 3\r\n");
  harness.connected(2);
  // Numbering goes on from the failed attempt, so this script starts at 4 where serveLogin starts
  // at 1.
  harness.server(2,
                 "VER 4 MSNP7\r\nINF 5 MD5\r\nUSR 6 MD5 S 1718300000.123456789\r\n"
                 "USR 7 OK autobot@example.net A 1\r\nSYN 8 1\r\n");
  EXPECT_TRUE(harness.messenger.online());
  bool fellBack = false, md5 = false;
  // The two messages are separate log entries, so each flag keeps its value once set while the
  // loop goes on.
  for (const auto& line : harness.logs) {
    fellBack = fellBack || line.find("logging in with MD5 instead") != std::string::npos;
    md5 = md5 || line.find("(MSNP7, MD5)") != std::string::npos;
  }
  EXPECT_TRUE(fellBack && md5);
}

}  // namespace
}  // namespace msnp::testing

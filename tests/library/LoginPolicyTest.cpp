// Which log-in each setup gets, played through the pure Messenger from the
// two settings as a user gives them: the versions offered, whether a
// Passport request is made and where, and what the diagnostics say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "LoginPolicy.h"
#include "MessengerHarness.h"

namespace msnp::testing {
namespace {

using Lines = std::vector<std::string>;

const std::string kPolicy = "lc=1033,id=507,tw=40,fs=1,ru=http%3A%2F%2Fmessenger%2Emsn%2Ecom,ct=1,kpp=1";
const std::string kOfferWithPassport = "VER 1 MSNP8 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0";
const std::string kOfferMd5Only = "VER 1 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0";

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

bool anyContains(const Lines& lines, std::string_view part) {
  for (const auto& line : lines)
    if (contains(line, part)) return true;
  return false;
}

// Starts the log-in the way the library does at setStatus(5).
void startLogin(MessengerHarness& harness, std::string_view server, std::string_view nexus) {
  LoginPlan plan = planLogin(server, nexus);
  ASSERT_TRUE(plan.server) << server;
  harness.messenger.setPassport(plan.passport);
  harness.messenger.setAccount("autobot@example.net");
  harness.messenger.setPassword("hunter2");
  harness.messenger.setStatus(5, *plan.server);
  harness.collect();
  harness.connected(1);
}

TEST(LoginPolicy, EachSetupOffersItsVersionsAndAsksOnlyItsOwnNexus) {
  struct Case {
    const char* server;
    const char* nexus;
    std::string offered;      // connection 1's VER
    std::string passportGet;  // the first Passport request, empty: none
    bool passportOffNoticed;  // the info line that says how to turn it on
  };
  const Case cases[] = {
      {"", "", kOfferWithPassport, "https #1 GET https://nexus.passport.com/rdr/pprdr.asp", false},
      {"Messenger.Hotmail.com:1863", "", kOfferWithPassport,
       "https #1 GET https://nexus.passport.com/rdr/pprdr.asp", false},
      {"messenger.hotmail.com", "", kOfferWithPassport,  // the default port
       "https #1 GET https://nexus.passport.com/rdr/pprdr.asp", false},
      {"messenger.hotmail.com:1864", "", kOfferMd5Only, "", true},  // another server on that host
      {"127.0.0.1:1863", "", kOfferMd5Only, "", true},
      {"msn.example.org:1863", "", kOfferMd5Only, "", true},
      {"msn.example.org:1863", "https://passport.example.org/rdr/pprdr.asp", kOfferWithPassport,
       "https #1 GET https://passport.example.org/rdr/pprdr.asp", false},
      {"", "https://passport.example.org/rdr", kOfferWithPassport,
       "https #1 GET https://passport.example.org/rdr", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " / " + c.nexus);
    MessengerHarness harness;
    startLogin(harness, c.server, c.nexus);
    Lines sent = harness.take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), "#1 C: " + c.offered);
    EXPECT_EQ(anyContains(harness.logs, "Passport is off for"), c.passportOffNoticed);
    if (c.passportOffNoticed) {
      EXPECT_TRUE(anyContains(harness.logs, kNexusSetting));
    }

    // The server picks the highest version it was offered.
    if (c.passportGet.empty()) {
      harness.server(1, "VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 1718300000.123456789\r\n");
      Lines md5 = harness.take();
      ASSERT_FALSE(md5.empty());
      EXPECT_TRUE(contains(md5.back(), "#1 C: USR 4 MD5 S ")) << md5.back();
      EXPECT_FALSE(anyContains(md5, "https"));
    } else {
      harness.server(1, "VER 1 MSNP8\r\nCVR 2 x\r\nUSR 3 TWN S " + kPolicy + "\r\n");
      Lines asked = harness.take();
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.back(), c.passportGet);
      EXPECT_FALSE(anyContains(asked, "hunter2"));  // the nexus gets no password
    }
  }
}

TEST(LoginPolicy, AnMd5RefusalWithoutANexusNamesTheSettingAndIsFinal) {
  MessengerHarness harness;
  startLogin(harness, "msn.example.org:1863", "");
  harness.server(1, "VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 17183.1\r\n911 4\r\n");
  Lines got = harness.take();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(Lines(got.end() - 3, got.end()), (Lines{"failure 1 911", "close #1", "session 3"}));
  // The likely cause first, a typo; then the setting a Passport-only
  // account would need.
  Lines refusals;
  for (const auto& line : harness.logs)
    if (contains(line, "911")) refusals.push_back(line);
  EXPECT_EQ(refusals,
            Lines{"log-in refused by the server with error 911, most likely a wrong account or "
                  "password; not logging in again; if the account is a Passport-only (TWN) one, set "
                  "MULTICHAT_MSN_NEXUS to this server's Passport service"});
  EXPECT_FALSE(harness.messenger.retrying());

  // With a nexus named, a refusal is the account's, and the line says no more.
  MessengerHarness named;
  startLogin(named, "msn.example.org:1863", "https://passport.example.org/rdr");
  named.server(1, "VER 1 MSNP7\r\nINF 2 MD5\r\nUSR 3 MD5 S 17183.1\r\n911 4\r\n");
  for (const auto& line : named.logs) EXPECT_FALSE(contains(line, kNexusSetting)) << line;
  EXPECT_TRUE(
      anyContains(named.logs, "error 911, most likely a wrong account or password; not logging in again"));
}

TEST(LoginPolicy, APassportFailureIsRetriedWithPassportNeverWithMd5) {
  struct Case {
    const char* server;
    const char* nexus;
    const char* origin;  // what the diagnostic says of the address
  };
  const Case cases[] = {
      {"", "", "the built-in nexus"},
      {"msn.example.org:1863", "https://passport.example.org/rdr", "the nexus set by MULTICHAT_MSN_NEXUS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nexus);
    MessengerHarness harness;
    startLogin(harness, c.server, c.nexus);
    harness.server(1, "VER 1 MSNP8\r\nCVR 2 x\r\nUSR 3 TWN S " + kPolicy + "\r\n");
    harness.take();
    harness.https(1, 0);  // no such host, refused, timed out: all alike
    EXPECT_EQ(harness.take(), (Lines{"close #1", "failure 2 0", "session 3"}));
    EXPECT_TRUE(anyContains(harness.logs, c.origin));
    ASSERT_TRUE(harness.messenger.retrying());
    ASSERT_TRUE(harness.advanceToWake());
    harness.connected(2);
    Lines again = harness.take();
    ASSERT_FALSE(again.empty());
    EXPECT_TRUE(contains(again.back(), "MSNP8 MSNP7")) << again.back();
  }
}

TEST(LoginPolicy, TheServerRefusingMsnp8sLoginStillGetsMd5) {
  // The server saying no to TWN is not a failure along the way: MD5 at
  // MSNP7 and lower, at the same server, and no Passport request.
  MessengerHarness harness;
  startLogin(harness, "msn.example.org:1863", "https://passport.example.org/rdr");
  harness.server(1, "VER 1 MSNP8\r\nCVR 2 x\r\n500 3\r\n");
  harness.connected(2);
  Lines got = harness.take();
  EXPECT_FALSE(anyContains(got, "https"));
  EXPECT_EQ(got.back(), "#2 C: VER 4 MSNP7 MSNP6 MSNP5 MSNP4 MSNP3 MSNP2 CVR0");
}

TEST(LoginPolicy, AServerSettingThatIsNotHostPortIsCaught) {
  for (const char* server : {"msn.example.org:0", "msn.example.org:99999", ":1863", "a b:1863"})
    EXPECT_FALSE(planLogin(server, "").server) << server;
}

}  // namespace
}  // namespace msnp::testing

// The library's HTTPS client against the loopback server's Passport service
// (both real, over TLS with certificates made at run time), and the
// notification server's check of the tickets that service issues.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "Digest.h"
#include "HttpsClient.h"
#include "RawClient.h"
#include "Server.h"
#include "TestCertificates.h"

namespace msntest {
namespace {

using msnp::HttpsRequest;
using msnp::HttpsResponse;
using multichat::net::HttpsOptions;
using Lines = std::vector<std::string>;

// The values are percent-encoded: pwd decodes to "b0t Pa55", the password SetUp gives the bot
// account, so the two must change together.
const std::string kAuthorization =
    "Passport1.4 OrgVerb=GET,OrgURL=http%3A%2F%2Fmessenger%2Emsn%2Ecom,"
    "sign-in=bot%40example.com,pwd=b0t%20Pa55,lc=1033";

// Each test gets a server of its own on a background thread, while the helpers talk to it from the
// test's thread. A ticket used up in one test therefore cannot affect another.
class PassportService : public ::testing::Test {
 protected:
  virtual bool plainHttp() const { return false; }

  void SetUp() override {
    const auto& certificates = TestCertificates::get();
    ASSERT_TRUE(certificates.made());
    msnserver::ServerOptions options;
    options.accounts = {{"bot@example.com", "b0t Pa55", "Bot"}, {"alice@example.com", "alice-pw", "Alice"}};
    if (plainHttp()) {
      options.passportPlainHttp = true;
    } else {
      options.passportCert = certificates.serverCert();
      options.passportKey = certificates.serverKey();
    }
    options.twnOnly = {"bot@example.com"};
    options.sendChallenge = false;
    server_ = std::make_unique<msnserver::Server>(std::move(options));
    // listen() returns an empty string on success and an error text otherwise. The ports are read
    // after it and copied before the thread starts, so tests need not ask the running server for
    // them.
    ASSERT_EQ(server_->listen(), "");
    ports_ = server_->ports();
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    // TearDown runs even when an ASSERT ended SetUp early: server_ is null if the certificates
    // failed, and thread_ is not joinable if listen() did.
    if (!server_) return;
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::string at(const std::string& path) const {
    return (plainHttp() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(ports_.passport) +
           path;
  }
  // The default of 10 s stays below the 20 s that fetch waits, so a slow request ends with the
  // client's own error rather than nullopt.
  HttpsOptions trusting(const std::string& caFile,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    return HttpsOptions{deadline, caFile};
  }

  // Runs one request on an io thread of this test's own; nullopt when
  // nothing came back within the wait.
  static std::optional<HttpsResponse> fetch(HttpsRequest request, HttpsOptions options) {
    asio::io_context io;
    // Without the guard, run_for would return as soon as io had no work, even with an answer still
    // to come from another thread. The callback's stop() is then what ends the wait early.
    auto guard = asio::make_work_guard(io);
    auto client = multichat::net::makeHttpsClient(io);
    std::optional<HttpsResponse> got;
    client->get(std::move(request), std::move(options), [&](HttpsResponse response) {
      got = std::move(response);
      io.stop();
    });
    io.run_for(std::chrono::seconds(20));
    return got;
  }
  std::string ticketFor(const std::string& authorization) {
    auto got = fetch({at("/login2.srf"), {{"Authorization", authorization}}},
                     trusting(TestCertificates::get().ca()));
    if (!got || got->status != 200) return "";
    auto info = msnp::headerValue(got->headers, "Authentication-Info").value_or("");
    // The label is 9 characters long, so the ticket starts at from + 9 and runs to the next quote.
    // For "from-PP='t=1&p=2'", from is 0 and the closing quote is at 16, giving 16 - 0 - 9 = 7
    // characters, "t=1&p=2". With no closing quote, substr stops at the end of the header.
    std::size_t from = info.find("from-PP='");
    return from == std::string_view::npos
               ? ""
               : std::string(info.substr(from + 9, info.find('\'', from + 9) - from - 9));
  }
  // An MSNP8 notification-server log-in up to USR TWN S: the raw client.
  std::unique_ptr<RawClient> twnChallenged(const std::string& handle) {
    auto client = std::make_unique<RawClient>(ports_.notification);
    client->sendLine("VER 1 MSNP8 CVR0");
    client->sendLine("CVR 2 0x0409 winnt 5.1 i386 MSNMSGR 5.0.0544 MSMSGS " + handle);
    client->sendLine("USR 3 TWN I " + handle);
    auto got = client->take(3);
    // ASSERT cannot be used in a function that returns a value, so the test goes on after a short
    // answer and the size check below guards got[2].
    EXPECT_EQ(got.size(), 3u);
    if (got.size() == 3) {
      EXPECT_EQ(got[2].substr(0, 12), "USR 3 TWN S ");
    }
    return client;
  }

  std::unique_ptr<msnserver::Server> server_;
  msnserver::ServerPorts ports_;
  std::thread thread_;
};

// Every address is fetched by itself. The 302 must come back as a 302, which shows that get()
// leaves following a redirect to its caller.
TEST_F(PassportService, AnswersOverTrustedHttps) {
  const std::string self = "127.0.0.1:" + std::to_string(ports_.passport);
  struct Case {
    std::string path;
    std::string authorization;
    int status;
    std::string header;
    std::string value;  // expected start of that header
  };
  const Case cases[] = {
      {"/rdr/pprdr.asp", "", 200, "PassportURLs", "DARealm=Passport.Net,DALogin=" + self + "/login2.srf,"},
      {"/rdr/redirect.asp", "", 200, "PassportURLs", "DARealm=Passport.Net,DALogin=" + self + "/moved.srf,"},
      {"/moved.srf", kAuthorization, 302, "Location", "https://" + self + "/login2.srf"},
      {"/login2.srf", kAuthorization, 200, "Authentication-Info", "Passport1.4 da-status=success,"},
      {"/login2.srf", "Passport1.4 OrgVerb=GET,sign-in=bot%40example.com,pwd=wrong", 401, "WWW-Authenticate",
       "Passport1.4 da-status=failed"},
      {"/login2.srf", "", 401, "WWW-Authenticate", "Passport1.4 da-status=failed"},
  };
  for (const auto& c : cases) {
    HttpsRequest request{at(c.path), {}};
    if (!c.authorization.empty()) request.headers.emplace_back("Authorization", c.authorization);
    auto got = fetch(request, trusting(TestCertificates::get().ca()));
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->status, c.status) << c.path << " " << got->error;
    // Only the start is compared, as the rest of the header may vary. A missing header becomes ""
    // and fails, since every expected value is non-empty.
    EXPECT_EQ(std::string(msnp::headerValue(got->headers, c.header).value_or("")).substr(0, c.value.size()),
              c.value)
        << c.path;
  }
}

TEST_F(PassportService, AnUntrustedCertificateIsRefused) {
  for (const std::string& caFile :
       {TestCertificates::get().otherCa(), std::string()}) {  // and the system's store
    auto got = fetch({at("/rdr/pprdr.asp"), {}}, trusting(caFile));
    ASSERT_TRUE(got) << caFile;
    EXPECT_EQ(got->status, 0) << caFile;
    // Status 0 stands for any request without an HTTP answer, so the error text must show that the
    // certificate was the cause and not, say, a timeout.
    EXPECT_NE(got->error.find("certificate"), std::string::npos) << got->error;
  }
}

TEST_F(PassportService, AStalledServerHitsTheDeadline) {
  auto got =
      fetch({at("/stall"), {}}, trusting(TestCertificates::get().ca(), std::chrono::milliseconds(300)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 0);
  EXPECT_NE(got->error.find("timed out"), std::string::npos) << got->error;
}

TEST_F(PassportService, CancellingARequestInProgressReturnsAndAnswersNothing) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  auto client = multichat::net::makeHttpsClient(io);
  bool answered = false;
  client->get({at("/stall"), {}}, trusting(TestCertificates::get().ca(), std::chrono::seconds(60)),
              [&](HttpsResponse) { answered = true; });
  io.run_for(std::chrono::milliseconds(200));  // connected and waiting by now, most likely
  // Nothing runs io between the two run_for calls, so cancel() has to return without waiting for a
  // handler on it.
  auto cancelled = std::async(std::launch::async, [&] { client->cancel(); });
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "cancel() hangs";
  // Running io once more gives an answer that was already queued its chance to arrive; without
  // this the check below could pass too early.
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered);
}

// Both refusals come before the good log-in, which uses up the bot's ticket. Alice's ticket is a
// real one from the same service, so its refusal turns on the account it was issued to and not on
// its form.
TEST_F(PassportService, TheNotificationServerTakesOnlyATicketIssuedToTheAccount) {
  const std::string ticket = ticketFor(kAuthorization);
  ASSERT_FALSE(ticket.empty());
  const std::string aliceTicket =
      ticketFor("Passport1.4 OrgVerb=GET,sign-in=alice%40example.com,pwd=alice-pw,lc=1033");
  ASSERT_FALSE(aliceTicket.empty());

  auto bogus = twnChallenged("bot@example.com");
  bogus->sendLine("USR 4 TWN S t=000&p=000");
  EXPECT_EQ(bogus->take(1), Lines{"911 4"});

  auto someoneElses = twnChallenged("bot@example.com");
  someoneElses->sendLine("USR 4 TWN S " + aliceTicket);
  EXPECT_EQ(someoneElses->take(1), Lines{"911 4"});

  auto good = twnChallenged("bot@example.com");
  good->sendLine("USR 4 TWN S " + ticket);
  EXPECT_EQ(good->take(1), Lines{"USR 4 OK bot@example.com Bot 1 0"});
  good->waitFor("MSG");       // the profile
  good->sendLine("SYN 5 0");  // MSNP8's shapes: counts on SYN, no TrID or version after it
  good->sendLine("CHG 6 NLN 268435456");
  // SYN's last two numbers announce no contacts and one group, hence a single LSG line and no LST
  // before the CHG reply.
  EXPECT_EQ(good->take(5),
            (Lines{"SYN 5 1 0 1", "GTC A", "BLP AL", "LSG 0 Other%20Contacts 0", "CHG 6 NLN 268435456"}));

  auto again = twnChallenged("bot@example.com");  // a ticket is good once
  again->sendLine("USR 4 TWN S " + ticket);
  EXPECT_EQ(again->take(1), Lines{"911 4"});
}

TEST_F(PassportService, AnAccountWithoutMd5IsRefusedItAndMsnp7IsMd5) {
  RawClient client(ports_.notification);
  client.sendLine("VER 1 MSNP7 CVR0");
  client.sendLine("INF 2");
  client.sendLine("USR 3 MD5 I bot@example.com");
  auto got = client.take(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "VER 1 MSNP7");
  EXPECT_EQ(got[1], "INF 2 MD5");
  // The challenge is the last field: "USR 3 MD5 S 123.456" yields "123.456". The digest uses the
  // right password, so the 911 comes from the account being listed in twnOnly. INF still offers
  // MD5, because the account is not yet known at that point.
  client.sendLine("USR 4 MD5 S " + msnp::loginDigest(got[2].substr(got[2].rfind(' ') + 1), "b0t Pa55"));
  EXPECT_EQ(client.take(1), Lines{"911 4"});
}

// The service over plain http, for a client that cannot be told to trust the
// test authority: the addresses it hands out are http:// ones too.
class PlainPassportService : public PassportService {
 protected:
  // SetUp and at() both ask this after construction, so the one override switches the server's
  // options and the test's addresses together.
  bool plainHttp() const override { return true; }
};

TEST_F(PlainPassportService, AnswersOverPlainHttpWithHttpAddresses) {
  auto nexus = fetch({at("/rdr/redirect.asp"), {}}, trusting(""));
  ASSERT_TRUE(nexus);
  EXPECT_EQ(nexus->status, 200) << nexus->error;
  EXPECT_NE(
      msnp::headerValue(nexus->headers, "PassportURLs").value_or("").find("DALogin=" + at("/moved.srf")),
      std::string::npos);
  auto moved = fetch({at("/moved.srf"), {}}, trusting(""));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302) << moved->error;
  EXPECT_EQ(msnp::headerValue(moved->headers, "Location").value_or(""), at("/login2.srf"));
  EXPECT_FALSE(ticketFor(kAuthorization).empty());

  msnserver::ServerOptions both;
  both.passportPlainHttp = true;
  both.passportCert = TestCertificates::get().serverCert();
  both.passportKey = TestCertificates::get().serverKey();
  // The two settings exclude each other, and listen() must report that as an error text. This
  // server is separate from the fixture's and is never run.
  EXPECT_NE(msnserver::Server(std::move(both)).listen(), "") << "plain http and a certificate at once";
}

}  // namespace
}  // namespace msntest

// The platform's HTTP(S) client behind HttpsClient (libcurl on Linux,
// WinHTTP on Windows) over plain http to a scripted loopback server, the
// one form both can be pointed at here: what it sends, what it reports,
// that it follows no redirect itself, its deadline, and cancel().
#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/write.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "HttpsClient.h"

namespace msnp::testing {
namespace {

using multichat::net::HttpsOptions;

// Accepts one connection on 127.0.0.1, reads one request and answers it
// with `response` (empty: never answers, until the client goes).
class OneShotServer {
 public:
  // The socket is bound and listening before the thread starts, so url() works as soon as the
  // constructor returns and a client can connect at once, even if serve() has not run yet.
  explicit OneShotServer(std::string response) : response_(std::move(response)) {
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the system pick a free port, which url() reads back from the acceptor.
    acceptor_.bind({asio::ip::address_v4::loopback(), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // The sockets belong to the server's thread: it is stopped and joined
  // before they are closed here.
  ~OneShotServer() {
    // Makes run() return even while an accept or a read is still pending; without it, join() would
    // wait forever for a client that never came.
    io_.stop();
    thread_.join();
    asio::error_code ignored;
    acceptor_.close(ignored);
    socket_.close(ignored);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  // Becomes ready once the request's headers are in, before any answer is written. The value can
  // be taken with get() only once.
  std::future<std::string>& request() { return request_; }

 private:
  void serve() {
    acceptor_.async_accept(socket_, [this](const asio::error_code& error) {
      if (error) return requested_.set_value("");
      asio::async_read_until(
          socket_, asio::dynamic_buffer(received_), "\r\n\r\n", [this](const asio::error_code&, std::size_t) {
            // The read's error is not looked at: if the client leaves early, whatever had arrived
            // is still published and no waiting test is left hanging.
            requested_.set_value(received_);
            // With no more work, run() returns and the thread ends, but socket_ stays open as a
            // member, so the client sees silence rather than a closed connection.
            if (response_.empty()) return;
            asio::async_write(socket_, asio::buffer(response_), [this](const asio::error_code&, std::size_t) {
              asio::error_code ignored;
              socket_.shutdown(asio::socket_base::shutdown_send, ignored);
            });
          });
    });
    io_.run();
  }

  // The io context comes first because the acceptor and socket are built on it and must be
  // destroyed before it; likewise requested_ must exist before request_ is taken from it.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_{io_};
  asio::ip::tcp::socket socket_{io_};
  std::string response_;
  std::string received_;
  std::promise<std::string> requested_;
  std::future<std::string> request_ = requested_.get_future();
  std::thread thread_;
};

// Runs one request to its end on the calling thread. The guard keeps the loop alive while the
// client has nothing queued on it, and the callback stops the loop. An empty result means that no
// callback came within 20 seconds, which is longer than the deadlines the tests pass in.
std::optional<HttpsResponse> fetch(HttpsRequest request, std::chrono::milliseconds deadline,
                                   std::string caFile = "") {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  auto client = multichat::net::makeHttpsClient(io);
  std::optional<HttpsResponse> got;
  client->get(std::move(request), HttpsOptions{deadline, std::move(caFile)}, [&](HttpsResponse response) {
    got = std::move(response);
    io.stop();
  });
  io.run_for(std::chrono::seconds(20));
  return got;
}

TEST(HttpsClient, SendsTheHeadersAndReportsStatusAndHeadersWithoutFollowingRedirects) {
  struct Case {
    std::string response;
    int status;
    std::string header;
    std::string value;
  };
  // The first case asks for "passporturls" where the server sent "PassportURLs", so header lookup
  // must ignore case. In the second, a client that followed Location would not report 302 with
  // that header.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nPassportURLs: DARealm=Passport.Net,DALogin=login.test/l\r\nContent-Length: "
       "2\r\n\r\nok",
       200, "passporturls", "DARealm=Passport.Net,DALogin=login.test/l"},
      {"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/elsewhere\r\nContent-Length: 0\r\n\r\n", 302,
       "Location", "http://127.0.0.1:9/elsewhere"},
      {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Passport1.4 da-status=failed\r\nContent-Length: "
       "0\r\n\r\n",
       401, "WWW-Authenticate", "Passport1.4 da-status=failed"},
  };
  for (const auto& c : cases) {
    OneShotServer server(c.response);
    auto got =
        fetch({server.url("/login2.srf?x=1"), {{"Authorization", "Passport1.4 sign-in=a%40b,pwd=p%20w"}}},
              std::chrono::seconds(10));
    ASSERT_TRUE(got) << c.status;
    EXPECT_EQ(got->status, c.status) << got->error;
    EXPECT_EQ(headerValue(got->headers, c.header).value_or("(none)"), c.value);
    ASSERT_EQ(server.request().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const std::string request = server.request().get();
    // 25 characters reach just past "HTTP/", so the query string is checked and the protocol
    // version is left open.
    EXPECT_EQ(request.substr(0, 25), "GET /login2.srf?x=1 HTTP/") << request;
    // The line breaks on both sides pin a whole header line, with its percent escapes passed on
    // unchanged.
    EXPECT_NE(request.find("\r\nAuthorization: Passport1.4 sign-in=a%40b,pwd=p%20w\r\n"), std::string::npos)
        << request;
  }
}

// The 500 ms deadline is far below fetch's 20 seconds, so a result here shows that the client
// itself gave up. Status 0 stands for no HTTP answer, with the reason in error.
TEST(HttpsClient, AStalledServerHitsTheDeadline) {
  OneShotServer server("");
  auto got = fetch({server.url("/stall"), {}}, std::chrono::milliseconds(500));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 0);
  EXPECT_FALSE(got->error.empty());
}

TEST(HttpsClient, NothingListeningIsAFailureWithAReason) {
  std::string url;
  {
    // Serves only to obtain a port that was just free: the block's end closes the acceptor, and
    // the request then goes to a port with no listener. Its response "x" is never sent.
    OneShotServer gone("x");
    url = gone.url("/");
  }
  auto got = fetch({url, {}}, std::chrono::seconds(10));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 0);
  EXPECT_FALSE(got->error.empty());
}

#if defined(_WIN32)
// WinHTTP cannot be given a trust store: a request made with one fails at
// once, unsent, rather than trusting the system's store instead.
TEST(HttpsClient, ACaFileIsRefusedOnWindows) {
  // This server would answer 200, so a status of 0 can only come from the client's own refusal.
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  auto got = fetch({server.url("/"), {}}, std::chrono::seconds(10), "C:\\ca.pem");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 0);
  EXPECT_NE(got->error.find("MULTICHAT_CA_FILE"), std::string::npos) << got->error;
  EXPECT_NE(server.request().wait_for(std::chrono::milliseconds(200)), std::future_status::ready);
}
#endif

// The loop is not run until after cancel(), so both sending the request and cancelling it must
// work without the loop's help. The 60 second deadline rules out a timeout as the reason for the
// return.
TEST(HttpsClient, CancelReturnsPromptlyAndNothingIsAnswered) {
  OneShotServer server("");
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  auto client = multichat::net::makeHttpsClient(io);
  bool answered = false;
  client->get({server.url("/stall"), {}}, HttpsOptions{std::chrono::seconds(60), ""},
              [&](HttpsResponse) { answered = true; });
  ASSERT_EQ(server.request().wait_for(std::chrono::seconds(10)), std::future_status::ready);  // it is waiting
  auto cancelled = std::async(std::launch::async, [&] { client->cancel(); });
  ASSERT_EQ(cancelled.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "cancel() hangs";
  // Gives a callback that was queued before or during cancel() its chance to run; without this,
  // answered would be false whatever the client did.
  io.run_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace msnp::testing

// Builds without an HTTPS client (Windows, for now): MSNP8 is not offered
// (see available()), and a request made all the same fails at once.
#include "HttpsClient.h"

namespace multichat::net {
namespace {

class NoHttpsClient final : public HttpsClient {
 public:
  explicit NoHttpsClient(asio::io_context& io) : io_(io) {}
  void get(msnp::HttpsRequest, HttpsOptions, Done done) override {
    asio::post(io_, [done = std::move(done)] { done({0, {}, "no HTTPS client in this build"}); });
  }
  void cancel() override {}
  bool available() const override { return false; }

 private:
  asio::io_context& io_;
};

}  // namespace

std::unique_ptr<HttpsClient> makeHttpsClient(asio::io_context& io) {
  return std::make_unique<NoHttpsClient>(io);
}

}  // namespace multichat::net

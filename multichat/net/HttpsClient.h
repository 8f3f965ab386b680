// The Passport requests over HTTPS, behind one small interface so the
// protocol code stays pure: libcurl on Linux, WinHTTP on Windows.
//
// Threads: get() and cancel() are called on the io thread only (or after
// it has ended). Each request is carried out off the io thread (libcurl: a
// helper thread of its own; WinHTTP: its own threads, asynchronously), so it
// never blocks the io thread; its result is posted back to the io thread and
// `done` runs there. cancel() ends the request in progress promptly, and
// `done` is then never called.
//
// Certificate and host-name checks are always on. No proxy is used: the
// password travels in the request.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "AsioConfig.h"
#include "Passport.h"

namespace multichat::net {

struct HttpsOptions {
  // The response counts as failed (status 0) once this has passed without it.
  std::chrono::milliseconds deadline{25000};
  std::string caFile;  // the trust store to use; empty: the system's own
};

class HttpsClient {
 public:
  using Done = std::function<void(msnp::HttpsResponse)>;
  virtual ~HttpsClient() = default;
  // Starts `request`, cancelling any earlier one.
  virtual void get(msnp::HttpsRequest request, HttpsOptions options, Done done) = 0;
  virtual void cancel() = 0;
};

std::unique_ptr<HttpsClient> makeHttpsClient(asio::io_context& io);

}  // namespace multichat::net

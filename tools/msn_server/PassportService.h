// The Passport 1.4 nexus and log-in service for MSNP8 log-ins, over HTTPS
// on a 127.0.0.1 port (Asio over OpenSSL), and the tickets it issues,
// which the notification service takes in "USR TWN S". Io thread only.
//
// Paths:
//   /rdr/pprdr.asp     the nexus: PassportURLs with DALogin=<this>/login2.srf
//   /rdr/redirect.asp  a nexus whose DALogin answers 302 to /login2.srf
//   /login2.srf        the log-in: 200 with from-PP='t=...&p=...', or 401
//   /stall             reads the request and never answers (deadline tests)
// A ticket is good for one log-in of the account it was issued to.
#pragma once

#include <asio/io_context.hpp>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Directory.h"
#include "Random.h"

namespace msnserver {

class Tickets {
 public:
  std::string issue(const std::string& handle, Random& random);
  // The account the ticket was issued to, once; nullopt for any other text.
  std::optional<std::string> redeem(std::string_view ticket);

 private:
  static constexpr std::size_t kMaxOutstanding = 1024;
  std::map<std::string, std::string, std::less<>> issued_;  // ticket -> handle
};

// What a request line and its headers ask; the response's status and headers.
struct PassportAnswer {
  int status = 404;
  std::string headers;  // "Name: value\r\n" lines
  bool stall = false;
};
// The whole service logic, without sockets: `self` is "127.0.0.1:P".
// `plainHttp`: the addresses it gives are http:// ones.
PassportAnswer answerPassport(std::string_view request, const std::string& self, bool plainHttp,
                              Directory& directory, Tickets& tickets, Random& random);

class PassportService {
 public:
  PassportService(asio::io_context& io, Directory& directory, Tickets& tickets, Random& random);
  ~PassportService();
  PassportService(const PassportService&) = delete;
  PassportService& operator=(const PassportService&) = delete;

  // Loads the certificate chain and key and binds; empty on success. With
  // neither, the service speaks plain http (still on 127.0.0.1 only), for
  // clients that cannot be told to trust a test certificate authority.
  // The addresses it hands out name `host` (a name the certificate holds).
  [[nodiscard]] std::string listen(const std::string& certFile, const std::string& keyFile,
                                   std::uint16_t port, const std::string& host);
  std::uint16_t port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace msnserver

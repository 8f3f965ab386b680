// The Passport 1.4 log-in over HTTPS, as pure code: it builds each request
// (the nexus, then the log-in service, following redirects) and reads each
// response, ending with a ticket for "USR TWN S", a refusal or a failure.
// The owner carries the requests out and reports what came back; nothing
// here touches a socket or a clock.
//
//   start() -> nexus request --PassportURLs DALogin--> log-in request
//   log-in request --302 Location--> log-in request (at most kMaxRedirects)
//   log-in request --200 from-PP='...'--> Ticket;  --401--> Refused
//   anything else, or an address that is not allowed --> Failed
//
// Addresses: https, or plain http only to a loopback address (tests, local
// servers), because the password travels in the log-in request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "WebAddress.h"  // parseWebAddress, isAllowedPassportAddress, describe

namespace msnp {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpsRequest {
  std::string url;
  HttpHeaders headers;  // may hold the password: never logged
};

// What came back: `status` 0 when no response arrived (then `error` says why).
struct HttpsResponse {
  int status = 0;
  HttpHeaders headers;
  std::string error;
};

// Percent-encodes every byte but the unreserved [A-Za-z0-9-._~].
std::string percentEncode(std::string_view text);

// A header's value by case-insensitive name, or nullopt.
std::optional<std::string_view> headerValue(const HttpHeaders& headers, std::string_view name);

class PassportLogin {
 public:
  static constexpr int kMaxRedirects = 5;

  struct Step {
    enum class Kind { Request, Ticket, Refused, Failed } kind = Kind::Failed;
    HttpsRequest request;  // Kind::Request
    std::string ticket;    // Kind::Ticket
    std::string what;      // a line for the log, never a secret
    bool final = false;    // Failed: retrying cannot help (a setting is wrong)
  };

  PassportLogin(std::string nexusUrl, std::string account, std::string password, std::string policy);

  Step start();
  Step onResponse(const HttpsResponse& response);

 private:
  enum class Stage { Idle, Nexus, Login, Done };
  Step requestAt(std::string_view url, bool login, std::string_view why);
  Step fail(std::string what, bool final = false);

  std::string nexusUrl_;
  std::string account_;
  std::string password_;
  std::string policy_;
  Stage stage_ = Stage::Idle;
  int redirects_ = 0;
  std::string current_;  // the address asked last, for the log
};

}  // namespace msnp

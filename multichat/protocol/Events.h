// What the sessions hand up to the application, and the small value types
// they share. Pure data: the net layer turns events into listener calls and
// diagnostics into lines on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace msnp {

inline constexpr std::uint16_t kDefaultPort = 1863;

// Time as the owner reports it: the sessions never read a clock themselves.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

struct Endpoint {
  std::string host;
  std::uint16_t port = 0;
};

// "host:port", "host" (default port) or "[v6]:port". Nullopt for an empty
// host, a port that is not a number in 1..65535, or unsafe characters.
std::optional<Endpoint> parseEndpoint(std::string_view text, std::uint16_t defaultPort = kDefaultPort);
std::string toString(const Endpoint& endpoint);

// Listener events; status and event codes are those of the contract header.
struct ContactStatusChanged {
  std::string handle;
  std::string name;  // UTF-8, URL-decoded
  std::int32_t status;
};
struct ContactRemoved {
  std::string handle;
};
struct MessageReceived {
  std::string handle;
  std::string text;  // UTF-8
};
struct ContactNotice {
  std::string handle;
  std::string text;
};
struct SessionChanged {
  std::int32_t event;  // multichat::kSession*
};
struct SessionFailed {
  std::int32_t failure;  // multichat::kFailure*
  std::int32_t code;     // the server's error code, or 0
};
using Event = std::variant<ContactStatusChanged, ContactRemoved, MessageReceived, ContactNotice,
                           SessionChanged, SessionFailed>;

enum class LogLevel { Error = 1, Warning = 2, Info = 3, Debug = 4 };

// A line for the log. Never carries the password or a digest of it.
struct Diagnostic {
  LogLevel level;
  std::string text;
};

}  // namespace msnp

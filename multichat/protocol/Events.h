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

#include "Endpoint.h"  // Endpoint, parseEndpoint

namespace msnp {

// Time as the owner reports it: the sessions never read a clock themselves.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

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

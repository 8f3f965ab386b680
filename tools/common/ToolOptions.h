// What the test tools' command lines share: a port's value and the usage
// message that ends a run on a wrong option.
#pragma once

#include <cstdint>
#include <cstdio>

#include "Command.h"

namespace tooloptions {

// Writes "<tool>: <why>" and the usage lines to standard error; the exit
// status of a wrong command line.
inline int usage(const char* tool, const char* why, const char* usageLines) {
  std::fprintf(stderr, "%s: %s\nusage: %s", tool, why, usageLines);
  return 2;
}

// A port from 0 to 65535 into `port`; false when `text` (which may be
// missing) is none.
inline bool parsePort(const char* text, std::uint16_t& port) {
  auto value = msnp::parseUint32(text ? text : "");
  if (!value || *value > 65535) return false;
  port = static_cast<std::uint16_t>(*value);
  return true;
}

}  // namespace tooloptions

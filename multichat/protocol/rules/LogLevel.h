// The library's MULTICHAT_LOG: how much it writes on standard error.
#pragma once

#include <optional>
#include <string_view>

#include "FieldText.h"

namespace msnp {

inline constexpr int kMaxLogLevel = 4;
inline constexpr int kDefaultLogLevel = 2;  // warnings and errors

// 0 to 4 from "0" to "4" (leading zeros allowed) or off/none, error,
// warning, info, debug; nothing for anything else.
inline std::optional<int> parseLogLevel(std::string_view text) {
  if (auto number = parseUint32(text); number && *number <= static_cast<unsigned>(kMaxLogLevel))
    return static_cast<int>(*number);
  if (text == "off" || text == "none") return 0;
  if (text == "error") return 1;
  if (text == "warning") return 2;
  if (text == "info") return 3;
  if (text == "debug") return 4;
  return std::nullopt;
}

}  // namespace msnp

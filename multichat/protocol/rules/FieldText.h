// The small text rules of protocol fields, header-only so that the bot's
// settings checks use the very same ones without linking the library.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace msnp {

// Decimal unsigned 32-bit number, the whole text and nothing else: never atoi.
inline std::optional<std::uint32_t> parseUint32(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A field is safe to send when it has no space, tab, CR, LF or NUL in it,
// so that text from elsewhere cannot add fields or commands to a line.
inline bool isSafeField(std::string_view field) {
  if (field.empty()) return false;
  for (char c : field) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\0' || c == '\t') return false;
  }
  return true;
}

// ASCII letters compared without their case, as host and header names are.
inline bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // ASCII only, and no locale call per letter: this runs on every message's headers.
  auto folded = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (folded(a[i]) != folded(b[i])) return false;
  return true;
}

}  // namespace msnp

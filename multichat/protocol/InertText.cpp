#include "InertText.h"

namespace msnp {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the well-formed sequence at the start of `text`, or 0 when
// it is ill-formed; `illFormedLength` is then the length of its maximal
// ill-formed subpart (at least 1). Follows the table of well-formed UTF-8
// byte sequences.
std::size_t sequenceLength(std::string_view text, std::size_t& illFormedLength) {
  const auto lead = static_cast<unsigned char>(text[0]);
  illFormedLength = 1;
  if (lead < 0x80) return 1;
  std::size_t trailCount = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    trailCount = 1;
  } else if (lead == 0xE0) {
    trailCount = 2, low = 0xA0;
  } else if (lead == 0xED) {
    trailCount = 2, high = 0x9F;
  } else if (lead >= 0xE1 && lead <= 0xEF) {
    trailCount = 2;
  } else if (lead == 0xF0) {
    trailCount = 3, low = 0x90;
  } else if (lead == 0xF4) {
    trailCount = 3, high = 0x8F;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    trailCount = 3;
  } else {
    return 0;
  }
  for (std::size_t i = 1; i <= trailCount; ++i) {
    if (i >= text.size()) return 0;
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < low || byte > high) return 0;
    low = 0x80, high = 0xBF;
    illFormedLength = i + 1;
  }
  return trailCount + 1;
}

}  // namespace

std::string inertText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    std::size_t illFormed = 0;
    const std::size_t length = sequenceLength(text, illFormed);
    if (length == 0) {
      shown += kReplacement;
      text.remove_prefix(illFormed);
      continue;
    }
    const auto first = static_cast<unsigned char>(text[0]);
    if (first < 0x20 || first == 0x7F) {
      shown += '^';
      shown += static_cast<char>(first ^ 0x40);
    } else if (first == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls.
      shown += "M-^";
      shown += static_cast<char>((static_cast<unsigned char>(text[1]) - 0x80) ^ 0x40);
    } else {
      shown += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return shown;
}

}  // namespace msnp

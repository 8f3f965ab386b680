// The shape of UTF-8 byte sequences: where each character, or each
// maximal ill-formed subpart, starts and ends. The library shows network
// text inert by it, and the platforms' text routines hand the well-formed
// parts of a text to a converter (utfcpp on POSIX systems,
// MultiByteToWideChar on Windows) and decide by it how far each ill-formed
// part reaches, so all of them replace ill-formed input the same way: one
// U+FFFD per maximal ill-formed subpart, as the Unicode standard
// recommends. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace msnp {

struct Utf8Sequence {
  std::size_t length;  // bytes it spans, at least 1
  bool wellFormed;     // one whole character; else one maximal ill-formed subpart
};

// The sequence that starts at `text[at]` (`at` < `text.size()`): a whole
// character, or else the longest prefix of a well-formed sequence found there
// (at least its first byte). Follows the standard's table of well-formed
// UTF-8 byte sequences.
inline Utf8Sequence utf8SequenceAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {1, true};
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
    return {1, false};  // never a lead byte
  }
  std::size_t length = 1;
  for (std::size_t next = at + 1; length <= trailCount && next < text.size(); ++next, ++length) {
    const auto byte = static_cast<unsigned char>(text[next]);
    if (byte < low || byte > high) break;
    low = 0x80, high = 0xBF;
  }
  return {length, length == trailCount + 1};
}

// How many bytes of the UTF-8 text `text` to keep so that at most `limit`
// remain and no character is cut: all of them when they fit, else `limit`
// moved back to the start of the character it would cut.
inline std::size_t utf8CutLength(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text.size();
  const auto isContinuation = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  // A character has at most three continuation bytes.
  std::size_t cut = limit;
  for (int back = 0; back < 3 && cut > 0 && isContinuation(cut); ++back) --cut;
  return isContinuation(cut) ? limit : cut;
}

}  // namespace msnp

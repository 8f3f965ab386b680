// What the library takes as an identifier (an account, a contact): one
// protocol field that is safe to show and to echo back to the server.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "FieldText.h"

namespace msnp {

inline constexpr std::size_t kMaxIdentifierBytes = 129;

enum class IdentifierProblem {
  None,
  Empty,
  TooLong,           // over kMaxIdentifierBytes
  Blank,             // a space or tab: it would split the protocol line
  ControlCharacter,  // C0 (CR and LF among them), DEL or C1 in UTF-8
};

inline IdentifierProblem identifierProblem(std::string_view text) {
  if (text.empty()) return IdentifierProblem::Empty;
  if (text.size() > kMaxIdentifierBytes) return IdentifierProblem::TooLong;
  // Nearly every identifier is printable ASCII (0x21 to 0x7E), checked
  // eight bytes at a time: a byte below 0x21, or of 0x7F and above, sets its
  // high bit in `outside`. A carry only comes from a byte of 0xFF, which is
  // outside itself. Where one is found, the bytes are looked at one by one.
  constexpr std::uint64_t kEachByte = 0x0101010101010101;
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  auto printableAt = [&](std::size_t at) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + at, sizeof word);
    return ((((word - kEachByte * 0x21) & ~word) | (word + kEachByte) | word) & kHighBits) == 0;
  };
  std::size_t i = 0;
  for (; i + sizeof(std::uint64_t) <= text.size(); i += sizeof(std::uint64_t))
    if (!printableAt(i)) break;
  // The tail, as the last eight bytes, the ones before it already seen.
  const bool wordsClean = i + sizeof(std::uint64_t) > text.size();
  if (wordsClean && i >= sizeof(std::uint64_t) && printableAt(text.size() - sizeof(std::uint64_t)))
    return IdentifierProblem::None;
  for (; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte > ' ' && byte < 0x7F) continue;
    if (byte == ' ' || byte == '\t') return IdentifierProblem::Blank;
    if (byte < 0x20 || byte == 0x7F) return IdentifierProblem::ControlCharacter;
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return IdentifierProblem::ControlCharacter;
  }
  return IdentifierProblem::None;
}

// A handle the library accepts from the network or the host, shows to the
// operator and echoes back to the server: an identifier with no problem.
inline bool isValidHandle(std::string_view handle) {
  return identifierProblem(handle) == IdentifierProblem::None;
}

}  // namespace msnp

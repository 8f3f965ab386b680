// What the library takes as an identifier (an account, a contact): one
// protocol field that is safe to show and to echo back to the server.
#pragma once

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
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Nearly every identifier is printable ASCII: one test for those bytes.
    if (byte > ' ' && byte < 0x7F) continue;
    if (byte == ' ' || byte == '\t') return IdentifierProblem::Blank;
    if (byte < 0x20 || byte == 0x7F) return IdentifierProblem::ControlCharacter;
    // U+0080 to U+009F, the C1 controls, in UTF-8.
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return IdentifierProblem::ControlCharacter;
  }
  return IdentifierProblem::None;
}

}  // namespace msnp

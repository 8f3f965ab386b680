/*
 * Walks the text one UTF-8 sequence at a time, copying what is neither ill-formed nor a control
 * character and rewriting the rest.
 */
#include "InertText.h"

#include "Utf8Sequence.h"

namespace msnp {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::string inertText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  while (!text.empty()) {
    const Utf8Sequence sequence = utf8SequenceAt(text, 0);
    const std::size_t length = sequence.length;
    if (!sequence.wellFormed) {
      shown += kReplacement;
      text.remove_prefix(length);
      continue;
    }
    const auto first = static_cast<unsigned char>(text[0]);
    if (first < 0x20 || first == 0x7F) {
      shown += '^';
      // Flipping bit 6 gives the caret letter: 0x1B becomes '[' and 0x7F becomes '?'.
      shown += static_cast<char>(first ^ 0x40);
    } else if (first == 0xC2 && static_cast<unsigned char>(text[1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls.
      shown += "M-^";
      // For U+009B, bytes C2 9B, 0x9B - 0x80 is 0x1B, shown as "M-^[".
      shown += static_cast<char>((static_cast<unsigned char>(text[1]) - 0x80) ^ 0x40);
    } else {
      shown += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return shown;
}

}  // namespace msnp

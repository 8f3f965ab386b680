// Text conversion where the system's narrow text is UTF-8. The well-formed
// parts are decoded by utfcpp; only the size of each ill-formed part is
// decided here, because utfcpp replaces an overlong form or an encoded
// surrogate with a single U+FFFD, where the Unicode recommendation (and the
// deployment system's converter) gives one per maximal ill-formed subpart.
#include <utf8.h>

#include <cstring>
#include <iterator>

#include "Platform.h"

namespace platform {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isContinuationByte(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// How many bytes starting at `at` form one maximal ill-formed subpart: the
// longest prefix of a well-formed sequence there, or else one byte. Follows
// the table of well-formed UTF-8 byte sequences.
std::size_t maximalSubpartLength(std::string_view::const_iterator at, std::string_view::const_iterator end) {
  const auto lead = static_cast<unsigned char>(*at);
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
    return 1;  // never a lead byte
  }
  std::size_t length = 1;
  for (auto next = at + 1; length <= trailCount && next != end; ++next, ++length) {
    const auto byte = static_cast<unsigned char>(*next);
    if (byte < low || byte > high) break;
    low = 0x80, high = 0xBF;
  }
  return length;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string result;
  result.reserve(utf8.size());
  auto at = utf8.begin();
  while (at != utf8.end()) {
    const auto invalid = utf8::find_invalid(at, utf8.end());
    utf8::unchecked::utf8to16(at, invalid, std::back_inserter(result));
    if (invalid == utf8.end()) break;
    result.push_back(kReplacement);
    at = invalid + static_cast<std::ptrdiff_t>(maximalSubpartLength(invalid, utf8.end()));
  }
  return result;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string result;
  result.reserve(utf16.size());
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t codePoint = utf16[i];
    const bool high = codePoint >= 0xD800 && codePoint <= 0xDBFF;
    const bool lowNext = i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF;
    if (high && lowNext) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
      codePoint = kReplacement;
    }
    utf8::unchecked::append(codePoint, std::back_inserter(result));
  }
  return result;
}

std::size_t systemTextToUtf8(const char* text, char* out, std::size_t outSize) {
  if (text == nullptr || out == nullptr || outSize == 0) return 0;
  std::size_t length = strnlen(text, outSize);
  if (length == outSize) {
    // Too long: cut before the character that would not fit whole. A
    // character has at most three continuation bytes.
    length = outSize - 1;
    std::size_t cut = length;
    for (int back = 0; back < 3 && cut > 0 && isContinuationByte(static_cast<unsigned char>(text[cut]));
         ++back) {
      --cut;
    }
    if (!isContinuationByte(static_cast<unsigned char>(text[cut]))) length = cut;
  }
  std::memcpy(out, text, length);
  out[length] = '\0';
  return length + 1;
}

}  // namespace platform

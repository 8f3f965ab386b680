// Text conversion where the system's narrow text is UTF-8. The well-formed
// parts are decoded by utfcpp; the size of each ill-formed part is decided
// by Utf8Sequence.h, because utfcpp replaces an overlong form or an encoded
// surrogate with a single U+FFFD, where the Unicode recommendation gives one
// per maximal ill-formed subpart.
#include <utf8.h>

#include <cstring>
#include <iterator>

#include "Platform.h"
#include "TextInto.h"
#include "Utf8Sequence.h"

namespace platform {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

}  // namespace

// Both directions write through a pointer into room made beforehand, not
// through a back_inserter: this runs for every message shown.
std::u16string utf8ToUtf16(std::string_view utf8) {
  // Never more units than bytes: a replacement stands for at least a byte.
  std::u16string result(utf8.size(), u'\0');
  char16_t* out = result.data();
  auto at = utf8.begin();
  while (at != utf8.end()) {
    const auto invalid = utf8::find_invalid(at, utf8.end());
    out = utf8::unchecked::utf8to16(at, invalid, out);
    if (invalid == utf8.end()) break;
    *out++ = kReplacement;
    const auto offset = static_cast<std::size_t>(invalid - utf8.begin());
    at = invalid + static_cast<std::ptrdiff_t>(msnp::utf8SequenceAt(utf8, offset).length);
  }
  result.resize(static_cast<std::size_t>(out - result.data()));
  return result;
}

std::string utf16ToUtf8(std::u16string_view utf16) {
  std::string result(3 * utf16.size(), '\0');
  result.resize(static_cast<std::size_t>(utf16ToUtf8Into(utf16, result.data()) - result.data()));
  return result;
}

char* utf16ToUtf8Into(std::u16string_view utf16, char* out) {
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t codePoint = utf16[i];
    if (codePoint < 0x80) {
      *out++ = static_cast<char>(codePoint);
      continue;
    }
    const bool high = codePoint >= 0xD800 && codePoint <= 0xDBFF;
    const bool lowNext = i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF;
    if (high && lowNext) {
      codePoint = 0x10000 + ((codePoint - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (codePoint >= 0xD800 && codePoint <= 0xDFFF) {
      codePoint = kReplacement;
    }
    out = utf8::unchecked::append(codePoint, out);
  }
  return out;
}

std::string utf16ToSystemText(std::u16string_view utf16) { return utf16ToUtf8(utf16); }

std::size_t systemTextToUtf8(const char* text, char* out, std::size_t outSize) {
  if (text == nullptr || out == nullptr || outSize == 0) return 0;
  const std::string_view whole(text, strnlen(text, outSize));
  const std::size_t length = msnp::utf8CutLength(whole, outSize - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
  return length + 1;
}

}  // namespace platform

// Text conversion on Windows, where the system's narrow text is code page
// 950, the code page the program's literals are compiled in. Not the active
// code page (CP_ACP): that is 950 only on the deployment system, and read as
// 1252 or 932 the same bytes are another text. Every conversion is the
// system's own (MultiByteToWideChar, WideCharToMultiByte); only where
// ill-formed UTF-8 starts and ends is decided by Utf8Sequence.h. The system
// converter's own replacement of ill-formed input is not used, because it is
// not the same everywhere: wine's, for one, replaces a lead byte and an
// out-of-range second byte (E0 80, ED A0, F0 80, F4 90) with one U+FFFD
// instead of two, and a sequence cut short by the end of the input swallows
// the characters after it ("\xE6" "A" at the end gives U+FFFD alone). Any
// thread.
#define WIN32_LEAN_AND_MEAN
#define NOMINMAX
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "Platform.h"
#include "SystemText.h"
#include "Utf8Sequence.h"

namespace platform {

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

// The literals' code page (-fexec-charset=BIG5 in the build).
constexpr UINT kSystemCodePage = 950;
constexpr char16_t kReplacement = 0xFFFD;
// The conversion calls count in int; longer texts go in pieces of this size.
constexpr std::size_t kPiece = std::size_t{1} << 20;

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }

LPCWSTR wide(const char16_t* text) { return reinterpret_cast<LPCWSTR>(text); }
LPWSTR wide(char16_t* text) { return reinterpret_cast<LPWSTR>(text); }

// Appends the well-formed UTF-8 `utf8` (at most kPiece bytes) as UTF-16.
void appendUtf16(std::u16string& result, std::string_view utf8) {
  if (utf8.empty()) return;
  const int size = static_cast<int>(utf8.size());
  const int needed = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  if (needed <= 0) return;
  const std::size_t start = result.size();
  result.resize(start + static_cast<std::size_t>(needed));
  const int written = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide(result.data() + start), needed);
  result.resize(start + static_cast<std::size_t>(std::max(written, 0)));
}

// `utf16` in code page `codePage`, converted with `flags`; in pieces that
// never split a surrogate pair.
std::string narrowed(UINT codePage, DWORD flags, std::u16string_view utf16) {
  std::string result;
  while (!utf16.empty()) {
    std::size_t length = std::min(utf16.size(), kPiece);
    if (length < utf16.size() && isHighSurrogate(utf16[length - 1])) --length;
    const int size = static_cast<int>(length);
    const int needed =
        WideCharToMultiByte(codePage, flags, wide(utf16.data()), size, nullptr, 0, nullptr, nullptr);
    if (needed > 0) {
      const std::size_t start = result.size();
      result.resize(start + static_cast<std::size_t>(needed));
      const int written = WideCharToMultiByte(codePage, flags, wide(utf16.data()), size,
                                              result.data() + start, needed, nullptr, nullptr);
      result.resize(start + static_cast<std::size_t>(std::max(written, 0)));
    }
    utf16.remove_prefix(length);
  }
  return result;
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view utf8) {
  std::u16string result;
  result.reserve(utf8.size());
  std::size_t run = 0;  // start of the well-formed run not yet converted
  std::size_t at = 0;
  while (at < utf8.size()) {
    const msnp::Utf8Sequence sequence = msnp::utf8SequenceAt(utf8, at);
    if (!sequence.wellFormed) {
      appendUtf16(result, utf8.substr(run, at - run));
      result.push_back(kReplacement);
      run = at + sequence.length;
    } else if (at - run >= kPiece) {
      appendUtf16(result, utf8.substr(run, at - run));
      run = at;
    }
    at += sequence.length;
  }
  appendUtf16(result, utf8.substr(run));
  return result;
}

// The converter gives U+FFFD for an unpaired surrogate.
std::string utf16ToUtf8(std::u16string_view utf16) { return narrowed(CP_UTF8, 0, utf16); }

// No best fit: a character the code page lacks is shown as the code page's
// default character, '?', and never as a look-alike ("bób" must not pass
// for "bob" when the operator reads identifiers off the console).
std::string utf16ToSystemText(std::u16string_view utf16) {
  return narrowed(kSystemCodePage, WC_NO_BEST_FIT_CHARS, utf16);
}

std::u16string systemTextToUtf16(std::string_view text) {
  std::u16string result;
  while (!text.empty()) {
    // A Big5 character is one byte, or a lead byte (0x81 to 0xFE) and one
    // more: a piece never ends between the two.
    std::size_t length = std::min(text.size(), kPiece);
    if (length < text.size()) {
      std::size_t at = 0;
      while (at < length) at += static_cast<unsigned char>(text[at]) >= 0x81 ? 2 : 1;
      if (at > length) --length;
    }
    const int size = static_cast<int>(length);
    const int needed = MultiByteToWideChar(kSystemCodePage, 0, text.data(), size, nullptr, 0);
    if (needed > 0) {
      const std::size_t start = result.size();
      result.resize(start + static_cast<std::size_t>(needed));
      const int written =
          MultiByteToWideChar(kSystemCodePage, 0, text.data(), size, wide(result.data() + start), needed);
      result.resize(start + static_cast<std::size_t>(std::max(written, 0)));
    }
    text.remove_prefix(length);
  }
  return result;
}

std::size_t systemTextToUtf8(const char* text, char* out, std::size_t outSize) {
  if (text == nullptr || out == nullptr || outSize == 0) return 0;
  out[0] = '\0';
  const std::size_t textSize = strnlen(text, INT_MAX);
  if (textSize == 0) return 1;
  // Code page to UTF-16, then to UTF-8, each cut at a character boundary to
  // what its buffer holds with the terminator: `outSize` units, then
  // `outSize` bytes. The calls refuse a buffer that is too small outright,
  // so each converts the whole text and the result is cut.
  const int size = static_cast<int>(textSize);
  const int needed = MultiByteToWideChar(kSystemCodePage, 0, text, size, nullptr, 0);
  if (needed <= 0) return 0;
  std::u16string utf16(static_cast<std::size_t>(needed), u'\0');
  if (MultiByteToWideChar(kSystemCodePage, 0, text, size, wide(utf16.data()), needed) != needed) return 0;
  if (utf16.size() > outSize - 1) {
    utf16.resize(outSize - 1);
    if (!utf16.empty() && isHighSurrogate(utf16.back())) utf16.pop_back();
  }
  const std::string utf8 = utf16ToUtf8(utf16);
  if (utf8.empty() && !utf16.empty()) return 0;
  const std::size_t length = msnp::utf8CutLength(utf8, outSize - 1);
  std::memcpy(out, utf8.data(), length);
  out[length] = '\0';
  return length + 1;
}

}  // namespace platform

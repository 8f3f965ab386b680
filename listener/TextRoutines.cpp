/*
 * Converts text between UTF-8, wide strings and the system's narrow text through the platform
 * layer, and rewrites control characters for display. shownIdentifier chains these steps, and
 * skips them when the input needs no change. No state is kept between calls.
 */
#include "TextRoutines.h"

#include <algorithm>
#include <utility>

#include "Platform.h"

std::u16string utf8ToWide(std::string_view text) { return platform::utf8ToUtf16(text); }

std::size_t ansiToUtf8(const char* text, char (&out)[kTextBufferSize]) {
  return platform::systemTextToUtf8(text, out, kTextBufferSize);
}

void writeConsoleWide(std::u16string text, std::FILE* console) { platform::writeConsoleWide(console, text); }

namespace {

bool isC0OrDel(char16_t unit) { return (unit < 0x20 && unit != u'\t' && unit != u'\n') || unit == 0x7F; }
bool isC1(char16_t unit) { return unit >= 0x80 && unit <= 0x9F; }

}  // namespace

std::u16string inertControls(std::u16string&& text) {
  // Nearly every message has nothing to change: it is shown as it came.
  if (std::none_of(text.begin(), text.end(), [](char16_t unit) { return isC0OrDel(unit) || isC1(unit); }))
    return std::move(text);
  return inertControls(std::u16string_view(text));
}

std::u16string inertControls(std::u16string_view text) {
  std::u16string shown;
  shown.reserve(text.size());
  for (const char16_t unit : text) {
    if (isC0OrDel(unit)) {
      shown += u'^';
      // Flipping bit 6 gives the printable partner: carriage return, 0x0D, becomes 0x4D, shown as
      // "^M".
      shown += static_cast<char16_t>(unit ^ 0x40);
    } else if (isC1(unit)) {
      shown += u"M-^";
      // For example 0x85 drops to 0x05, then becomes 0x45: "M-^E".
      shown += static_cast<char16_t>((unit - 0x80) ^ 0x40);
    } else {
      shown += unit;
    }
  }
  return shown;
}

const char* shownIdentifier(const char* identifier, std::string& shown) {
  // Printable ASCII is left as it is by each conversion below.
  const std::string_view text(identifier);
  // Bytes from 0x80 up fail this test whether char is signed or not; an empty identifier passes.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7F; })) return identifier;
  shown = platform::utf16ToSystemText(inertControls(utf8ToWide(text)));
  return shown.c_str();
}

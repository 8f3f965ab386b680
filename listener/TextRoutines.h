// The listener's text routines over the three text forms: library text
// (UTF-8), the system's narrow text (the console's narrow lines and the
// program's literals: UTF-8 on POSIX systems, code page 950 on Windows,
// whatever the machine's active code page) and wide strings (UTF-16 on
// every platform, so keywords compare UTF-16 code units). All of them may
// be called from any thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

inline constexpr std::size_t kTextBufferSize = 1024;

// Library text to a wide string; ill-formed UTF-8 becomes U+FFFD, one per
// maximal ill-formed subpart.
std::u16string utf8ToWide(std::string_view text);

// System narrow text to UTF-8 in `out`, always terminated within it; text
// too long is cut at a character boundary. Returns the bytes written
// including the terminator, 0 on failure.
std::size_t ansiToUtf8(const char* text, char (&out)[kTextBufferSize]);

// Writes exactly the units of `text` to the console behind `console`
// (standard output by default), in program order with the prints around it:
// as wide text when that is a Windows console, else in the system's narrow
// text through `console` itself, so a redirected log holds one encoding.
void writeConsoleWide(std::u16string text, std::FILE* console = stdout);

// Text from the network, made safe to show: control characters other than
// tab and newline (C0, DEL and C1) would drive the operator's terminal, so
// they are shown in caret notation, as `cat -v` shows them: U+001B as "^[",
// U+007F as "^?", U+009B as "M-^[".
std::u16string inertControls(std::u16string_view text);
// The same, taking `text`: with nothing to change it comes back itself,
// with nothing copied.
std::u16string inertControls(std::u16string&& text);

// A network identifier in the system's narrow text, the encoding of the
// console lines it is printed in ("%-30s"), made safe the same way. On
// Windows a character code page 950 lacks is shown as '?'. The usual
// identifier, printable ASCII, is shown as it is: `identifier` itself comes
// back, with nothing copied; any other is converted into `shown`, which
// holds what comes back.
const char* shownIdentifier(const char* identifier, std::string& shown);

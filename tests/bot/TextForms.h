// The text forms the bot's tests compare. A plain narrow literal is system
// narrow text, as the bot's own literals are: UTF-8 on POSIX systems, code
// page 950 (Big5) in the Windows build, which compiles the tests' literals
// the same way. Library text (UTF-8 on every platform) is written as u8"..."
// or with hex escapes, which no build re-encodes.
#pragma once

#include <string>
#include <string_view>

inline std::string utf8(std::u8string_view text) { return std::string(text.begin(), text.end()); }

// How the console shows U+FFFD and a character its code page lacks: as
// itself in UTF-8 on POSIX systems; as '?' in code page 950, which has
// neither.
#if defined(_WIN32)
inline const std::string kShownReplacement = "?";
inline const std::string kShownEAcute = "?";
#else
inline const std::string kShownReplacement = "\xef\xbf\xbd";
inline const std::string kShownEAcute = "\xc3\xa9";
#endif

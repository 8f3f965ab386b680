// Friendly names travel URL-encoded UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace msnp {

// "%HH" becomes its byte; every other byte, a "+" and a malformed "%" stay as
// they are. Never fails: names often arrive with raw bytes never encoded.
std::string urlDecode(std::string_view encoded);

// Writes "%HH" for every byte outside [A-Za-z0-9._~@-], so the result is a
// single safe protocol field (no space, CR, LF, NUL or "%").
std::string urlEncode(std::string_view text);

}  // namespace msnp

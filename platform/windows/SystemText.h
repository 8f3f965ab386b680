// Conversions of the Windows platform files that Platform.h does not offer.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The system's narrow text (code page 950) to UTF-16; a byte or pair the
// code page does not define becomes what the system's converter makes of
// it. Any thread.
std::u16string systemTextToUtf16(std::string_view text);

}  // namespace platform

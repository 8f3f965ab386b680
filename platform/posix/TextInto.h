// The POSIX conversions' own step, shared by the console's writes.
#pragma once

#include <string_view>

namespace platform {

// UTF-16 to UTF-8 into `out`, which has room for three bytes a unit (a pair
// of two takes four); an unpaired surrogate becomes U+FFFD. Returns the end
// of what was written.
char* utf16ToUtf8Into(std::u16string_view utf16, char* out);

}  // namespace platform

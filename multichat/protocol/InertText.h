// Network text made safe to show on a terminal, for diagnostics.
#pragma once

#include <string>
#include <string_view>

namespace msnp {

// `text` (UTF-8 from the network) with nothing left that could drive a
// terminal: control characters (C0 including tab and newline, DEL, and the
// C1 controls U+0080 to U+009F) in caret notation, as `cat -v` shows them
// ("^[", "^?", "M-^["), and each maximal ill-formed UTF-8 subpart as U+FFFD.
// The console shows network text in the same form.
std::string inertText(std::string_view text);

}  // namespace msnp

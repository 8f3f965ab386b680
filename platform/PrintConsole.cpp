// printConsole, the same on every platform: formatted, then written as one
// piece by the platform's writeConsoleText.
#include <cstdarg>
#include <string>

#include "Platform.h"

namespace platform {

void printConsole(std::FILE* stream, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  // An identifier from the network may be of any length: measured first.
  const int length = std::vsnprintf(nullptr, 0, format, arguments);
  va_end(arguments);
  if (length > 0) {
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.pop_back();
    writeConsoleText(stream, text);
  }
  va_end(again);
}

}  // namespace platform

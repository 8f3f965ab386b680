// printConsole, the same on every platform: formatted, then written as one
// piece by the platform's writeConsoleText.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "Platform.h"

namespace platform {

void printConsole(std::FILE* stream, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list again;
  va_copy(again, arguments);
  // Nearly every line fits here, formatted once, with nothing allocated: one
  // is printed for every message.
  char line[512];
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length > 0 && static_cast<std::size_t>(length) < sizeof line) {
    writeConsoleText(stream, std::string_view(line, static_cast<std::size_t>(length)));
  } else if (length > 0) {
    // An identifier from the network may be of any length.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    text.pop_back();
    writeConsoleText(stream, text);
  }
  va_end(again);
}

}  // namespace platform

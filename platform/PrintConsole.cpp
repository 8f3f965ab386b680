// printConsole, the same on every platform: formatted, then written as one
// piece by the platform's writeConsoleText.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "Platform.h"

namespace platform {

namespace {

// Where the one conversion of `format` is, when it is a plain "%s"; else npos.
std::size_t plainStringAt(std::string_view format) {
  const std::size_t at = format.find('%');
  const bool plain = at != std::string_view::npos && format.substr(at, 2) == "%s" &&
                     format.find('%', at + 2) == std::string_view::npos;
  return plain ? at : std::string_view::npos;
}

}  // namespace

void printConsole(std::FILE* stream, const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  char line[512];
  // The message header, printed for every message, needs no printf: it is
  // put together here, the same bytes, when it fits.
  const std::string_view shape(format);
  if (const std::size_t at = plainStringAt(shape); at != std::string_view::npos) {
    std::va_list peek;
    va_copy(peek, arguments);
    const char* text = va_arg(peek, const char*);
    va_end(peek);
    const std::string_view parts[] = {shape.substr(0, at), text != nullptr ? text : "", shape.substr(at + 2)};
    const std::size_t length = parts[0].size() + parts[1].size() + parts[2].size();
    if (text != nullptr && length > 0 && length < sizeof line) {
      std::size_t written = 0;
      for (const std::string_view part : parts) written += part.copy(line + written, part.size());
      va_end(arguments);
      writeConsoleText(stream, std::string_view(line, length));
      return;
    }
  }
  std::va_list again;
  va_copy(again, arguments);
  // Nearly every other line fits here too, formatted once, with nothing
  // allocated.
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

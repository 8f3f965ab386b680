/*
 * Writes commands and notes as single labelled lines to sink_, or nothing when it is null.
 * received() and sent() reduce a payload to its size, and write() does the output for both and for
 * note().
 */
#include "Trace.h"

#include <string>

namespace msnserver {

void Trace::received(std::string_view label, const msnp::Command& command) const {
  if (!sink_) return;
  std::string text = command.name;
  // In "USR 5 MD5 S digest" the TrID is field 0, so the digest to mask is field 3.
  for (std::size_t i = 0; i < command.fields.size(); ++i) {
    // The MD5 digest and the Passport ticket both stand for the password.
    bool secret = command.name == "USR" && i == 3 &&
                  (command.field(1) == "MD5" || command.field(1) == "TWN") && command.field(2) == "S";
    text += ' ';
    text += secret ? std::string("***") : command.fields[i];
  }
  if (command.name == "MSG" || command.name == "QRY")
    text += " (+" + std::to_string(command.payload.size()) + " bytes)";
  write(label, "<", text);
}

void Trace::sent(std::string_view label, std::string_view command) const {
  if (!sink_) return;
  std::size_t lineEnd = command.find("\r\n");
  std::string text(command.substr(0, lineEnd));
  if (lineEnd != std::string_view::npos && lineEnd + 2 < command.size()) {
    text += " (+" + std::to_string(command.size() - lineEnd - 2) + " bytes)";
  }
  write(label, ">", text);
}

void Trace::note(std::string_view label, std::string_view text) const { write(label, "-", text); }

void Trace::write(std::string_view label, std::string_view arrow, std::string_view text) const {
  if (!sink_) return;
  std::string line;
  line.reserve(label.size() + arrow.size() + text.size() + 6);
  line.append("[").append(label).append("] ").append(arrow).append(" ");
  // Replacing control characters keeps each entry on one line. Without the cast, UTF-8 bytes could
  // be negative chars, compare below 0x20 and turn into '?'.
  for (char c : text) line += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), sink_);
  std::fflush(sink_);
}

}  // namespace msnserver

#include "Command.h"

#include <charconv>

namespace msnp {

std::string_view Command::field(std::size_t index) const {
  return index < fields.size() ? std::string_view(fields[index]) : std::string_view();
}

std::optional<std::uint32_t> Command::trId() const { return parseUint32(field(0)); }

bool Command::isError() const {
  return name.size() == 3 && name[0] >= '0' && name[0] <= '9' && parseUint32(name).has_value();
}

int Command::errorCode() const { return isError() ? static_cast<int>(*parseUint32(name)) : 0; }

std::optional<std::uint32_t> parseUint32(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string formatLine(std::string_view name, const std::vector<std::string>& fields) {
  std::string line(name);
  for (const auto& field : fields) {
    line += ' ';
    line += field;
  }
  line += "\r\n";
  return line;
}

std::string formatPayloadCommand(std::string_view name, const std::vector<std::string>& fields,
                                 std::string_view payload) {
  std::vector<std::string> withLength = fields;
  withLength.push_back(std::to_string(payload.size()));
  std::string command = formatLine(name, withLength);
  command += payload;
  return command;
}

bool isSafeField(std::string_view field) {
  if (field.empty()) return false;
  for (char c : field) {
    if (c == ' ' || c == '\r' || c == '\n' || c == '\0' || c == '\t') return false;
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // ASCII only, and no locale call per letter: this runs on every message's headers.
  auto folded = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (folded(a[i]) != folded(b[i])) return false;
  return true;
}

}  // namespace msnp

/*
 * Gives checked access to a parsed command's parts and writes commands back into wire form.
 */
#include "Command.h"

namespace msnp {

std::string_view Command::field(std::size_t index) const {
  return index < fields.size() ? std::string_view(fields[index]) : std::string_view();
}

std::optional<std::uint32_t> Command::trId() const { return parseUint32(field(0)); }

bool Command::isError() const {
  // The first-digit test comes before the parse, so "911" is an error with code 911 while "USR"
  // has code 0.
  return name.size() == 3 && name[0] >= '0' && name[0] <= '9' && parseUint32(name).has_value();
}

int Command::errorCode() const { return isError() ? static_cast<int>(*parseUint32(name)) : 0; }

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
  // The length goes last: MSG with field 1 and payload "hello" becomes "MSG 1 5\r\nhello", with no
  // line end after the payload.
  std::vector<std::string> withLength = fields;
  withLength.push_back(std::to_string(payload.size()));
  std::string command = formatLine(name, withLength);
  command += payload;
  return command;
}

}  // namespace msnp

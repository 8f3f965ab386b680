// One protocol command as it travels on the wire, and the helpers to write one.
//
// Grammar (one command):
//   line    = name *(SP field) CRLF
//   name    = 3 characters: letters for commands, digits for errors ("217")
//   command = line [payload]      ; payload only for payload commands, whose
//                                 ; last field is the payload length in bytes
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FieldText.h"  // parseUint32, isSafeField, equalsIgnoringCase

namespace msnp {

struct Command {
  std::string name;                 // "USR", "MSG", "911", ...
  std::vector<std::string> fields;  // everything after the name, TrID included where present
  std::string payload;              // the bytes after the line, for payload commands

  // The field at `index`, or empty when the line has fewer fields: replies may
  // carry fewer fields than documented, and a missing one reads as empty.
  std::string_view field(std::size_t index) const;
  // The TrID (first field) when it is a number, else nullopt.
  std::optional<std::uint32_t> trId() const;
  // True for "NNN": a server error, whose code is `errorCode()`.
  bool isError() const;
  int errorCode() const;
};

// "NAME f1 f2\r\n". Fields must not contain spaces, CR or LF: callers encode
// names and handles before they get here.
std::string formatLine(std::string_view name, const std::vector<std::string>& fields);

// "NAME f1 f2 <len>\r\n<payload>": the length is the payload's size in bytes.
std::string formatPayloadCommand(std::string_view name, const std::vector<std::string>& fields,
                                 std::string_view payload);

}  // namespace msnp

// An optional log of every command a connection receives ("<") and sends
// (">"), one line each on stderr, e.g.
//   [ns bob@example.com] < ADD 9 FL alice@example.com Alice
//   [sb alice@example.com] > MSG bob@example.com Bob (+131 bytes)
// Payloads show only as their length. The digest of "USR t MD5 S" is masked:
// no password or digest of one is ever logged. Control bytes print as '?'.
// Io thread only.
#pragma once

#include <cstdio>
#include <string_view>

#include "Command.h"

namespace msnserver {

class Trace {
 public:
  explicit Trace(std::FILE* sink) : sink_(sink) {}

  bool enabled() const { return sink_ != nullptr; }
  void received(std::string_view label, const msnp::Command& command) const;
  // `command` as written to the wire: one line, maybe followed by a payload.
  void sent(std::string_view label, std::string_view command) const;
  void note(std::string_view label, std::string_view text) const;

 private:
  void write(std::string_view label, std::string_view arrow, std::string_view text) const;

  std::FILE* sink_;
};

}  // namespace msnserver

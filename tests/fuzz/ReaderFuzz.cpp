// Fuzz target for the command reader. Besides "never crashes", it checks the
// two properties the connections rely on: the commands read do not depend on
// how the stream is cut, and the buffer never grows past its limits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "CommandReader.h"
#include "UrlCodec.h"

namespace {

struct Read {
  std::vector<std::string> commands;
  bool error = false;
};

Read readAll(msnp::Sender sender, std::string_view bytes, std::size_t chunk) {
  const msnp::ReaderLimits limits{.maxLineBytes = 64, .maxPayloadBytes = 128};
  msnp::CommandReader reader(sender, limits);
  Read read;
  for (std::size_t pos = 0; pos < bytes.size() && !read.error; pos += chunk) {
    reader.feed(bytes.substr(pos, chunk));
    msnp::Command command;
    msnp::ReadResult result;
    while ((result = reader.next(command)) == msnp::ReadResult::Command) {
      std::string text = command.name;
      for (const auto& field : command.fields) text += ' ' + field;
      text += '|' + command.payload;
      read.commands.push_back(std::move(text));
    }
    read.error = result == msnp::ReadResult::Error;
    // A pending line plus a pending payload is the most it may hold.
    if (reader.buffered() > limits.maxLineBytes + limits.maxPayloadBytes + chunk + 2) std::abort();
  }
  return read;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (auto sender : {msnp::Sender::Server, msnp::Sender::Client}) {
    Read whole = readAll(sender, bytes, bytes.size() + 1);
    Read byByte = readAll(sender, bytes, 1);
    Read bySeven = readAll(sender, bytes, 7);
    if (whole.commands != byByte.commands || whole.commands != bySeven.commands) std::abort();
    if (whole.error != byByte.error || whole.error != bySeven.error) std::abort();
  }
  if (msnp::urlDecode(msnp::urlEncode(bytes)) != bytes) std::abort();
  return 0;
}

// Cuts a byte stream into commands. A pure object: the I/O layer feeds it the
// bytes it reads, in chunks of any size, and pops complete commands.
//
//   reader.feed(bytes);
//   Command command;
//   while (reader.next(command) == ReadResult::Command) handle(command);
//   if (reader.next(command) == ReadResult::Error) close the connection;
//
// Lines end at LF; a CR before it is dropped, so a peer that sends bare LF is
// still understood. Payload commands are known by name, per direction, since
// other lines also end in a number ("LST 1 BL 255 0 0").
//
// Limits: a line longer than `maxLineBytes`, or a payload longer than
// `maxPayloadBytes`, is dropped whole (the line up to its LF, its payload by
// counting bytes without storing them) and reading goes on in step with the
// stream; `droppedCommands()` counts them. Unrecoverable input makes the
// reader report Error and refuse all input until `reset`: a payload command
// whose length is not a number (where its payload ends is unknown), and one
// whose length is over `maxSkippedPayloadBytes`. Skipping costs no memory,
// but every line until the count is reached would be swallowed as payload:
// a length far beyond any real payload is a broken or hostile stream, and
// waiting for its bytes would leave the connection deaf meanwhile.
// A payload command's length is taken off its fields: "MSG a b 5" reads as
// name MSG, fields {a, b}, and five bytes of payload.
//
// Not thread-safe: one reader per connection, used by that connection's owner.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Command.h"

namespace msnp {

// Who sent the bytes being read: the payload commands differ.
enum class Sender {
  Server,  // MSG, NOT, IPG carry payloads
  Client,  // MSG, QRY carry payloads
};

enum class ReadResult { Command, NeedMore, Error };

struct ReaderLimits {
  std::size_t maxLineBytes = 4096;
  std::size_t maxPayloadBytes = 64 * 1024;  // longer ones are skipped by count
  // Longer ones make the stream unreadable. The largest payloads a server
  // sends (profile and mail notices) are a few KiB and a message at most
  // 1664 bytes. 1 MiB is far past them, and a payload that long that does
  // arrive is still skipped in seconds, well before a dead-link check.
  std::size_t maxSkippedPayloadBytes = 1024 * 1024;
};

class CommandReader {
 public:
  explicit CommandReader(Sender sender, ReaderLimits limits = {});

  // Appends bytes. Ignored after an error.
  void feed(std::string_view bytes);
  // Pops the next complete command into `out`, over the storage it has: a
  // caller that keeps one Command for its commands allocates for few of them.
  // `out` holds nothing of use unless Command is returned.
  ReadResult next(Command& out);
  // Forgets all buffered input and any error.
  void reset();

  std::size_t droppedCommands() const { return dropped_; }
  // Why the reader stopped, once next() has returned Error.
  const std::string& error() const { return error_; }
  // Bytes fed but not yet consumed.
  std::size_t buffered() const { return buffer_.size() - start_; }

 private:
  static constexpr std::size_t kTailBytes = 16;

  bool isPayloadCommand(std::string_view name) const;
  // Starts skipping a payload over the kept limit; false (and an error)
  // past the skippable one.
  bool skipPayload(std::uint32_t length, std::string_view line);
  void skipPayloadOfDroppedLine();
  void compact();

  Sender sender_;
  ReaderLimits limits_;
  std::string buffer_;
  std::size_t start_ = 0;  // first unconsumed byte of buffer_
  // Set while a line is being dropped (too long) or a payload skipped.
  bool droppingLine_ = false;
  std::string droppedHead_;  // first bytes of the line being dropped
  std::string droppedTail_;  // its last kTailBytes bytes
  std::size_t payloadBytesToSkip_ = 0;
  // A line whose payload has not fully arrived yet.
  bool havePendingLine_ = false;
  Command pending_;
  std::size_t pendingPayloadBytes_ = 0;
  std::size_t dropped_ = 0;
  std::string error_;
};

// Splits one line (without its line end) into a command: name and fields.
// Runs of spaces count as one separator. Returns false for an empty line.
bool splitLine(std::string_view line, Command& out);

}  // namespace msnp

/*
 * Buffers incoming bytes and cuts them into commands, staying in step with the stream even when a
 * command is too big to keep. feed() appends and next() loops over a small state machine: first
 * finish a payload being skipped, then one being awaited, then read a line. That order matters,
 * because payload bytes may contain line ends and must never be searched for commands. `start_`
 * marks what is consumed, and an error stops both methods until reset().
 */
#include "CommandReader.h"

#include <algorithm>
#include <string>

namespace msnp {

CommandReader::CommandReader(Sender sender, ReaderLimits limits) : sender_(sender), limits_(limits) {}

void CommandReader::feed(std::string_view bytes) {
  if (!error_.empty()) return;
  // Skipping an oversized payload needs no buffer at all.
  if (payloadBytesToSkip_ > 0) {
    // next() returns with a skip unfinished only after using up the buffer, so the new bytes are
    // the payload's continuation and can be dropped from the front.
    std::size_t skipped = std::min(payloadBytesToSkip_, bytes.size());
    payloadBytesToSkip_ -= skipped;
    bytes.remove_prefix(skipped);
  }
  buffer_.append(bytes.data(), bytes.size());
}

// The count of dropped commands is kept across resets.
void CommandReader::reset() {
  buffer_.clear();
  start_ = 0;
  droppingLine_ = false;
  payloadBytesToSkip_ = 0;
  havePendingLine_ = false;
  pending_ = Command{};
  pendingPayloadBytes_ = 0;
  droppedHead_.clear();
  droppedTail_.clear();
  error_.clear();
}

bool CommandReader::isPayloadCommand(std::string_view name) const {
  if (name == "MSG") return true;
  if (sender_ == Sender::Server) return name == "NOT" || name == "IPG";
  return name == "QRY";
}

void CommandReader::compact() {
  if (start_ == buffer_.size()) {
    buffer_.clear();
    // Moving the rest down only once more than half is consumed keeps the copying small: with
    // 10000 bytes buffered, it happens from `start_` 5001 on. Views into the buffer do not survive
    // this call.
    start_ = 0;
  } else if (start_ > 4096 && start_ > buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

ReadResult CommandReader::next(Command& out) {
  for (;;) {
    if (!error_.empty()) return ReadResult::Error;
    if (payloadBytesToSkip_ > 0) {
      std::size_t skipped = std::min(payloadBytesToSkip_, buffer_.size() - start_);
      payloadBytesToSkip_ -= skipped;
      start_ += skipped;
      compact();
      if (payloadBytesToSkip_ > 0) return ReadResult::NeedMore;
    }

    if (havePendingLine_) {
      // The line is already parsed and consumed, so further chunks only need a size check here.
      if (buffer_.size() - start_ < pendingPayloadBytes_) return ReadResult::NeedMore;
      pending_.payload.assign(buffer_, start_, pendingPayloadBytes_);
      start_ += pendingPayloadBytes_;
      compact();
      havePendingLine_ = false;
      out = std::move(pending_);
      pending_ = Command{};
      return ReadResult::Command;
    }

    std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
    std::size_t lf = rest.find('\n');
    // An unfinished line counts as too long as soon as its buffered part passes the limit, so a
    // peer that sends no LF cannot grow the buffer without end.
    if (droppingLine_ || (lf == std::string_view::npos ? rest.size() : lf) > limits_.maxLineBytes) {
      // Too long: keep only its name and its last bytes, enough to know
      // whether a payload follows and how long it is, so we stay in step.
      std::string_view part = rest.substr(0, lf == std::string_view::npos ? rest.size() : lf);
      // Four bytes, to hold the name and the space that must follow it.
      if (!droppingLine_) droppedHead_.assign(part.substr(0, 4));
      // The line may end many chunks later, so the tail is gathered across them. Its 16 bytes hold
      // a space, the ten digits of the largest 32-bit length and a CR.
      droppedTail_ += part.substr(part.size() > kTailBytes ? part.size() - kTailBytes : 0);
      if (droppedTail_.size() > kTailBytes) droppedTail_.erase(0, droppedTail_.size() - kTailBytes);
      droppingLine_ = true;
      if (lf == std::string_view::npos) {
        start_ = buffer_.size();
        compact();
        return ReadResult::NeedMore;
      }
      start_ += lf + 1;
      compact();
      droppingLine_ = false;
      ++dropped_;
      // This may set an error or a skip; the top of the loop acts on either.
      skipPayloadOfDroppedLine();
      continue;
    }
    if (lf == std::string_view::npos) return ReadResult::NeedMore;

    std::string_view line = rest.substr(0, lf);
    start_ += lf + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Split into `out` itself: the storage of a Command its caller reuses
    // serves again, with no allocation for each command.
    if (!splitLine(line, out)) {
      compact();
      continue;  // blank line: nothing to do
    }

    if (!isPayloadCommand(out.name)) {
      compact();
      return ReadResult::Command;
    }

    auto length = out.fields.empty() ? std::nullopt : parseUint32(out.fields.back());
    if (!length) {
      error_ = "payload length is not a number in: " + std::string(line.substr(0, 80));
      return ReadResult::Error;
    }
    out.fields.pop_back();
    // `line` still points into the buffer here, so compact() must wait until the error text has
    // been built.
    if (*length > limits_.maxPayloadBytes) {
      if (!skipPayload(*length, line)) return ReadResult::Error;
      ++dropped_;
      continue;
    }
    if (buffer_.size() - start_ >= *length) {  // the payload is here already
      out.payload.assign(buffer_, start_, *length);
      start_ += *length;
      compact();
      return ReadResult::Command;
    }
    // The parsed line moves out of `out`, which the caller may reuse before the payload is
    // complete.
    pending_ = std::move(out);
    pendingPayloadBytes_ = *length;
    havePendingLine_ = true;
  }
}

bool CommandReader::skipPayload(std::uint32_t length, std::string_view line) {
  if (length > limits_.maxSkippedPayloadBytes) {
    error_ = "payload length " + std::to_string(length) + " is past any a peer sends (" +
             std::to_string(limits_.maxSkippedPayloadBytes) +
             " bytes) in: " + std::string(line.substr(0, 80));
    return false;
  }
  payloadBytesToSkip_ = length;
  return true;
}

// The payload is skipped however short it is, since its command is gone. For a line "MSG ... 120",
// the next 120 bytes are passed over; read as lines, they would yield false commands.
void CommandReader::skipPayloadOfDroppedLine() {
  std::string_view tail(droppedTail_);
  if (!tail.empty() && tail.back() == '\r') tail.remove_suffix(1);
  std::string_view head(droppedHead_);
  bool payload = head.size() == 4 && head[3] == ' ' && isPayloadCommand(head.substr(0, 3));
  auto space = tail.rfind(' ');
  auto length = space == std::string_view::npos ? std::nullopt : parseUint32(tail.substr(space + 1));
  if (payload && !length) error_ = "overlong payload command without a readable length";
  if (payload && length) skipPayload(*length, "an overlong " + std::string(head.substr(0, 3)) + " line");
  droppedHead_.clear();
  droppedTail_.clear();
}

bool splitLine(std::string_view line, Command& out) {
  // Every part of `out` is assigned, over the storage it already has.
  out.name.clear();
  out.payload.clear();
  std::size_t fields = 0;
  bool first = true;
  std::size_t pos = 0;
  while (pos < line.size()) {
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos == line.size()) break;
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view token = line.substr(pos, end - pos);
    if (first) {
      out.name.assign(token);
      first = false;
    } else if (fields < out.fields.size()) {
      out.fields[fields++].assign(token);
    } else {
      out.fields.emplace_back(token);
      ++fields;
    }
    pos = end;
  }
  // Cuts off fields left from a longer earlier command: after one with five, "LST 1 BL" leaves
  // two.
  out.fields.resize(fields);
  return !first;
}

}  // namespace msnp

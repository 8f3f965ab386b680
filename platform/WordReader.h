// The prompt's word, read the same way on every platform from a source of
// single bytes (internal to platform/; used by ConsoleInput::readWord).
#pragma once

#include <cstddef>
#include <string>

#include "Platform.h"

namespace platform {

// What a byte source gives besides a byte (0 to 255).
inline constexpr int kEndOfInput = -1;  // input ended, or a read error
inline constexpr int kStopped = -2;     // a stop was requested

struct WordEnd {
  ConsoleInput::WordRead result;
  int last;  // the last thing `nextByte` gave: '\n', kEndOfInput or kStopped
};

// Skips blanks and empty lines, keeps at most `maxBytes` bytes of the word
// that follows in `word`, and reads and drops the rest of the word and of
// its line, so none of it is taken as keys. `nextByte()` waits for a byte.
template <typename NextByte>
WordEnd readWordFrom(NextByte&& nextByte, std::size_t maxBytes, std::string& word) {
  const auto isSpace = [](int byte) {
    return byte == ' ' || byte == '\t' || byte == '\n' || byte == '\v' || byte == '\f' || byte == '\r';
  };
  word.clear();
  ConsoleInput::WordRead result = ConsoleInput::WordRead::kWord;
  int byte = nextByte();
  while (byte >= 0 && isSpace(byte)) byte = nextByte();
  if (byte == kEndOfInput) result = ConsoleInput::WordRead::kEndOfInput;
  for (; byte >= 0 && !isSpace(byte); byte = nextByte()) {
    if (word.size() < maxBytes) word.push_back(static_cast<char>(byte));
  }
  while (byte >= 0 && byte != '\n') byte = nextByte();
  if (byte == kStopped) result = ConsoleInput::WordRead::kInterrupted;
  return {result, byte};
}

}  // namespace platform

// The MIME payload of switchboard messages: building a text message,
// reading one, and splitting long texts to fit the payload limit.
//
// Grammar (payload):
//   payload = *(header CRLF) CRLF body     ; a lone LF is accepted in headers
//   header  = name ":" [SP] value           ; names compare case-insensitively
//   Content-Type: type/subtype *(";" [SP] param "=" value)
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace msnp {

// The largest switchboard payload, headers included, a server relays.
inline constexpr std::size_t kMaxMessagePayloadBytes = 1664;

// The headers we send before every text body.
std::string_view textMessageHeaders();
// The longest body that fits one message after those headers.
std::size_t maxTextBodyBytes();

// A complete text/plain; charset=UTF-8 payload for `body` (which must fit).
std::string buildTextMessage(std::string_view body);

enum class MessageKind {
  Text,    // text/plain: an instant message
  Typing,  // text/x-msmsgscontrol
  Other,   // invitations, profiles, unknown types: never shown as messages
};

struct ParsedMessage {
  MessageKind kind = MessageKind::Other;
  std::string text;  // the body in UTF-8, for Text only
};

// Reads a payload. A missing Content-Type means text/plain (the MIME
// default). charset=UTF-8 bodies are kept as they are; any other or no
// charset is read as ISO-8859-1 and converted to UTF-8.
ParsedMessage parseMessage(std::string_view payload);

std::string latin1ToUtf8(std::string_view text);

// Cuts `text` into pieces of at most `maxBytes` bytes (>= 4), never inside
// a UTF-8 character nor between the CR and LF of a line end. Invalid UTF-8
// is cut like single-byte characters. An empty text gives no pieces.
std::vector<std::string> splitUtf8(std::string_view text, std::size_t maxBytes);

// Every lone LF or CR becomes CRLF: the line end a message body uses.
std::string toCrlf(std::string_view text);

}  // namespace msnp

/*
 * Converts between message text and switchboard payloads, and holds the UTF-8 and line-end helpers
 * for doing so. toCrlf can make a text longer, so it has to run before splitUtf8 for the pieces to
 * keep to maxTextBodyBytes; buildTextMessage then puts the fixed headers in front of one piece. In
 * the other direction parseMessage walks the headers, classifies the payload by its content type
 * and hands back the body as UTF-8, through latin1ToUtf8 where needed. Nothing is kept between
 * calls.
 */
#include "Mime.h"

#include <algorithm>

#include "Command.h"

namespace msnp {
namespace {

// The empty line at the end closes the headers; without it parseMessage would read the body as
// more headers.
constexpr std::string_view kTextHeaders =
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=UTF-8\r\n"
    "X-MMS-IM-Format: FN=Arial; EF=; CO=0; CS=0; PF=22\r\n"
    "\r\n";

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Length of the UTF-8 sequence starting at text[pos], or 1 when it is not a
// valid sequence (so bad bytes are cut like single characters).
std::size_t characterLength(std::string_view text, std::size_t pos) {
  auto lead = static_cast<unsigned char>(text[pos]);
  std::size_t length = lead < 0x80                   ? 1
                       : lead >= 0xF0 && lead < 0xF8 ? 4
                       : lead >= 0xE0                ? 3
                       : lead >= 0xC0                ? 2
                                                     : 1;
  // A sequence cut off by the end of the text counts as one byte, which also keeps the loop below
  // inside the text.
  if (pos + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    if (!isContinuationByte(text[pos + i])) return 1;
  }
  return length;
}

}  // namespace

std::string_view textMessageHeaders() { return kTextHeaders; }

// The headers take 113 bytes, so 1664 - 113 leaves 1551 for the body.
std::size_t maxTextBodyBytes() { return kMaxMessagePayloadBytes - kTextHeaders.size(); }

std::string buildTextMessage(std::string_view body) {
  std::string payload(kTextHeaders);
  payload += body;
  return payload;
}

ParsedMessage parseMessage(std::string_view payload) {
  std::size_t pos = 0;
  // A view into the payload once a header sets it; if the header is repeated, the last one wins.
  std::string_view contentType = "text/plain";
  for (;;) {
    std::size_t lf = payload.find('\n', pos);
    if (lf == std::string_view::npos) return {};  // no end of headers: not a message we can read
    std::string_view line = payload.substr(pos, lf - pos);
    pos = lf + 1;
    // With the CR gone, an empty line ends the headers whether it was sent as CRLF or as a lone
    // LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    auto colon = line.find(':');
    // A line without a colon is skipped, not held against the whole message.
    if (colon == std::string_view::npos) continue;
    if (equalsIgnoringCase(trimmed(line.substr(0, colon)), "content-type"))
      contentType = trimmed(line.substr(colon + 1));
  }
  std::string_view body = payload.substr(pos);

  std::string_view type = contentType;
  std::string_view params;
  if (auto semicolon = type.find(';'); semicolon != std::string_view::npos) {
    params = type.substr(semicolon + 1);
    type = trimmed(type.substr(0, semicolon));
  }
  if (equalsIgnoringCase(type, "text/x-msmsgscontrol")) return {MessageKind::Typing, {}};
  if (!equalsIgnoringCase(type, "text/plain")) return {};

  std::string_view charset;
  while (!params.empty()) {
    auto semicolon = params.find(';');
    std::string_view param = trimmed(params.substr(0, semicolon));
    params = semicolon == std::string_view::npos ? std::string_view() : params.substr(semicolon + 1);
    auto equals = param.find('=');
    if (equals == std::string_view::npos || !equalsIgnoringCase(trimmed(param.substr(0, equals)), "charset"))
      continue;
    std::string_view value = trimmed(param.substr(equals + 1));
    // The size test keeps a value of one lone quote from being taken as both its opening and
    // closing one.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    charset = value;
  }
  if (equalsIgnoringCase(charset, "utf-8") || equalsIgnoringCase(charset, "utf8"))
    return {MessageKind::Text, std::string(body)};
  return {MessageKind::Text, latin1ToUtf8(body)};
}

std::string latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Plain char may be signed; without the cast, byte 0xE9 could compare as negative and pass for
    // ASCII.
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      // 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

std::vector<std::string> splitUtf8(std::string_view text, std::size_t maxBytes) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    // Takes whole characters while they fit. With maxBytes 4, "abc" and a two-byte character would
    // make 5, so the piece ends after "abc". A maxBytes smaller than a character would leave end
    // at start and the outer loop would never finish.
    for (;;) {
      std::size_t next = end + characterLength(text, end);
      if (next - start > maxBytes) break;
      end = next;
      if (end == text.size()) break;
    }
    // Keep a CRLF together: the next piece starts with the LF's line instead.
    if (end < text.size() && end - start > 1 && text[end - 1] == '\r' && text[end] == '\n') --end;
    pieces.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return pieces;
}

std::string toCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // Skips the LF of an existing CRLF, which would otherwise come out as a second line end.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace msnp

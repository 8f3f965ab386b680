/*
 * Checks text routines that need no socket: reading a payload into a kind and UTF-8 text, building
 * one, cutting long text, normalising line ends and parsing host and port. Inputs sit in tables
 * beside their expected results, and the loops use EXPECT, so one bad row does not hide the rest.
 * The pieces must also work together: text cut to maxTextBodyBytes() still has to fit once
 * buildTextMessage adds the headers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Events.h"
#include "Mime.h"

namespace msnp {
namespace {

// Header names, the type and the charset compare without regard to case, and quotes around the
// charset are dropped. Only the first blank line ends the headers, so a later one stays in the
// text. With no blank line the kind is Other, even for text/plain.
TEST(Mime, ContentTypesAndCharsets) {
  struct Case {
    std::string payload;
    MessageKind kind;
    std::string text;
  };
  const Case cases[] = {
      {"MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\nX-MMS-IM-Format: FN=Arial\r\n\r\nnow",
       MessageKind::Text, "now"},
      {"Content-Type: text/plain;charset=utf-8\r\n\r\n\xE5\x90\x8D", MessageKind::Text, "\xE5\x90\x8D"},
      {"content-type:TEXT/PLAIN; CHARSET=\"UTF-8\"\n\nlf only", MessageKind::Text, "lf only"},
      {"Content-Type: text/plain\r\n\r\ncaf\xE9", MessageKind::Text, "caf\xC3\xA9"},  // ISO-8859-1
      {"MIME-Version: 1.0\r\n\r\nno type", MessageKind::Text, "no type"},             // the MIME default
      {"Content-Type: text/plain; charset=UTF-8\r\n\r\nline\r\n\r\nbreaks", MessageKind::Text,
       "line\r\n\r\nbreaks"},
      {"Content-Type: text/plain; charset=UTF-8\r\n\r\n", MessageKind::Text, ""},
      {"Content-Type: text/x-msmsgscontrol\r\nTypingUser: a@b.c\r\n\r\n\r\n", MessageKind::Typing, ""},
      {"Content-Type: text/x-msmsgsinvite; charset=UTF-8\r\n\r\nInvitation-Command: INVITE",
       MessageKind::Other, ""},
      {"Content-Type: text/x-msmsgsprofile\r\n\r\n", MessageKind::Other, ""},
      {"Content-Type: text/plain; charset=UTF-8\r\nno blank line", MessageKind::Other, ""},
      {"", MessageKind::Other, ""},
  };
  for (const auto& c : cases) {
    ParsedMessage parsed = parseMessage(c.payload);
    EXPECT_EQ(parsed.kind, c.kind) << c.payload;
    EXPECT_EQ(parsed.text, c.text) << c.payload;
  }
}

TEST(Mime, BuiltMessagesFitAndReadBack) {
  std::string payload = buildTextMessage("h\xC3\xA9");
  EXPECT_EQ(parseMessage(payload).text, "h\xC3\xA9");
  // Equality, not just a bound: a larger body would overflow the payload and a smaller one would
  // waste room.
  EXPECT_EQ(textMessageHeaders().size() + maxTextBodyBytes(), kMaxMessagePayloadBytes);
}

TEST(Mime, SplitsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::vector<std::string> pieces;
  };
  // With max 4, the é after "abc" would take bytes 4 and 5, so the cut moves back to 3 bytes.
  // Empty text gives no pieces, not one empty piece.
  const Case cases[] = {
      {"", 4, {}},
      {"abcdefgh", 4, {"abcd", "efgh"}},
      {"ab\xC3\xA9", 4, {"ab\xC3\xA9"}},
      {"abc\xC3\xA9", 4, {"abc", "\xC3\xA9"}},                    // not inside é
      {"a\xF0\x9F\x98\x80z", 4, {"a", "\xF0\x9F\x98\x80", "z"}},  // nor inside an emoji
      {"abc\r\ndef", 4, {"abc", "\r\nde", "f"}},                  // nor between CR and LF
      {"\xE2\x80\x94\xE2\x80\x94", 5, {"\xE2\x80\x94", "\xE2\x80\x94"}},
      {"\x80\x80\x80\x80\x80", 4, {"\x80\x80\x80\x80", "\x80"}},  // bad UTF-8: cut bytewise
      {"\xE2\x80", 4, {"\xE2\x80"}},                              // truncated sequence
  };
  for (const auto& c : cases) EXPECT_EQ(splitUtf8(c.text, c.max), c.pieces) << c.text;

  std::string longText(5000, 'x');
  for (const auto& piece : splitUtf8(longText, maxTextBodyBytes()))
    EXPECT_LE(buildTextMessage(piece).size(), kMaxMessagePayloadBytes);
}

// A lone CR counts as a line end too, and an existing CRLF is not doubled.
TEST(Mime, LineEndsBecomeCrlf) {
  EXPECT_EQ(toCrlf("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(toCrlf("plain"), "plain");
}

TEST(Endpoint, Parsing) {
  struct Case {
    std::string text;
    std::string expected;  // empty: rejected
  };
  // A missing port becomes 1863, but a colon with nothing after it is rejected. Ports run from 1
  // to 65535, and an IPv6 address needs brackets, since its own colons would hide where the port
  // starts.
  const Case cases[] = {
      {"messenger.hotmail.com:1863", "messenger.hotmail.com:1863"},
      {"127.0.0.1:40000", "127.0.0.1:40000"},
      {"host", "host:1863"},
      {"[::1]:5000", "[::1]:5000"},
      {"[::1]", "[::1]:1863"},
      {"host:0", ""},
      {"host:65536", ""},
      {"host:", ""},
      {":1863", ""},
      {"", ""},
      {"a b:1863", ""},
      {"::1:1863", ""},
      {"host:12x", ""},
  };
  for (const auto& c : cases) {
    auto endpoint = parseEndpoint(c.text);
    EXPECT_EQ(endpoint ? toString(*endpoint) : "", c.expected) << c.text;
  }
}

}  // namespace
}  // namespace msnp

/*
 * Pins down the text helpers of the protocol with fixed inputs and expected outputs: URL coding,
 * login and challenge digests, display of untrusted text, and the check on handles. Each test
 * calls free functions directly and shares no state with the others, so order does not matter.
 * Most run through tables or loops that print the failing input.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "Command.h"
#include "Digest.h"
#include "InertText.h"
#include "NotificationSession.h"
#include "UrlCodec.h"

namespace msnp {
namespace {

TEST(UrlCodec, DecodeIsLenient) {
  using namespace std::string_literals;
  // The NUL case needs the s suffix: built from a plain literal, the string would end at the NUL
  // and be empty.
  const std::pair<std::string, std::string> cases[] = {
      {"Bob%20%C3%89", "Bob \xC3\x89"},
      {"100%25", "100%"},
      {"a+b", "a+b"},                          // not form encoding
      {"%G1%2", "%G1%2"},                      // malformed escapes stay literal
      {"raw\xE7\x8E\x8B", "raw\xE7\x8E\x8B"},  // never-encoded UTF-8
      {"%00", "\0"s},
  };
  for (const auto& [encoded, decoded] : cases) EXPECT_EQ(urlDecode(encoded), decoded) << encoded;
}

TEST(UrlCodec, EncodeProducesOneSafeFieldAndRoundTrips) {
  EXPECT_EQ(urlEncode("Auto Bot"), "Auto%20Bot");
  EXPECT_EQ(urlEncode("a.b_c~d@e-f"), "a.b_c~d@e-f");
  // Unencoded, the CR LF in here would end the line and let the rest pass as a second command.
  const std::string nasty = "x y%z\r\nMSG 1 U 5\xC3\x89+";
  EXPECT_TRUE(isSafeField(urlEncode(nasty)));
  EXPECT_EQ(urlDecode(urlEncode(nasty)), nasty);
}

TEST(Digest, KnownVectors) {
  // Comparing whole strings also fixes the form of the digest: 32 lowercase hex digits.
  EXPECT_EQ(loginDigest("1718300000.123456789", "hunter2"), "4cd7d944e179620f85ddf04b0b250bb0");
  EXPECT_EQ(challengeAnswer("11111111111111111111"), "3b6666b60157322b6fc6e41a115968f5");
  EXPECT_EQ(challengeAnswer("12345678901234567890"), "8ba1bb9d6dbf624fee31a2053af5fdd0");
}

TEST(InertText, LeavesNothingThatCouldDriveATerminal) {
  using namespace std::string_literals;
  // C1 controls show as M-^ plus the character 0x40 above their low bits: U+0085 gives 0x05, hence
  // M-^E. The literal is split after \x9B because a hex escape would swallow the digits of "31m".
  const std::pair<std::string, std::string> cases[] = {
      {"alice@example.com Alice \xE7\x8E\x8B", "alice@example.com Alice \xE7\x8E\x8B"},
      {"\x1B]0;owned\x07", "^[]0;owned^G"},
      {"tab\there\r\nDEL\x7F", "tab^Ihere^M^JDEL^?"},
      {"\0"s, "^@"},
      {"C1 \xC2\x9B"
       "31m \xC2\x85 \xC2\xA0",
       "C1 M-^[31m M-^E \xC2\xA0"},
      {"bare \x9B byte", "bare \xEF\xBF\xBD byte"},  // a raw C1 byte is no valid UTF-8
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"cut \xE7\x8E", "cut \xEF\xBF\xBD"},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(inertText(raw), shown) << raw;
}

TEST(Handles, NoControlCharacterRidesInOne) {
  EXPECT_TRUE(isValidHandle("alice@example.com"));
  EXPECT_TRUE(isValidHandle("\xE7\x8E\x8B@example.com"));
  for (const char* bad : {"", "a b@example.com", "evil\x1B[2J@example.com", "bell\x07@x", "del\x7F@x",
                          "c1\xC2\x9B@x", "cr\r@x"})
    EXPECT_FALSE(isValidHandle(bad)) << bad;
  EXPECT_FALSE(isValidHandle(std::string(130, 'a')));
  // Long identifiers are looked at several bytes at a time: a bad byte is
  // found wherever it stands, and every printable byte passes.
  const std::string good = "someone.with.a.long.name@example.com";
  for (const char* bad : {" ", "\t", "\x1B", "\x7F", "\xC2\x85", "\xFF\x01"}) {
    // The bound is inclusive so that the bad bytes are also appended after the last character.
    for (std::size_t at = 0; at <= good.size(); ++at) {
      std::string handle = good;
      handle.insert(at, bad);
      EXPECT_FALSE(isValidHandle(handle)) << at << ": " << handle;
    }
  }
  std::string printable;
  // '!' to '~' is 0x21 to 0x7E, 94 bytes, leaving out space and DEL, which are refused above.
  for (char c = '!'; c <= '~'; ++c) printable += c;
  EXPECT_TRUE(isValidHandle(printable));
  // U+00A0 passes although U+0085, with the same lead byte 0xC2, does not: the second byte
  // decides.
  EXPECT_TRUE(isValidHandle("\xC2\xA0\xE7\x8E\x8B\xF0\x9F\x98\x80@example.com"));
}

}  // namespace
}  // namespace msnp

// The text routines: UTF-8 decoding with standard replacement, the bounded
// narrow-to-UTF-8 copy, the console write and the inert display of control
// characters.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "TextRoutines.h"

namespace {

struct DecodeCase {
  const char* name;
  std::string utf8;
  std::u16string wide;
};
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class Utf8ToWide : public testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8ToWide, DecodesAndReplacesEachMaximalIllFormedSubpart) {
  EXPECT_EQ(utf8ToWide(GetParam().utf8), GetParam().wide);
}

constexpr char16_t R = 0xFFFD;

INSTANTIATE_TEST_SUITE_P(Table, Utf8ToWide,
                         testing::Values(DecodeCase{"Empty", "", u""}, DecodeCase{"Ascii", "now", u"now"},
                                         DecodeCase{"Chinese", "\xe5\x90\x8d\xe5\xad\x97", u"名字"},
                                         DecodeCase{"AstralBecomesSurrogatePair", "\xf0\x9f\x98\x80",
                                                    u"\U0001F600"},
                                         DecodeCase{"TruncatedFourByteAtEnd", "\xf0\x9f\x98", {R}},
                                         DecodeCase{"TruncatedFourByteBeforeAscii",
                                                    "\xf0\x9f\x98"
                                                    "A",
                                                    {R, u'A'}},
                                         DecodeCase{"OverlongSlashIsTwo", "\xc0\xaf", {R, R}},
                                         DecodeCase{"OverlongThreeByteIsThree", "\xe0\x80\xaf", {R, R, R}},
                                         DecodeCase{"EncodedSurrogateIsThree", "\xed\xa0\x80", {R, R, R}},
                                         DecodeCase{"AboveUnicodeIsFour", "\xf4\x90\x80\x80", {R, R, R, R}},
                                         DecodeCase{"LoneContinuation",
                                                    "a\x80"
                                                    "b",
                                                    {u'a', R, u'b'}},
                                         DecodeCase{"NeverALead", "\xff\xfe", {R, R}},
                                         DecodeCase{"TruncatedThenWhole", "\xe6\x97\xe6\x97\xa5", {R, u'日'}},
                                         // The example of the Unicode standard's chapter 3.
                                         DecodeCase{"StandardExample",
                                                    "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
                                                    {u'a', R, R, R, u'b', R, u'c', R, R, u'd'}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CopyCase {
  const char* name;
  std::string text;
  std::size_t expectedLength;  // bytes kept, terminator not counted
};
void PrintTo(const CopyCase& c, std::ostream* out) { *out << c.name; }

class AnsiToUtf8 : public testing::TestWithParam<CopyCase> {};

TEST_P(AnsiToUtf8, TerminatesWithinTheBufferAndKeepsCharactersWhole) {
  char out[kTextBufferSize];
  std::memset(out, 'x', sizeof out);
  const std::size_t written = ansiToUtf8(GetParam().text.c_str(), out);
  EXPECT_EQ(written, GetParam().expectedLength + 1);
  EXPECT_EQ(std::string(out), GetParam().text.substr(0, GetParam().expectedLength));
}

INSTANTIATE_TEST_SUITE_P(
    Table, AnsiToUtf8,
    testing::Values(CopyCase{"Empty", "", 0}, CopyCase{"Short", "現在時間 9 : 5 : 3", 22},
                    CopyCase{"FillsExactly", std::string(1023, 'a'), 1023},
                    CopyCase{"OneByteTooLong", std::string(1024, 'a'), 1023},
                    CopyCase{"ThreeByteCharacterFitsAtEnd", std::string(1020, 'a') + "中", 1023},
                    CopyCase{"ThreeByteCharacterWouldBeCut", std::string(1022, 'a') + "中", 1022},
                    CopyCase{"FourByteCharacterWouldBeCut", std::string(1020, 'a') + "\xf0\x9f\x98\x80",
                             1020}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WriteConsoleWide, WritesUtf8ThroughTheGivenStreamInProgramOrder) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* console = open_memstream(&buffer, &size);
  std::fputs("[", console);
  writeConsoleWide(u"名字\U0001F600", console);
  writeConsoleWide(std::u16string{u'a', char16_t(0xD800), u'b'}, console);  // unpaired surrogate
  std::fputs("]", console);
  std::fclose(console);
  EXPECT_EQ(std::string(buffer, size),
            "[名字\xf0\x9f\x98\x80"
            "a\xef\xbf\xbd"
            "b]");
  std::free(buffer);
}

TEST(InertControls, ShowsControlCharactersInCaretNotationAndKeepsTabAndNewline) {
  const std::u16string text{u'a',  0x1B, u'[', u'2', u'J', 0x07, u'\r', u'\t',
                            u'\n', 0x00, 0x7F, 0x85, 0x9B, 0x9F, 0xA0,  u'名'};
  EXPECT_EQ(inertControls(text), u"a^[[2J^G^M\t\n^@^?M-^EM-^[M-^_\u00A0名");
}

TEST(ShownIdentifier, IsUtf8WithControlsMadeInert) {
  EXPECT_EQ(shownIdentifier("bob@example.com"), "bob@example.com");
  EXPECT_EQ(shownIdentifier("evil\x1b]0;pwned\x07@example.com"), "evil^[]0;pwned^G@example.com");
  EXPECT_EQ(shownIdentifier("\xc2\x9b"
                            "31m\xff"),
            "M-^[31m\xef\xbf\xbd");
}

}  // namespace

// The text routines: UTF-8 decoding with standard replacement, the bounded
// conversion of system narrow text to UTF-8, the console write and the inert
// display of control characters. The same tables hold on every platform.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "CapturedStream.h"
#include "Platform.h"
#include "TextForms.h"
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
                                         // Wine's converter dropped what follows a sequence
                                         // cut short near the end, and took E0 80 as one part.
                                         DecodeCase{"TruncatedThenAsciiAtEnd",
                                                    "\xe6"
                                                    "A",
                                                    {R, u'A'}},
                                         DecodeCase{"OverlongPrefixAtEndIsTwo", "\xe0\x80", {R, R}},
                                         // The example of the Unicode standard's chapter 3.
                                         DecodeCase{"StandardExample",
                                                    "\x61\xf1\x80\x80\xe1\x80\xc2\x62\x80\x63\x80\xbf\x64",
                                                    {u'a', R, R, R, u'b', R, u'c', R, R, u'd'}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ConversionCase {
  const char* name;
  std::string systemText;  // the input, in the system's narrow text
  std::string utf8;        // what is kept of it, in UTF-8
};
void PrintTo(const ConversionCase& c, std::ostream* out) { *out << c.name; }

class AnsiToUtf8 : public testing::TestWithParam<ConversionCase> {};

TEST_P(AnsiToUtf8, TerminatesWithinTheBufferAndKeepsCharactersWhole) {
  char out[kTextBufferSize];
  std::memset(out, 'x', sizeof out);
  const std::size_t written = ansiToUtf8(GetParam().systemText.c_str(), out);
  EXPECT_EQ(written, GetParam().utf8.size() + 1);
  ASSERT_NE(std::memchr(out, '\0', sizeof out), nullptr);
  EXPECT_EQ(std::string(out), GetParam().utf8);
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string result;
  for (std::size_t i = 0; i < times; ++i) result += text;
  return result;
}

std::vector<ConversionCase> conversionCases() {
  const std::string a1020(1020, 'a');
  const std::string a1022(1022, 'a');
  const std::string a1023(1023, 'a');
  std::vector<ConversionCase> cases{
      {"Empty", "", ""},
      {"Short", "現在時間 9 : 5 : 3", utf8(u8"現在時間 9 : 5 : 3")},
      {"FillsExactly", a1023, a1023},
      {"OneByteTooLong", a1023 + "a", a1023},
      {"ThreeByteCharacterFitsAtEnd", a1020 + "中", a1020 + utf8(u8"中")},
      {"ThreeByteCharacterWouldBeCut", a1022 + "中", a1022},
      // With its terminator 1025 units, one more than the wide buffer holds.
      {"CharacterAfterAFullBufferIsDropped", a1023 + "中", a1023},
      // 341 characters of three bytes are 1023 bytes.
      {"ManyCharactersAreCutWhole", repeated("中", 400), repeated(utf8(u8"中"), 341)},
  };
#if !defined(_WIN32)
  // Code page 950 has no character outside the Basic Multilingual Plane.
  cases.push_back({"FourByteCharacterWouldBeCut", a1020 + "\xf0\x9f\x98\x80", a1020});
#endif
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, AnsiToUtf8, testing::ValuesIn(conversionCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteConsoleWide, WritesTheSystemsNarrowTextThroughTheGivenStreamInProgramOrder) {
  CapturedStream console;
  std::fputs("[", console.stream());
  writeConsoleWide(u"名字\u00E9", console.stream());
  writeConsoleWide(std::u16string{u'a', char16_t(0xD800), u'b'}, console.stream());  // unpaired surrogate
  std::fputs("]", console.stream());
  EXPECT_EQ(console.take(), "[名字" + kShownEAcute + "a" + kShownReplacement + "b]");
}

#if !defined(_WIN32)
TEST(WriteConsoleWide, WritesCharactersOutsideTheBasicPlaneWhole) {
  CapturedStream console;
  writeConsoleWide(u"\U0001F600", console.stream());
  EXPECT_EQ(console.take(), "\xf0\x9f\x98\x80");
  // A long text is written in pieces: none may part a pair, wherever it falls.
  for (std::size_t before = 500; before < 1100; ++before) {
    const std::u16string text = std::u16string(before, u'a') + u"\U0001F600b" + std::u16string(600, u'名');
    CapturedStream piece;
    writeConsoleWide(text, piece.stream());
    const std::string expected =
        std::string(before, 'a') + "\xf0\x9f\x98\x80" + "b" + repeated(utf8(u8"名"), 600);
    ASSERT_TRUE(piece.take() == expected) << "a pair after " << before << " units";
  }
}
#endif

TEST(InertControls, ShowsControlCharactersInCaretNotationAndKeepsTabAndNewline) {
  const std::u16string text{u'a',  0x1B, u'[', u'2', u'J', 0x07, u'\r', u'\t',
                            u'\n', 0x00, 0x7F, 0x85, 0x9B, 0x9F, 0xA0,  u'名'};
  EXPECT_EQ(inertControls(text), u"a^[[2J^G^M\t\n^@^?M-^EM-^[M-^_\u00A0名");
  // Handed over, the text is shown the same, and one with nothing to
  // change comes back as it is.
  EXPECT_EQ(inertControls(std::u16string(text)), u"a^[[2J^G^M\t\n^@^?M-^EM-^[M-^_\u00A0名");
  EXPECT_EQ(inertControls(std::u16string(u"名字 \t\n\u00A0a")), u"名字 \t\n\u00A0a");
}

TEST(ShownIdentifier, IsSystemNarrowTextWithControlsMadeInert) {
  const auto shownIdentifier = [](const char* identifier) {
    std::string shown;
    return std::string(::shownIdentifier(identifier, shown));
  };
  EXPECT_EQ(shownIdentifier("bob@example.com"), "bob@example.com");
  EXPECT_EQ(shownIdentifier("evil\x1b]0;pwned\x07@example.com"), "evil^[]0;pwned^G@example.com");
  EXPECT_EQ(shownIdentifier("\xc2\x9b"
                            "31m\xff"),
            "M-^[31m" + kShownReplacement);
  EXPECT_EQ(shownIdentifier(utf8(u8"鮑伯@example.com").c_str()), "鮑伯@example.com");
  // Never a look-alike: on Windows "b?b", not "bob".
  EXPECT_EQ(shownIdentifier(utf8(u8"b\u00E9b@example.com").c_str()), "b" + kShownEAcute + "b@example.com");
}

// Some formats are put together without printf: every line must still be
// printf's, byte for byte, whichever way it is made.
TEST(PrintConsole, PrintsWhatPrintfPrints) {
  const std::string longIdentifier(600, 'x');
  const struct {
    const char* format;
    const char* text;
  } cases[] = {
      {"from %s : ", "bob@example.com"},       // the message header
      {"from %s : ", ""},                      //
      {"%s", "just the text"},                 //
      {"%s", ""},                              // nothing at all
      {"from %s : ", longIdentifier.c_str()},  // past the line's own buffer
      {"%-30s", "bob@example.com"},            // padded: printf's own
      {"100%% of %s", "bob"},                  //
      {"%s%%", "bob"},                         //
      {"%.2s", "bob"},                         //
  };
  for (const auto& c : cases) {
    CapturedStream console;
    platform::printConsole(console.stream(), c.format, c.text);
    std::vector<char> expected(std::strlen(c.format) + std::strlen(c.text) + 64);
    const int length = std::snprintf(expected.data(), expected.size(), c.format, c.text);
    EXPECT_EQ(console.take(), std::string(expected.data(), static_cast<std::size_t>(length))) << c.format;
  }
}

}  // namespace

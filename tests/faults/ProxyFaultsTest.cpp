// The proxy's pure half: units cut whole whatever the reads, payloads kept
// with their line, the server's addresses rewritten only where they are
// addresses, and rules counted across lines.
#include <gtest/gtest.h>

#include "Faults.h"

namespace msnproxy {
namespace {

// Feeds `chunk` bytes at a time and takes out every finished unit before feeding more. `chunk`
// must be above zero, or the loop would not advance. Bytes of an unfinished unit at the end are
// not returned.
std::vector<std::string> cut(Direction direction, const std::string& bytes, std::size_t chunk) {
  Framer framer(direction);
  std::vector<std::string> units;
  for (std::size_t at = 0; at < bytes.size(); at += chunk) {
    framer.feed(std::string_view(bytes).substr(at, chunk));
    while (auto unit = framer.next()) units.push_back(*unit);
  }
  return units;
}

// The first MSG payload is 13 bytes: an empty line (2), "MSG 1 U 5" (9) and its line end (2). The
// last numbers of LST and CHL are not lengths, while those of NOT and QRY are.
TEST(ProxyFramer, CutsTheSameUnitsFromEveryChunking) {
  // A payload that looks like lines, and a list line that ends in a number.
  const std::vector<std::string> down{"VER 1 MSNP7\r\n", "MSG a@x A 13\r\n\r\nMSG 1 U 5\r\n",
                                      "LST 8 BL 42 0 0\r\n", "NOT 3\r\nabc", "CHL 0 123\r\n"};
  const std::vector<std::string> up{"QRY 9 msmsgs@msnmsgr.com 4\r\nabcd", "MSG 2 A 3\r\nhi\n", "PNG\r\n"};
  for (auto [direction, units] : {std::pair{Direction::Down, down}, std::pair{Direction::Up, up}}) {
    std::string bytes;
    for (const auto& unit : units) bytes += unit;
    // Chunks of one byte split every line end, and the full size makes a single feed yield all the
    // units.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, bytes.size()}) {
      EXPECT_EQ(cut(direction, bytes, chunk), units) << "chunk " << chunk;
    }
  }
}

TEST(ProxyAddresses, RewritesTheServersAddressesInLinesOnly) {
  // The first address is a prefix of the second: replacing bare text would turn port 41001 into
  // 50001.
  const std::vector<AddressRewrite> rewrites{{"127.0.0.1:4100", "127.0.0.1:5000"},
                                             {"127.0.0.1:41001", "127.0.0.1:5001"}};
  // The third case has the address in its 16-byte payload, which must stay as it is. In the last,
  // 41009 merely begins like a known port.
  const std::pair<std::string, std::string> cases[] = {
      {"XFR 3 NS 127.0.0.1:41001 0 127.0.0.1:4100\r\n", "XFR 3 NS 127.0.0.1:5001 0 127.0.0.1:5000\r\n"},
      {"RNG 7 127.0.0.1:4100 CKI 1.2 a@x A\r\n", "RNG 7 127.0.0.1:5000 CKI 1.2 a@x A\r\n"},
      {"MSG a@x A 16\r\n127.0.0.1:4100\r\n", "MSG a@x A 16\r\n127.0.0.1:4100\r\n"},
      {"XFR 4 SB 127.0.0.1:41009 CKI 5\r\n", "XFR 4 SB 127.0.0.1:41009 CKI 5\r\n"},
  };
  for (const auto& [unit, rewritten] : cases) EXPECT_EQ(rewriteAddresses(unit, rewrites), rewritten) << unit;
}

TEST(ProxyControl, ParsesEachCommandAndRefusesTheRest) {
  auto rule = parseControl("at 2 up close ^USR \\d+ MD5 I");
  ASSERT_TRUE(rule.command);
  const auto& at = std::get<RuleCommand>(*rule.command);
  EXPECT_EQ(at.count, 2);
  EXPECT_EQ(at.direction, Direction::Up);
  EXPECT_EQ(at.action.kind, Action::Close);
  // The pattern is the rest of the line, spaces included.
  EXPECT_EQ(at.pattern, "^USR \\d+ MD5 I");

  auto delay = parseControl("always sb delay=250");
  ASSERT_TRUE(delay.command);
  EXPECT_EQ(std::get<NowCommand>(*delay.command).action.delayMs, 250);
  EXPECT_TRUE(std::get<NowCommand>(*delay.command).always);

  auto inject = parseControl("inject ns 3 NLN NLN u{n}@x U");
  ASSERT_TRUE(inject.command);
  // The index replaces {n} and the line end is added; indexes start at 0, so 2 is the last of
  // three.
  EXPECT_EQ(injectedLine(std::get<InjectCommand>(*inject.command).line, 2), "NLN NLN u2@x U\r\n");

  // Among these are an unknown connection, a count of zero, a missing pattern and numbers that are
  // not numbers; `drop` is an action for `at` rules but is refused after `now`.
  for (const char* wrong : {"now xx close", "now ns drop", "at 0 up close x", "at 1 sideways close x",
                            "at 1 up close", "inject ns many X", "restart", "now ns delay=soon"}) {
    EXPECT_FALSE(parseControl(wrong).command) << wrong;
  }
}

TEST(ProxyRules, EachFiresOnceAtItsCountAndSeveralMayShareALine) {
  Rules rules;
  ASSERT_EQ(rules.add({2, Direction::Up, {Action::Close}, "^USR"}), 1);
  ASSERT_EQ(rules.add({1, Direction::Up, {Action::Drop}, "^USR \\d+ MD5 S"}), 2);
  // An invalid regular expression is refused when the rule is added, not when a line is matched.
  EXPECT_FALSE(rules.add({1, Direction::Up, {Action::Drop}, "(unclosed"}));
  // A line in the other direction must not use up a count, or rule 1 would fire on the next line.
  EXPECT_TRUE(rules.match(Direction::Down, "USR 1 MD5 I a@x").empty());
  EXPECT_TRUE(rules.match(Direction::Up, "USR 1 MD5 I a@x").empty());
  // This is the second USR for rule 1 and the first MD5 S for rule 2, so both fire, in the order
  // of their numbers.
  auto fired = rules.match(Direction::Up, "USR 2 MD5 S digest");
  ASSERT_EQ(fired.size(), 2u);
  EXPECT_EQ(fired[0].number, 1);
  EXPECT_EQ(fired[1].number, 2);
  // The line fits both patterns, but each rule is already spent.
  EXPECT_TRUE(rules.match(Direction::Up, "USR 3 MD5 S digest").empty());
}

}  // namespace
}  // namespace msnproxy

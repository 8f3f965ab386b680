// Every server line we understand, mangled every way we can think of, must
// neither crash the sessions nor put them out of step: after each mangled
// line a well-formed one still has its effect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "MessengerHarness.h"

namespace msnp::testing {
namespace {

using Lines = std::vector<std::string>;

const std::vector<std::string> kNotificationLines = {
    "ILN 6 NLN bob@x.com Bob 0",
    "NLN AWY bob@x.com Bob",
    "FLN bob@x.com",
    "ADD 0 RL 43 bob@x.com Bob",
    "REM 0 RL 44 bob@x.com",
    "REM 7 FL 45 bob@x.com 0",
    "LST 8 FL 42 1 1 bob@x.com Bob 0",
    "CHL 0 29409134351025259292",
    "XFR 7 SB 192.0.2.30:1863 CKI c",
    "RNG 1 192.0.2.20:1863 CKI c bob@x.com Bob",
    "SYN 5 1",
    "USR 4 OK a@b.c A 1",
    "VER 1 MSNP7",
    "216 7",
    "NOT 3",
};
const std::vector<std::string> kSwitchboardLines = {
    "IRO 1 1 1 bob@x.com Bob",
    "ANS 1 OK",
    "JOI bob@x.com Bob",
    "BYE bob@x.com 1",
    "CAL 2 RINGING 1",
    "USR 1 OK a@b.c A",
    "ACK 2",
    "NAK 2",
    "217 2",
};

// The line with each field dropped, each field replaced by junk, every
// field cut short, and extra fields added.
std::vector<std::string> mangled(const std::string& line) {
  std::vector<std::string> fields;
  for (std::size_t pos = 0; pos <= line.size();) {
    std::size_t end = line.find(' ', pos);
    if (end == std::string::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  auto join = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& part : parts) out += (out.empty() ? "" : " ") + part;
    return out;
  };
  std::vector<std::string> variants;
  const std::string junk[] = {
      "",         "%", "%G", "-1", "4294967296", "99999999999999999999", ":", "a:b:c", std::string(300, 'x'),
      "\xFF\xFE", "0"};
  for (std::size_t i = 0; i < fields.size(); ++i) {
    auto without = fields;
    without.erase(without.begin() + static_cast<std::ptrdiff_t>(i));
    variants.push_back(join(without));
    variants.push_back(
        join(std::vector<std::string>(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(i))));
    for (const auto& j : junk) {
      auto replaced = fields;
      replaced[i] = j;
      variants.push_back(join(replaced));
    }
  }
  // A payload command's last field is its length, whatever comes before.
  if (!line.starts_with("NOT") && !line.starts_with("MSG")) variants.push_back(line + " extra 1 2 3");
  return variants;
}

TEST(MalformedInput, NotificationLinesNeverCrashOrDesync) {
  for (const auto& line : kNotificationLines) {
    for (const auto& variant : mangled(line)) {
      MessengerHarness harness;
      harness.loginDirectly();
      harness.server(1, variant + "\r\n");
      harness.take();
      if (!harness.messenger.online()) continue;  // e.g. a mangled OUT; nothing left to check
      harness.server(1, "NLN BSY carol@x.com Carol\r\n");
      Lines got = harness.take();
      ASSERT_FALSE(got.empty()) << variant;
      EXPECT_EQ(got.back(), "status carol@x.com Carol 7") << variant;
    }
  }
}

TEST(MalformedInput, SwitchboardLinesNeverCrashOrDesync) {
  for (const auto& line : kSwitchboardLines) {
    for (const auto& variant : mangled(line)) {
      MessengerHarness harness;
      harness.loginDirectly();
      harness.server(1, "RNG 1 192.0.2.20:1863 CKI c carol@x.com Carol\r\n");
      harness.connected(2);
      harness.server(2, "IRO 1 1 2 carol@x.com Carol\r\nIRO 1 2 2 bob@x.com Bob\r\nANS 1 OK\r\n");
      harness.server(2, variant + "\r\n");
      harness.take();
      if (harness.messenger.switchboardCount() == 0) continue;  // a well-formed BYE/217 may end it
      harness.server(2, incomingText("carol@x.com", "still here"));
      Lines got = harness.take();
      ASSERT_FALSE(got.empty()) << variant;
      EXPECT_EQ(got.back(), "message carol@x.com still here") << variant;
    }
  }
}

}  // namespace
}  // namespace msnp::testing

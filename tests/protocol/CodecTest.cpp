#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "Command.h"
#include "Digest.h"
#include "UrlCodec.h"

namespace msnp {
namespace {

TEST(UrlCodec, DecodeIsLenient) {
  using namespace std::string_literals;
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
  const std::string nasty = "x y%z\r\nMSG 1 U 5\xC3\x89+";
  EXPECT_TRUE(isSafeField(urlEncode(nasty)));
  EXPECT_EQ(urlDecode(urlEncode(nasty)), nasty);
}

TEST(Digest, KnownVectors) {
  EXPECT_EQ(loginDigest("1718300000.123456789", "hunter2"), "4cd7d944e179620f85ddf04b0b250bb0");
  EXPECT_EQ(challengeAnswer("11111111111111111111"), "3b6666b60157322b6fc6e41a115968f5");
  EXPECT_EQ(challengeAnswer("12345678901234567890"), "8ba1bb9d6dbf624fee31a2053af5fdd0");
}

}  // namespace
}  // namespace msnp

/*
 * Feeds malformed input to the three ports, then logs in and sends incomplete commands to show the
 * server still works. The junk connections are dropped without reading replies; what counts is
 * that later clients are served. Bad arguments in a live session must cost an error reply, not the
 * session.
 */
#include <gtest/gtest.h>

#include <random>

#include "InProcessServer.h"
#include "RawClient.h"

namespace msntest {
namespace {

using Lines = std::vector<std::string>;

TEST(Robustness, MalformedInputOnAnyPortLeavesTheServerServing) {
  InProcessServer server;
  // A fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string noise(64 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  // The inputs include a length that is no number, one at the 32-bit maximum followed by only 1000
  // bytes, and a transaction number too big for 64 bits. The string with NULs needs its explicit
  // length, or it would end at the first one.
  const std::string inputs[] = {
      noise,
      "MSG 1 A notanumber\r\n",
      "MSG 1 A 4294967295\r\n" + std::string(1000, 'x'),
      std::string("\r\n\r\n  \r\n\0\0\xff\r\n", 12),
      "VER\r\nUSR\r\nANS 1\r\nCAL 1\r\nXFR 1 SB\r\nQRY 1 x 3\r\nabc",
      "VER 99999999999999999999 MSNP7\r\n",
  };
  for (std::uint16_t port :
       {server.ports().dispatch, server.ports().notification, server.ports().switchboard}) {
    for (const std::string& input : inputs) {
      RawClient client(port);
      client.sendRaw(input);
    }
    // An overlong line is dropped whole and the next one is read in step.
    RawClient client(port);
    client.sendRaw(std::string(100000, 'A') + "\r\nPNG\r\n");
    EXPECT_EQ(client.take(1), Lines{"QNG"});
  }
  auto alice = logIn(server.dispatch(), kAlice);
  ASSERT_TRUE(alice);
  struct Case {
    std::string command;
    const char* reply;
  };
  const Case cases[] = {
      {"ADD 1 FL", "201 1"}, {"ADD 2", "201 2"},
      {"REM 3", "201 3"},    {"CHG 4", "201 4"},
      {"REA 5", "201 5"},    {"ADD 6 FL bob@example.com " + std::string(1000, 'n'), "201 6"},
      {"GTC 7", "201 7"},    {"BLP 8", "201 8"},
      {"XFR 9", "201 9"},    {"LST 10", "200 10"},
  };
  // Everything is sent before a reply is read, so the answers must also come back in order.
  for (const Case& c : cases) alice->sendLine(c.command);
  for (const Case& c : cases) EXPECT_EQ(alice->take(1), Lines{c.reply}) << c.command;
  EXPECT_EQ(alice->drainUntilPong(), Lines{});
}

}  // namespace
}  // namespace msntest

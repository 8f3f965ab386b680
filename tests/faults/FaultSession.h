// What the fault suites share: msn_server on fixed ports (so a test can
// kill it and start it again at the same address), msn_proxy in front of
// it, the real replybot with the real libMultiChat.so logged in through the
// proxy, and a contact (alice) who talks to the bot straight at the server.
// Each test injects one fault, then checks that the bot is online again,
// that it answers, and that every reply it accepted arrived or was logged
// as not delivered; it prints one line of figures ("figure | ...") for
// reading, never asserted.
//
// Single-threaded: everything here is called from the test's thread. The
// bot's console is read while any wait here runs, so a bot that prints a
// lot never blocks on its terminal.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BotSession.h"
#include "ProxyProcess.h"

namespace msntest {

using namespace std::chrono_literals;

class FaultTest : public ::testing::Test {
 protected:
  using Clock = std::chrono::steady_clock;

  void SetUp() override;
  void TearDown() override;  // logs the bot out, checks no output showed the password

  void startBot();
  // Kills the server (SIGKILL: no OUT, no orderly close) and starts it
  // again at the same ports; alice logs in again at the next ask().
  void restartServer();
  // Reads the bot's console until `done` holds or `wait` has passed.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds wait);
  // Waits for the bot's next CHG NLN (its going online) in the server's
  // trace after the one the last call saw.
  bool waitOnline(std::chrono::milliseconds wait = 60s);
  // The time of the bot's first sign of noticing the fault: the proxy saw
  // it end a connection itself or start a new log-in, after event `from`.
  std::optional<Clock::time_point> noticed(std::size_t from, std::chrono::milliseconds wait);

  RawClient& alice();
  // On a new switchboard alice opens: `text`, and the bot's answer.
  std::optional<std::string> ask(const std::string& text);
  // Alice answers the next ring; the switchboard, or nullptr at the deadline.
  std::unique_ptr<RawClient> answerRing(std::chrono::milliseconds wait);

  // Messages from alice the bot has shown (each one it accepted and
  // answered, for a keyword), and replies it logged as not delivered.
  int accepted() const;
  int undelivered() const;
  // Reads the console until the bot has shown `count` messages from alice.
  bool waitAccepted(int count, std::chrono::milliseconds wait = 20s);
  long peakRssKb() const;  // the bot's VmHWM
  void figure(const std::string& fault, std::optional<double> noticeSeconds,
              std::optional<double> onlineSeconds, int delivered);
  static double since(Clock::time_point start, Clock::time_point end = Clock::now()) {
    return std::chrono::duration<double>(end - start).count();
  }

  AccountsFile accounts;
  std::array<std::uint16_t, 3> ports{};
  std::unique_ptr<ServerProcess> server;
  std::unique_ptr<ProxyProcess> proxy;
  std::unique_ptr<BotProcess> bot;
  std::unique_ptr<RawClient> aliceNs;
  std::size_t onlineSeen = 0;  // server trace lines up to the last CHG NLN seen
};

inline const std::string kNameReply = "我的名字叫Quilmora";

}  // namespace msntest

// The end-to-end cases every system's bot runs (EndToEndTest.cpp): the
// real bot with the real messaging library, logged in to the loopback
// server, and a scripted contact speaking MSNP. What differs between the
// systems is said once for each, in `thisSystem`: for Linux in
// LinuxEndToEnd.cpp (replybot on a pseudo-terminal), for Windows in
// WindowsEndToEndTest.cpp (replybot.exe under wine, on pipes).
//
// Single-threaded: everything here is called from the test's thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "BotSession.h"

namespace msntest {

namespace thisSystem {

// The bot started with `settings` (botSettings() and more) in its
// environment.
std::unique_ptr<BotProcess> startBot(const std::map<std::string, std::string>& settings);
// How long its first output may take.
extern const std::chrono::milliseconds kFirstOutputDeadline;
// What its console shows of the UTF-8 lines `text`, byte for byte.
std::string console(std::string_view text);
// The console's bytes in UTF-8 again, for a failure message.
std::string readable(std::string_view consoleBytes);
// What ends a line the operator types.
extern const std::string kEnter;
// Seconds since midnight now by the bot's clock.
int botSecondOfDay();

}  // namespace thisSystem

class EndToEnd : public BotSessionTest {
 protected:
  EndToEnd() = default;
  explicit EndToEnd(const std::vector<std::string>& serverArgs) : BotSessionTest(serverArgs) {}
  // Settings for the bot beyond botSettings().
  virtual std::map<std::string, std::string> moreSettings() const { return {}; }
  // Whether SetUp waits for the bot to come online.
  virtual bool comesOnline() const { return true; }

  void SetUp() override;

  // The console so far, readable, and standard error, for a failure message.
  std::string shown() const;
  // Each keyword answered with its exact text, "now" with the bot's time,
  // and a text that is no keyword shown but not answered; then "e" logs
  // out and the bot leaves the switchboard too.
  void expectEveryKeywordAnsweredAndLogOut();
  // "e" logs out and ends the program with status 0.
  void expectLogOutByKey();
};

}  // namespace msntest

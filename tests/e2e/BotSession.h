// What the end-to-end suites share: the loopback server with the bot's and
// two contacts' accounts, the settings the bot logs in with, and a scripted
// contact that talks to the bot over raw MSNP. Each suite runs the bot its
// own way (a pseudo-terminal on Linux, pipes under wine) and shows its
// console in its own encoding.
//
// Single-threaded: everything here is called from the test's thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Processes.h"
#include "RawClient.h"

namespace msntest {

using Lines = std::vector<std::string>;

inline constexpr const char* kBot = "bot@example.com";
inline constexpr const char* kBotPassword = "b0t-Pa55";
inline const LogIn kAlice{"alice@example.com", "alice-pw"};
inline const LogIn kBob{"bob@example.com", "bob-pw"};
inline constexpr const char* kLibmsnUrl = "http://libmsn.example/";
inline constexpr const char* kMultichatUrl = "http://multichat.example/";

// `text` as a regular expression matching exactly it (handles and addresses
// hold dots, nothing else special).
std::string quoted(std::string_view text);

// A temporary directory holding the accounts file, removed at the end.
class AccountsFile {
 public:
  AccountsFile();
  ~AccountsFile();
  AccountsFile(const AccountsFile&) = delete;
  AccountsFile& operator=(const AccountsFile&) = delete;
  std::string path() const { return directory_ + "/accounts.txt"; }

 private:
  std::string directory_;
};

// The server running over the accounts file; a suite's SetUp starts `bot`.
class BotSessionTest : public ::testing::Test {
 protected:
  BotSessionTest() = default;
  // The server with these arguments on its command line too.
  explicit BotSessionTest(const std::vector<std::string>& serverArgs) : server{accounts.path(), serverArgs} {}

  void SetUp() override;     // checks that the server is ready
  void TearDown() override;  // checks that no output showed the password, stops the server

  // The environment variables the bot logs in to the loopback server with.
  std::map<std::string, std::string> botSettings() const;
  // Waits until the server's trace shows the bot sending `command` (a
  // regular expression for the rest of the line) on its notification
  // connection.
  bool botSent(const std::string& command);
  // A contact, logged in and online.
  std::unique_ptr<RawClient> contact(const LogIn& account);

  AccountsFile accounts;
  ServerProcess server{accounts.path()};
  std::unique_ptr<BotProcess> bot;
};

// A switchboard from `contact` (its notification connection) with the bot in it.
std::unique_ptr<RawClient> conversationWithBot(RawClient& contact, const std::string& handle);
// Sends `text` as a plain-text UTF-8 message that asks for an acknowledgement.
void sayTo(RawClient& sb, const std::string& text, int trId);
// The body of the next plain-text message on `sb`; typing notices and
// acknowledgements are passed over.
std::optional<std::string> nextText(RawClient& sb);

// The keywords whose replies are fixed texts (UTF-8, as on the wire), given
// the bot's display name and the addresses in botSettings().
struct KeywordReply {
  std::string keyword;
  std::string reply;
};
const std::vector<KeywordReply>& fixedKeywordReplies();

// Seconds since midnight now, in the test's own time zone.
int secondOfDay();
// Seconds since midnight now, at `utcOffset` east of UTC.
int secondOfDay(std::chrono::seconds utcOffset);
// Whether `reply` is the bot's answer to "now" telling a time from `before`
// to `after` (seconds since midnight, possibly across midnight).
::testing::AssertionResult toldTimeBetween(const std::optional<std::string>& reply, int before, int after);

}  // namespace msntest

// The bot refuses at start exactly the library's settings that the library
// could not use, and takes every one it can: one table of values, fed to
// the bot's settings check and to the library's own code that reads each.
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "LogLevel.h"
#include "LoginPolicy.h"
#include "Messenger.h"
#include "NotificationSession.h"
#include "Passport.h"
#include "Settings.h"

namespace {

// A new setting needs a branch in both `botTakes` and `libraryTakes`: the first treats whatever it
// does not match as the account, the second answers false for it.
enum class Setting { kServer, kNexus, kLog, kAccount };

// A row with three values expects the same answer from both sides, since `botTakes` then copies
// `libraryTakes`. Only a row where they differ gives the fourth: "bot" is true for the library and
// false for the bot.
struct RuleCase {
  Setting setting;
  std::string value;
  // Must stay declared ahead of `botTakes`: members are initialized in declaration order, and that
  // one's default reads this one.
  bool libraryTakes;
  // The bot asks more of an account than the library: an e-mail address.
  bool botTakes = libraryTakes;
};
void PrintTo(const RuleCase& c, std::ostream* out) { *out << static_cast<int>(c.setting) << " " << c.value; }

// Starts from an account and a password that are accepted, then puts in the row's value, so a
// refusal can come only from that value.
bool botTakes(const RuleCase& c) {
  std::map<std::string, std::string> environment{{"REPLYBOT_ACCOUNT", "bot@example.com"},
                                                 {"REPLYBOT_PASSWORD", "secret"}};
  const char* variable = c.setting == Setting::kServer  ? "MULTICHAT_MSN_SERVER"
                         : c.setting == Setting::kNexus ? "MULTICHAT_MSN_NEXUS"
                         : c.setting == Setting::kLog   ? "MULTICHAT_LOG"
                                                        : "REPLYBOT_ACCOUNT";
  // For an account row this replaces the valid account; for the others it adds a third variable.
  environment[variable] = c.value;
  // The lookup reads the map and not the process's environment, so variables set on the machine
  // running the test cannot change the outcome.
  const auto outcome = loadSettings(std::nullopt, [&](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    return found == environment.end() ? std::nullopt : std::optional<std::string>(found->second);
  });
  return outcome.settings.has_value();
}

// What the library does with the value where it reads it.
bool libraryTakes(const RuleCase& c) {
  switch (c.setting) {
    case Setting::kServer:  // as MessengerService reads it at each log-in
      return msnp::planLogin(c.value, "").server.has_value();
    case Setting::kNexus: {  // the first request of a Passport log-in
      // Account, password and the last argument are the same for each row, so the kind of the
      // first step depends on the nexus address alone.
      msnp::PassportLogin login(c.value, "bot@example.com", "secret", "lc=1033");
      return login.start().kind == msnp::PassportLogin::Step::Kind::Request;
    }
    case Setting::kLog:  // Log.cpp takes an unreadable value as unset
      return msnp::parseLogLevel(c.value).has_value();
    case Setting::kAccount: {
      msnp::Messenger messenger;
      // Both checks must accept the value for the library to count as taking it. The messenger is
      // new for each row, so no account is left over from an earlier one.
      return messenger.setAccount(c.value) && msnp::isValidHandle(c.value);
    }
  }
  // Reached only by a value that has no case above.
  return false;
}

class LibraryRules : public testing::TestWithParam<RuleCase> {};

// Each side is held against the table and not against the other, so a failure tells which of the
// two departed from the rule, and a change made alike in both is still noticed.
TEST_P(LibraryRules, TheBotTakesWhatTheLibraryTakes) {
  EXPECT_EQ(libraryTakes(GetParam()), GetParam().libraryTakes);
  EXPECT_EQ(botTakes(GetParam()), GetParam().botTakes);
}

// Without a name generator the rows are numbered from 0, so a row inserted in the middle renames
// those after it. Many rows sit on either side of a limit: 117 letters and the 12 bytes of
// "@example.com" make 129 and are taken, 118 make 130 and are not.
INSTANTIATE_TEST_SUITE_P(
    Table, LibraryRules,
    testing::Values(
        RuleCase{Setting::kServer, "messenger.hotmail.com:1863", true},
        RuleCase{Setting::kServer, "msn.example.org", true},  // the default port
        RuleCase{Setting::kServer, "[::1]:1", true}, RuleCase{Setting::kServer, "[::1]", true},
        RuleCase{Setting::kServer, "host:01863", true}, RuleCase{Setting::kServer, "host:0", false},
        RuleCase{Setting::kServer, "host:65536", false}, RuleCase{Setting::kServer, "host:", false},
        RuleCase{Setting::kServer, ":1863", false}, RuleCase{Setting::kServer, "host:msnp", false},
        RuleCase{Setting::kServer, "my host:1863", false}, RuleCase{Setting::kServer, "::1:1863", false},
        RuleCase{Setting::kServer, "[::1:1863", false},
        RuleCase{Setting::kServer, "https://host:1863", false},
        RuleCase{Setting::kServer, std::string(256, 'h') + ":1863", false},
        RuleCase{Setting::kNexus, "https://nexus.passport.com/rdr/pprdr.asp", true},
        RuleCase{Setting::kNexus, "HTTPS://Nexus.Example.com:8443", true},
        RuleCase{Setting::kNexus, "https://[2001:db8::1]/rdr?a=b", true},
        RuleCase{Setting::kNexus, "http://127.0.0.1:8080/rdr", true},
        RuleCase{Setting::kNexus, "http://[::1]:80/rdr", true},
        RuleCase{Setting::kNexus, "http://nexus.passport.com/rdr", false},
        RuleCase{Setting::kNexus, "http://127.0.0.1.example.com/", false},
        RuleCase{Setting::kNexus, "http://128.0.0.1/", false},
        RuleCase{Setting::kNexus, "http://127.0.0.1111/", false},
        RuleCase{Setting::kNexus, "nexus.passport.com/rdr", false},
        RuleCase{Setting::kNexus, "ftp://nexus.example.com/", false},
        RuleCase{Setting::kNexus, "https://me@nexus.example.com/", false},
        RuleCase{Setting::kNexus, "https:///rdr", false},
        RuleCase{Setting::kNexus, "https://nexus.example.com:99999/", false},
        RuleCase{Setting::kNexus, "https://nexus.example.com:0/", false},
        RuleCase{Setting::kNexus, "https://nexus.example.com/a b", false},
        RuleCase{Setting::kNexus, "https://nexus.example.com/" + std::string(2048, 'p'), false},
        RuleCase{Setting::kLog, "off", true}, RuleCase{Setting::kLog, "none", true},
        RuleCase{Setting::kLog, "debug", true}, RuleCase{Setting::kLog, "0", true},
        RuleCase{Setting::kLog, "04", true}, RuleCase{Setting::kLog, "5", false},
        RuleCase{Setting::kLog, "-1", false}, RuleCase{Setting::kLog, "Info", false},
        RuleCase{Setting::kLog, "verbose", false}, RuleCase{Setting::kAccount, "bot@example.com", true},
        RuleCase{Setting::kAccount, std::string(117, 'a') + "@example.com", true},  // 129 bytes
        RuleCase{Setting::kAccount, std::string(118, 'a') + "@example.com", false},
        RuleCase{Setting::kAccount, "a b@x.y", false},
        RuleCase{Setting::kAccount, "bot\x1b@example.com", false},
        RuleCase{Setting::kAccount, "bot\xc2\x85@example.com", false},
        RuleCase{Setting::kAccount, "b\xc3\xb6t@example.com", true},
        RuleCase{Setting::kAccount, "bot", true, false}));

}  // namespace

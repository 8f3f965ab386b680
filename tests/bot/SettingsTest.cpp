// Settings from the environment and the config file.
#include <gtest/gtest.h>

#include <map>
#include <ostream>

#include "Settings.h"
#include "TempDir.h"

namespace {

using Environment = std::map<std::string, std::string>;

SettingsOutcome load(const std::vector<std::string>& args, const Environment& environment) {
  return loadSettings(args, [&](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  });
}

TEST(Settings, FromTheEnvironmentWithDefaultAddresses) {
  const auto outcome = load({}, {{"REPLYBOT_ACCOUNT", "alice@example.com"}, {"REPLYBOT_PASSWORD", "p w"}});
  ASSERT_TRUE(outcome.settings) << outcome.error;
  EXPECT_EQ(outcome.settings->account, "alice@example.com");
  EXPECT_EQ(outcome.settings->password, "p w");
  EXPECT_EQ(outcome.settings->libmsnUrl, "https://sourceforge.net/projects/libmsn/");
  EXPECT_EQ(outcome.settings->multichatUrl, "https://sourceforge.net/projects/multichat/");
}

TEST(Settings, TheEnvironmentWinsOverTheConfigFile) {
  TempDir dir;
  writeFile(dir.file("bot.conf"),
            "# the bot\n\naccount = file@example.com\n  password=  from file  \r\nlibmsn_url = https://l/\n"
            "multichat_url = https://m/?a=b\n");
  const auto outcome = load({"--config", dir.file("bot.conf")},
                            {{"REPLYBOT_ACCOUNT", "env@example.com"}, {"REPLYBOT_MULTICHAT_URL", ""}});
  ASSERT_TRUE(outcome.settings) << outcome.error;
  EXPECT_EQ(outcome.settings->account, "env@example.com");
  EXPECT_EQ(outcome.settings->password, "from file");
  EXPECT_EQ(outcome.settings->libmsnUrl, "https://l/");
  EXPECT_EQ(outcome.settings->multichatUrl, "https://m/?a=b");  // an empty variable counts as not set
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> args;
  std::string config;  // written to the file named "@" in args
  Environment environment;
  std::string error;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class SettingsRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(SettingsRefusals, GiveOneLineNamingTheProblem) {
  TempDir dir;
  auto args = GetParam().args;
  for (auto& arg : args) {
    if (arg == "@") {
      arg = dir.file("bot.conf");
      writeFile(arg, GetParam().config);
    }
  }
  const auto outcome = load(args, GetParam().environment);
  EXPECT_FALSE(outcome.settings);
  std::string error = outcome.error;
  if (const auto at = error.find(dir.path()); at != std::string::npos)
    error.replace(at, dir.path().size(), "DIR");
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(error.find("secret"), std::string::npos);
}

const Environment kAccountOnly{{"REPLYBOT_ACCOUNT", "alice@example.com"}};
const Environment kBoth{{"REPLYBOT_ACCOUNT", "alice@example.com"}, {"REPLYBOT_PASSWORD", "secret"}};

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsRefusals,
    testing::Values(
        RefusalCase{
            "NoPassword",
            {},
            "",
            kAccountOnly,
            "replybot: missing setting password (set REPLYBOT_PASSWORD or 'password =' in the --config "
            "file)"},
        RefusalCase{
            "NothingGiven",
            {},
            "",
            {},
            "replybot: missing setting account (set REPLYBOT_ACCOUNT or 'account =' in the --config file); "
            "missing setting password (set REPLYBOT_PASSWORD or 'password =' in the --config file)"},
        RefusalCase{"EmptyAccount",
                    {},
                    "",
                    {{"REPLYBOT_ACCOUNT", ""}, {"REPLYBOT_PASSWORD", "secret"}},
                    "replybot: missing setting account (set REPLYBOT_ACCOUNT or 'account =' in the --config "
                    "file)"},
        RefusalCase{"PasswordOnTheCommandLine",
                    {"--password", "secret"},
                    "",
                    kBoth,
                    "replybot: usage: replybot [--config FILE]"},
        RefusalCase{"ConfigWithoutFile",
                    {"--config"},
                    "",
                    kBoth,
                    "replybot: --config needs a file name; usage: replybot [--config FILE]"},
        RefusalCase{"UnreadableConfig",
                    {"--config", "/nonexistent/bot.conf"},
                    "",
                    kBoth,
                    "replybot: cannot read config file /nonexistent/bot.conf"},
        RefusalCase{"LineWithoutEquals",
                    {"--config", "@"},
                    "account = a\nsecret\n",
                    kBoth,
                    "replybot: config file DIR/bot.conf: line 2: expected 'key = value'"},
        RefusalCase{"LineWithoutKey",
                    {"--config", "@"},
                    "= secret\n",
                    kBoth,
                    "replybot: config file DIR/bot.conf: line 1: expected 'key = value'"},
        RefusalCase{"UnknownKey",
                    {"--config", "@"},
                    "\n#\npasword = secret\n",
                    kBoth,
                    "replybot: config file DIR/bot.conf: line 3: unknown setting (known: account, password, "
                    "libmsn_url, multichat_url)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

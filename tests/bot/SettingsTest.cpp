// Settings from the environment and the config file.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/prctl.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <map>
#include <ostream>
#include <utility>

#include "Platform.h"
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

#if !defined(_WIN32)
TEST(Settings, AConfigFileOthersCanReadIsWarnedAbout) {
  TempDir dir;
  const std::string config = dir.file("bot.conf");
  writeFile(config, "account = a@example.com\npassword = secret\n");
  namespace fs = std::filesystem;
  for (const auto& [mode, warned] : {std::pair{fs::perms::owner_read | fs::perms::owner_write, false},
                                     std::pair{fs::perms::owner_read | fs::perms::group_read, true},
                                     std::pair{fs::perms::owner_read | fs::perms::others_read, true}}) {
    fs::permissions(config, mode);
    const auto outcome = load({"--config", config}, {});
    ASSERT_TRUE(outcome.settings) << outcome.error;
    ASSERT_EQ(outcome.warnings.size(), warned ? 1u : 0u) << static_cast<int>(mode);
    if (warned) {
      EXPECT_NE(outcome.warnings[0].find(config), std::string::npos);
      EXPECT_EQ(outcome.warnings[0].find("secret"), std::string::npos);
    }
  }
}

// The bot's memory holds the password once the settings are read.
TEST(ProcessMemory, IsKeptFromCoreFilesAndOtherUsersOnceProtected) {
  // In a child of its own, so this test process stays as it was.
  EXPECT_EXIT(
      {
        platform::protectProcessMemory();
        std::exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}
#endif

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
  const std::string config = dir.file("bot.conf");
  auto args = GetParam().args;
  for (auto& arg : args) {
    if (arg == "@") {
      arg = config;
      writeFile(arg, GetParam().config);
    }
  }
  const auto outcome = load(args, GetParam().environment);
  EXPECT_FALSE(outcome.settings);
  std::string error = outcome.error;
  if (const auto at = error.find(config); at != std::string::npos) error.replace(at, config.size(), "CONFIG");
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
                    "replybot: config file CONFIG: line 2: expected 'key = value'"},
        RefusalCase{"LineWithoutKey",
                    {"--config", "@"},
                    "= secret\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: expected 'key = value'"},
        RefusalCase{"UnknownKey",
                    {"--config", "@"},
                    "\n#\npasword = secret\n",
                    kBoth,
                    "replybot: config file CONFIG: line 3: unknown setting (known: account, password, "
                    "libmsn_url, multichat_url)"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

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
using Variables = std::vector<std::pair<std::string, std::string>>;

// As main does: the command line, then the settings.
SettingsOutcome load(const std::vector<std::string>& args, const Environment& environment) {
  // The arguments come without the program's name, so an empty list stands for a plain run.
  const Invocation invocation = parseArguments(args);
  // Help, version, check and usage errors all stop here without settings. A usage error's text
  // moves into the outcome's error, so the refusal tests can compare command line and settings
  // problems through the same field. For `--check` the outcome is empty too, even when the
  // settings would be good.
  if (invocation.action != Invocation::Action::kRun) return {std::nullopt, invocation.error, {}};
  // The lookup answers from the test's map instead of the process environment, so a case states
  // its variables in full and needs no setenv and no cleaning up. It captures `environment` by
  // reference, which is alive for the whole call.
  return loadSettings(invocation.configPath, [&](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    // An absent variable gives nullopt, while one set to "" gives an empty string. The two must
    // stay apart here, because several tests check that loadSettings itself treats the empty
    // string as not set.
    if (found == environment.end()) return std::nullopt;
    return found->second;
  });
}

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` would be found at every position, and the loop below would not end.
  if (from.empty()) return text;
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again. With "{dir}/ca.pem" and "/tmp/t", the match at 0 gives "/tmp/t/ca.pem", the next search
  // starts at 6 and finds nothing.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Only the two required settings are given, so both addresses must come from the built-in
// defaults. The blank inside the password shows that a value is not cut at white space.
TEST(Settings, FromTheEnvironmentWithDefaultAddresses) {
  const auto outcome = load({}, {{"REPLYBOT_ACCOUNT", "alice@example.com"}, {"REPLYBOT_PASSWORD", "p w"}});
  // This has to be an ASSERT, since the lines after it dereference the optional. The same holds
  // wherever a test below goes on to read the settings.
  ASSERT_TRUE(outcome.settings) << outcome.error;
  EXPECT_EQ(outcome.settings->account, "alice@example.com");
  EXPECT_EQ(outcome.settings->password, "p w");
  EXPECT_EQ(outcome.settings->libmsnUrl, "https://sourceforge.net/projects/libmsn/");
  EXPECT_EQ(outcome.settings->multichatUrl, "https://sourceforge.net/projects/multichat/");
}

TEST(Settings, TheEnvironmentWinsOverTheConfigFile) {
  TempDir dir;
  // The text gathers the forms a line may take: a comment, an empty line, indentation, no blanks
  // or several around the equals sign, and a CRLF ending. "  password=  from file  \r\n" must
  // become "from file": the outer blanks and the carriage return go, the inner blank stays. The
  // last address holds a second equals sign, so a line may be split only at its first one.
  writeFile(dir.file("bot.conf"),
            "# the bot\n\naccount = file@example.com\n  password=  from file  \r\nlibmsn_url = https://l/\n"
            "multichat_url = https://m/?a=b\n");
  // The account is in both places, the password only in the file, and the multichat address is in
  // the environment but empty. Each of the three ways to settle a value is thus met once.
  const auto outcome = load({"--config", dir.file("bot.conf")},
                            {{"REPLYBOT_ACCOUNT", "env@example.com"}, {"REPLYBOT_MULTICHAT_URL", ""}});
  ASSERT_TRUE(outcome.settings) << outcome.error;
  EXPECT_EQ(outcome.settings->account, "env@example.com");
  EXPECT_EQ(outcome.settings->password, "from file");
  EXPECT_EQ(outcome.settings->libmsnUrl, "https://l/");
  EXPECT_EQ(outcome.settings->multichatUrl, "https://m/?a=b");  // an empty variable counts as not set
}

TEST(Settings, TheLibrarysSettingsFromTheFileAreHandedOnAsItsVariables) {
  TempDir dir;
  // The file must exist, because ca_file is refused when it names something that cannot be read. A
  // lone header line is enough: the check does not ask for a whole certificate.
  writeFile(dir.file("ca.pem"), "-----BEGIN CERTIFICATE-----\n");
  // The four library keys stand here in exactly the reverse of the order expected below, log first
  // and msn_server last. Variables is a vector, so the comparison fails on a wrong order as well
  // as on a wrong value.
  writeFile(dir.file("bot.conf"), "log = debug\nca_file = " + dir.file("ca.pem") +
                                      "\nmsn_nexus = https://nexus.example.com/rdr/pprdr.asp\n"
                                      "msn_server = msn.example.com:1863\naccount = a@example.com\n"
                                      "password = secret\n");
  const auto outcome = load({"--config", dir.file("bot.conf")}, {});
  ASSERT_TRUE(outcome.settings) << outcome.error;
  EXPECT_EQ(outcome.settings->account, "a@example.com");
  EXPECT_EQ(outcome.settings->password, "secret");
  // In the order of the settings, whatever the order of the file.
  EXPECT_EQ(outcome.settings->libraryEnvironment,
            (Variables{{"MULTICHAT_MSN_SERVER", "msn.example.com:1863"},
                       {"MULTICHAT_MSN_NEXUS", "https://nexus.example.com/rdr/pprdr.asp"},
                       {"MULTICHAT_CA_FILE", dir.file("ca.pem")},
                       {"MULTICHAT_LOG", "debug"}}));
}

TEST(Settings, TheEnvironmentWinsForTheLibrarysSettingsToo) {
  TempDir dir;
  // The empty ca_file line is legal. It leaves the setting unset, so no path is checked for it and
  // no variable appears for it in the result.
  writeFile(dir.file("bot.conf"),
            "msn_server = file.example.com:1863\nmsn_nexus = https://file.example.com/\nlog = info\n"
            "ca_file =\n");
  // MULTICHAT_MSN_SERVER is set, so the file's server must be dropped and not handed on beside it.
  // MULTICHAT_LOG is set but empty, so the file's "info" still counts and is handed on.
  const auto outcome =
      load({"--config", dir.file("bot.conf")}, {{"REPLYBOT_ACCOUNT", "a@example.com"},
                                                {"REPLYBOT_PASSWORD", "secret"},
                                                {"MULTICHAT_MSN_SERVER", "env.example.com:1863"},
                                                {"MULTICHAT_LOG", ""}});
  ASSERT_TRUE(outcome.settings) << outcome.error;
  // The server is the environment's, already where the library reads it;
  // an empty variable counts as not set, and an empty value as not given.
  EXPECT_EQ(outcome.settings->libraryEnvironment,
            (Variables{{"MULTICHAT_MSN_NEXUS", "https://file.example.com/"}, {"MULTICHAT_LOG", "info"}}));
}

TEST(Settings, NothingIsHandedOnWithoutTheLibrarysKeys) {
  // The server is given by the environment alone. It must not be listed again, since
  // libraryEnvironment holds just what came from the config file.
  const auto outcome = load({}, {{"REPLYBOT_ACCOUNT", "a@example.com"},
                                 {"REPLYBOT_PASSWORD", "secret"},
                                 {"MULTICHAT_MSN_SERVER", "env.example.com:1863"}});
  ASSERT_TRUE(outcome.settings) << outcome.error;
  EXPECT_TRUE(outcome.settings->libraryEnvironment.empty());
}

// The value used is the one checked: one the environment overrides is not.
TEST(Settings, AValueTheEnvironmentOverridesIsNotChecked) {
  TempDir dir;
  // Each of these three values would be refused if it were used: a server with a blank in it, a
  // file that does not exist and an unknown log word. The load can succeed only if they are passed
  // over unchecked.
  writeFile(dir.file("bot.conf"), "msn_server = no port\nca_file = /nonexistent/ca.pem\nlog = loud\n");
  // The overriding values are checked in their turn, so they have to be good ones. The config file
  // serves as the CA file because being readable is all that is asked of it, and 4 is the highest
  // log number taken.
  const auto outcome = load({"--config", dir.file("bot.conf")}, {{"REPLYBOT_ACCOUNT", "a@example.com"},
                                                                 {"REPLYBOT_PASSWORD", "secret"},
                                                                 {"MULTICHAT_MSN_SERVER", "127.0.0.1:1863"},
                                                                 {"MULTICHAT_CA_FILE", dir.file("bot.conf")},
                                                                 {"MULTICHAT_LOG", "4"}});
  ASSERT_TRUE(outcome.settings) << outcome.error;
  EXPECT_TRUE(outcome.settings->libraryEnvironment.empty());
}

TEST(Settings, AByteOrderMarkAtTheStartIsSkipped) {
  TempDir dir;
  // The three bytes are the UTF-8 byte order mark. If they were kept, the first key would be the
  // mark joined to "account", which is not a known setting. The literal is split after them
  // because a hex escape takes every hex digit that follows: the "acc" of "account" would be read
  // as part of \xbf.
  writeFile(dir.file("bot.conf"),
            "\xef\xbb\xbf"
            "account = a@example.com\r\npassword = secret\r\n");
  const auto outcome = load({"--config", dir.file("bot.conf")}, {});
  ASSERT_TRUE(outcome.settings) << outcome.error;
  EXPECT_EQ(outcome.settings->account, "a@example.com");
}

// Values the library takes, in the file and in the environment alike.
struct AcceptedCase {
  // The name in the config file. It and `variable` must belong to the same setting, as the test
  // sends one value through both.
  const char* key;
  const char* variable;
  // May hold {dir}, which the test replaces with its own directory. The path cannot be written in
  // the table, because the directory is made only when the test runs.
  std::string value;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would show the parameter as raw bytes.
void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.key << " = " << c.value; }

// Holds no state of its own; it ties the parameter type to the tests and to the table that is
// instantiated under its name.
class AcceptedValues : public testing::TestWithParam<AcceptedCase> {};

// Each value makes two trips. From the file it must be accepted and handed on as one variable;
// from the environment it must be accepted and not handed on.
TEST_P(AcceptedValues, AreTakenFromTheFileAndTheEnvironment) {
  const auto& c = GetParam();
  TempDir dir;
  // Made for every row, though only the ca_file row names it. An empty file passes, as the check
  // is on reading and not on content.
  writeFile(dir.file("ca.pem"), "");
  const std::string value = replaced(c.value, "{dir}", dir.path());
  writeFile(dir.file("bot.conf"), std::string(c.key) + " = " + value + "\n");
  const Environment both{{"REPLYBOT_ACCOUNT", "a@example.com"}, {"REPLYBOT_PASSWORD", "secret"}};
  const auto fromFile = load({"--config", dir.file("bot.conf")}, both);
  ASSERT_TRUE(fromFile.settings) << fromFile.error;
  EXPECT_EQ(fromFile.settings->libraryEnvironment, (Variables{{c.variable, value}}));

  Environment withVariable = both;
  withVariable[c.variable] = value;
  // No config file this time, so success means that the variable itself passed the check.
  const auto fromEnvironment = load({}, withVariable);
  ASSERT_TRUE(fromEnvironment.settings) << fromEnvironment.error;
  EXPECT_TRUE(fromEnvironment.settings->libraryEnvironment.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, AcceptedValues,
    testing::Values(
        AcceptedCase{"msn_server", "MULTICHAT_MSN_SERVER", "messenger.hotmail.com:1863"},
        AcceptedCase{"msn_server", "MULTICHAT_MSN_SERVER", "127.0.0.1:1"},
        AcceptedCase{"msn_server", "MULTICHAT_MSN_SERVER", "[::1]:65535"},
        AcceptedCase{"msn_server", "MULTICHAT_MSN_SERVER", "host:01863"},
        // The library's default port where none is given, as it reads them.
        AcceptedCase{"msn_server", "MULTICHAT_MSN_SERVER", "messenger.hotmail.com"},
        AcceptedCase{"msn_server", "MULTICHAT_MSN_SERVER", "[::1]"},
        AcceptedCase{"msn_nexus", "MULTICHAT_MSN_NEXUS", "https://nexus.passport.com/rdr/pprdr.asp"},
        AcceptedCase{"msn_nexus", "MULTICHAT_MSN_NEXUS", "HTTPS://Nexus.Example.com:8443"},
        AcceptedCase{"msn_nexus", "MULTICHAT_MSN_NEXUS", "https://[2001:db8::1]/rdr?a=b"},
        AcceptedCase{"msn_nexus", "MULTICHAT_MSN_NEXUS", "http://127.0.0.1:8080/rdr/pprdr.asp"},
        AcceptedCase{"msn_nexus", "MULTICHAT_MSN_NEXUS", "http://127.255.0.9/"},
        AcceptedCase{"msn_nexus", "MULTICHAT_MSN_NEXUS", "http://[::1]:80/rdr"},
        AcceptedCase{"ca_file", "MULTICHAT_CA_FILE", "{dir}/ca.pem"},
        AcceptedCase{"log", "MULTICHAT_LOG", "off"}, AcceptedCase{"log", "MULTICHAT_LOG", "none"},
        AcceptedCase{"log", "MULTICHAT_LOG", "error"}, AcceptedCase{"log", "MULTICHAT_LOG", "warning"},
        AcceptedCase{"log", "MULTICHAT_LOG", "info"}, AcceptedCase{"log", "MULTICHAT_LOG", "debug"},
        AcceptedCase{"log", "MULTICHAT_LOG", "0"}, AcceptedCase{"log", "MULTICHAT_LOG", "04"}));

#if !defined(_WIN32)
// Left out on Windows, where std::filesystem cannot set separate read bits for owner, group and
// others.
TEST(Settings, AConfigFileOthersCanReadIsWarnedAbout) {
  TempDir dir;
  const std::string config = dir.file("bot.conf");
  writeFile(config, "account = a@example.com\npassword = secret\n");
  namespace fs = std::filesystem;
  // Mode 0600 must stay silent, while 0440 and 0404 must each bring a warning, so the group's bit
  // and the others' bit are tested apart. The owner keeps the read bit in all three, since the
  // file must still load.
  for (const auto& [mode, warned] : {std::pair{fs::perms::owner_read | fs::perms::owner_write, false},
                                     std::pair{fs::perms::owner_read | fs::perms::group_read, true},
                                     std::pair{fs::perms::owner_read | fs::perms::others_read, true}}) {
    // Without further options this replaces the whole mode, so no bit of the round before is left
    // over.
    fs::permissions(config, mode);
    const auto outcome = load({"--config", config}, {});
    ASSERT_TRUE(outcome.settings) << outcome.error;
    // An ASSERT, because warnings[0] is read next and must exist. The mode is printed in decimal
    // on failure: 0440 shows as 288 and 0404 as 260.
    ASSERT_EQ(outcome.warnings.size(), warned ? 1u : 0u) << static_cast<int>(mode);
    if (warned) {
      // The warning has to name the file, so that the operator knows which one to change, but must
      // not quote what is in it.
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

// One input that must be refused, with the exact message expected. `config` is written only if "@"
// stands among the arguments; in a row without it the text is ignored and no file is made.
struct RefusalCase {
  // Becomes part of the test's name through the generator at the end of the table, so it must be
  // unique there and made of letters, digits and underscores, as GoogleTest requires.
  const char* name;
  std::vector<std::string> args;
  std::string config;  // written to the file named "@" in args
  Environment environment;
  std::string error;  // the config file's path shown as CONFIG; in all three, {dir} is the test's directory
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class SettingsRefusals : public testing::TestWithParam<RefusalCase> {};

// The rows cover the command line, the form of the config file, the single values and missing
// settings. All of them reach the same `error` through load(), so one comparison serves for all.
TEST_P(SettingsRefusals, GiveOneLineNamingTheProblem) {
  TempDir dir;
  const std::string config = dir.file("bot.conf");
  // A copy, since the parameter is const and "@" has to be replaced by a path known only now.
  auto args = GetParam().args;
  for (auto& arg : args) {
    if (arg == "@") {
      arg = config;
      writeFile(arg, replaced(GetParam().config, "{dir}", dir.path()));
    }
  }
  Environment environment = GetParam().environment;
  // The reference is to the value in the local copy of the map, so the table's row keeps its
  // {dir}.
  for (auto& [name, value] : environment) value = replaced(value, "{dir}", dir.path());
  const auto outcome = load(args, environment);
  EXPECT_FALSE(outcome.settings);
  const std::string error = replaced(replaced(outcome.error, config, "CONFIG"), dir.path(), "{dir}");
  EXPECT_EQ(error, GetParam().error);
  // Many rows use "secret" as the password, also where the line is misread, as in "pasword =
  // secret" or a bare "secret". A message may therefore give the line number and the known keys,
  // but not the text of the line.
  EXPECT_EQ(error.find("secret"), std::string::npos);
}

// For rows in which the password is missing, or is to come from the file.
const Environment kAccountOnly{{"REPLYBOT_ACCOUNT", "alice@example.com"}};
// With both required settings present, a refusal can come only from the command line or the file.
// Rows with a bad account or password in the file pass an empty environment instead, because a
// value the environment overrides is not checked.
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
                    "replybot: usage: replybot [--check] [--config FILE] | --help | --version"},
        RefusalCase{"ConfigWithoutFile",
                    {"--config"},
                    "",
                    kBoth,
                    "replybot: --config needs a file name; usage: replybot [--check] [--config FILE] | "
                    "--help | --version"},
        RefusalCase{"UnreadableConfig",
                    {"--config", "/nonexistent/bot.conf"},
                    "",
                    kBoth,
                    "replybot: cannot read config file /nonexistent/bot.conf: No such file or directory"},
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
                    "libmsn_url, multichat_url, msn_server, msn_nexus, ca_file, log)"},
        RefusalCase{"KeyGivenTwice",
                    {"--config", "@"},
                    "password = secret\nlog = info\n\nlog = info\n",
                    kAccountOnly,
                    "replybot: config file CONFIG: line 4: log given twice (first on line 2)"},
        RefusalCase{"KeyGivenTwiceOnceEmpty",
                    {"--config", "@"},
                    "password =\npassword = secret\n",
                    kAccountOnly,
                    "replybot: config file CONFIG: line 2: password given twice (first on line 1)"},
        RefusalCase{"TabInAValue",
                    {"--config", "@"},
                    "account = a@example.com\npassword = sec\tret\n",
                    {},
                    "replybot: config file CONFIG: line 2: password holds a control character"},
        RefusalCase{"EscapeInAValue",
                    {"--config", "@"},
                    "msn_server = \x1b[2Jhost:1863\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_server holds a control character"},
        RefusalCase{"CarriageReturnInsideAValue",
                    {"--config", "@"},
                    "account = a@example.com\rpassword = secret\n",
                    {},
                    "replybot: config file CONFIG: line 1: account holds a control character"},
        RefusalCase{"DeleteInAValue",
                    {"--config", "@"},
                    "libmsn_url = https://l/\x7f\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: libmsn_url holds a control character"},
        RefusalCase{"NulInAValue",
                    {"--config", "@"},
                    std::string("log = in\0fo\n", 12),
                    kBoth,
                    "replybot: config file CONFIG: line 1: log holds a control character"},
        RefusalCase{"ServerWithEmptyPort",
                    {"--config", "@"},
                    "msn_server = host:\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_server is not host:port"},
        RefusalCase{"ServerWithPortZero",
                    {"--config", "@"},
                    "msn_server = host:0\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_server is not host:port"},
        RefusalCase{"ServerWithPortTooHigh",
                    {"--config", "@"},
                    "msn_server = host:65536\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_server is not host:port"},
        RefusalCase{"ServerWithNamedPort",
                    {"--config", "@"},
                    "msn_server = host:msnp\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_server is not host:port"},
        RefusalCase{"ServerWithoutHost",
                    {"--config", "@"},
                    "msn_server = :1863\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_server is not host:port"},
        RefusalCase{"ServerWithBlank",
                    {"--config", "@"},
                    "msn_server = my host:1863\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_server is not host:port"},
        RefusalCase{"ServerIPv6WithoutBrackets",
                    {"--config", "@"},
                    "msn_server = ::1:1863\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_server is not host:port"},
        RefusalCase{"ServerIPv6WithoutClosingBracket",
                    {"--config", "@"},
                    "# the server\nmsn_server = [::1:1863\n",
                    kBoth,
                    "replybot: config file CONFIG: line 2: msn_server is not host:port"},
        RefusalCase{"ServerAsAddress",
                    {"--config", "@"},
                    "msn_server = https://host:1863\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_server is not host:port"},
        RefusalCase{"NexusWithoutScheme",
                    {"--config", "@"},
                    "msn_nexus = nexus.passport.com/rdr/pprdr.asp\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_nexus is not an https:// address"},
        RefusalCase{"NexusOtherScheme",
                    {"--config", "@"},
                    "msn_nexus = ftp://nexus.example.com/\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_nexus is not an https:// address"},
        RefusalCase{"NexusWithUser",
                    {"--config", "@"},
                    "msn_nexus = https://me@nexus.example.com/\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_nexus is not an https:// address"},
        RefusalCase{"NexusWithoutHost",
                    {"--config", "@"},
                    "msn_nexus = https:///rdr\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_nexus is not an https:// address"},
        RefusalCase{"NexusWithBadPort",
                    {"--config", "@"},
                    "msn_nexus = https://nexus.example.com:99999/\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_nexus is not an https:// address"},
        RefusalCase{"NexusWithBlank",
                    {"--config", "@"},
                    "msn_nexus = https://nexus.example.com/a b\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: msn_nexus is not an https:// address"},
        RefusalCase{
            "NexusPlainHttpElsewhere",
            {"--config", "@"},
            "msn_nexus = http://nexus.passport.com/rdr/pprdr.asp\n",
            kBoth,
            "replybot: config file CONFIG: line 1: msn_nexus is a plain http:// address of a host that "
            "is not loopback (127.0.0.0/8, [::1])"},
        RefusalCase{
            "NexusPlainHttpLooksLoopback",
            {"--config", "@"},
            "msn_nexus = http://127.0.0.1.example.com/\n",
            kBoth,
            "replybot: config file CONFIG: line 1: msn_nexus is a plain http:// address of a host that "
            "is not loopback (127.0.0.0/8, [::1])"},
        RefusalCase{
            "NexusPlainHttpOtherAddress",
            {"--config", "@"},
            "msn_nexus = http://128.0.0.1/\n",
            kBoth,
            "replybot: config file CONFIG: line 1: msn_nexus is a plain http:// address of a host that "
            "is not loopback (127.0.0.0/8, [::1])"},
        RefusalCase{
            "LogUnknownWord",
            {"--config", "@"},
            "log = verbose\n",
            kBoth,
            "replybot: config file CONFIG: line 1: log is not one of off, error, warning, info, debug, "
            "0 to 4"},
        RefusalCase{
            "LogInCapitals",
            {"--config", "@"},
            "log = Info\n",
            kBoth,
            "replybot: config file CONFIG: line 1: log is not one of off, error, warning, info, debug, "
            "0 to 4"},
        RefusalCase{
            "LogTooHigh",
            {"--config", "@"},
            "log = 5\n",
            kBoth,
            "replybot: config file CONFIG: line 1: log is not one of off, error, warning, info, debug, "
            "0 to 4"},
        RefusalCase{
            "LogNegative",
            {"--config", "@"},
            "log = -1\n",
            kBoth,
            "replybot: config file CONFIG: line 1: log is not one of off, error, warning, info, debug, "
            "0 to 4"},
        RefusalCase{"CaFileMissing",
                    {"--config", "@"},
                    "\nca_file = {dir}/missing.pem\n",
                    kBoth,
                    "replybot: config file CONFIG: line 2: ca_file names a file that cannot be read: "
                    "{dir}/missing.pem"},
        RefusalCase{"CaFileIsADirectory",
                    {"--config", "@"},
                    "ca_file = {dir}\n",
                    kBoth,
                    "replybot: config file CONFIG: line 1: ca_file names a file that cannot be read: {dir}"},
        // The environment's values are checked likewise, named by their variable.
        RefusalCase{"ServerFromTheEnvironment",
                    {},
                    "",
                    {{"REPLYBOT_ACCOUNT", "a@example.com"},
                     {"REPLYBOT_PASSWORD", "secret"},
                     {"MULTICHAT_MSN_SERVER", "localhost:"}},
                    "replybot: MULTICHAT_MSN_SERVER is not host:port"},
        RefusalCase{"NexusFromTheEnvironment",
                    {},
                    "",
                    {{"REPLYBOT_ACCOUNT", "a@example.com"},
                     {"REPLYBOT_PASSWORD", "secret"},
                     {"MULTICHAT_MSN_NEXUS", "http://nexus.passport.com/"}},
                    "replybot: MULTICHAT_MSN_NEXUS is a plain http:// address of a host that is not loopback "
                    "(127.0.0.0/8, [::1])"},
        RefusalCase{"CaFileFromTheEnvironment",
                    {},
                    "",
                    {{"REPLYBOT_ACCOUNT", "a@example.com"},
                     {"REPLYBOT_PASSWORD", "secret"},
                     {"MULTICHAT_CA_FILE", "{dir}/missing.pem"}},
                    "replybot: MULTICHAT_CA_FILE names a file that cannot be read: {dir}/missing.pem"},
        RefusalCase{"LogFromTheEnvironment",
                    {},
                    "",
                    {{"REPLYBOT_ACCOUNT", "a@example.com"},
                     {"REPLYBOT_PASSWORD", "secret"},
                     {"MULTICHAT_LOG", "loud"}},
                    "replybot: MULTICHAT_LOG is not one of off, error, warning, info, debug, 0 to 4"},
        RefusalCase{"ControlCharacterFromTheEnvironment",
                    {},
                    "",
                    {{"REPLYBOT_ACCOUNT", "a@example.com\x1b]0;x\x07"}, {"REPLYBOT_PASSWORD", "secret"}},
                    "replybot: REPLYBOT_ACCOUNT holds a control character"},
        // The environment's bad value is the one used, whatever the file says.
        RefusalCase{
            "TheEnvironmentsBadValueWinsOverTheFile",
            {"--config", "@"},
            "log = info\n",
            {{"REPLYBOT_ACCOUNT", "a@example.com"}, {"REPLYBOT_PASSWORD", "secret"}, {"MULTICHAT_LOG", "6"}},
            "replybot: MULTICHAT_LOG is not one of off, error, warning, info, debug, 0 to 4"},
        // A bad value is refused before a missing setting is told.
        RefusalCase{"BadValueBeforeMissingSettings",
                    {"--config", "@"},
                    "log = 9\n",
                    {},
                    "replybot: config file CONFIG: line 1: log is not one of off, error, warning, info, "
                    "debug, 0 to 4"}),
    [](const auto& info) { return std::string(info.param.name); });

// A command line and the three fields of the Invocation it must produce.
struct ArgumentsCase {
  const char* name;
  std::vector<std::string> args;
  Invocation::Action action;
  // Must be nullopt for every usage error, even when a file name was read before the mistake, as
  // in "--config bot.conf --help".
  std::optional<std::string> configPath;
  // Empty unless the action is a usage error.
  std::string error;
};
void PrintTo(const ArgumentsCase& c, std::ostream* out) { *out << c.name; }

class Arguments : public testing::TestWithParam<ArgumentsCase> {};

// parseArguments is called directly here, not through load(), which would drop the action and the
// path.
TEST_P(Arguments, AreReadAsOneAction) {
  const auto& c = GetParam();
  const Invocation invocation = parseArguments(c.args);
  // The fields are compared with EXPECT, one by one, so a wrong row shows all its differences in
  // one run.
  EXPECT_EQ(invocation.action, c.action);
  EXPECT_EQ(invocation.configPath, c.configPath);
  EXPECT_EQ(invocation.error, c.error);
}

// The message for a command line that is refused without further detail. A `--config` at the very
// end has a longer one of its own, written out in its row.
const std::string kUsageError = "replybot: usage: replybot [--check] [--config FILE] | --help | --version";
using Action = Invocation::Action;

// `--check` and `--config` may be combined in either order but not repeated, while `--help` and
// `--version` must stand alone. The word after `--config` is taken as the file name whatever it
// looks like, so "--config --help" is a run with a file called "--help" and not a call for help.
INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    testing::Values(
        ArgumentsCase{"None", {}, Action::kRun, std::nullopt, ""},
        ArgumentsCase{"Config", {"--config", "bot.conf"}, Action::kRun, "bot.conf", ""},
        ArgumentsCase{"ConfigNamedLikeAnOption", {"--config", "--help"}, Action::kRun, "--help", ""},
        ArgumentsCase{"Help", {"--help"}, Action::kHelp, std::nullopt, ""},
        ArgumentsCase{"Version", {"--version"}, Action::kVersion, std::nullopt, ""},
        ArgumentsCase{
            "HelpWithMore", {"--help", "--version"}, Action::kUsageError, std::nullopt, kUsageError},
        ArgumentsCase{"HelpAfterConfig",
                      {"--config", "bot.conf", "--help"},
                      Action::kUsageError,
                      std::nullopt,
                      kUsageError},
        ArgumentsCase{
            "VersionWithAnArgument", {"--version", "x"}, Action::kUsageError, std::nullopt, kUsageError},
        ArgumentsCase{"ShortHelp", {"-h"}, Action::kUsageError, std::nullopt, kUsageError},
        ArgumentsCase{"ConfigTwice",
                      {"--config", "a", "--config", "b"},
                      Action::kUsageError,
                      std::nullopt,
                      kUsageError},
        ArgumentsCase{"ConfigWithoutFile",
                      {"--config"},
                      Action::kUsageError,
                      std::nullopt,
                      "replybot: --config needs a file name; usage: replybot [--check] [--config FILE] | "
                      "--help | --version"},
        ArgumentsCase{"Check", {"--check"}, Action::kCheck, std::nullopt, ""},
        ArgumentsCase{"CheckWithConfig", {"--check", "--config", "a"}, Action::kCheck, "a", ""},
        ArgumentsCase{"ConfigThenCheck", {"--config", "a", "--check"}, Action::kCheck, "a", ""},
        ArgumentsCase{"CheckTwice", {"--check", "--check"}, Action::kUsageError, std::nullopt, kUsageError},
        ArgumentsCase{
            "CheckWithHelp", {"--check", "--help"}, Action::kUsageError, std::nullopt, kUsageError}),
    [](const auto& info) { return std::string(info.param.name); });

// Walks through the help text with a moving start position, so it checks the order of the settings
// and the place of each default, not just that the words occur somewhere.
TEST(Help, NamesEverySettingWithItsVariableKeyAndDefault) {
  const std::string help = helpText();
  EXPECT_TRUE(help.starts_with("usage: replybot [--check] [--config FILE] | --help | --version\n")) << help;
  // The rows must follow the order of the help text. A new setting needs its row at the matching
  // place, or its heading goes unchecked.
  const struct {
    const char* variable;
    const char* key;
    const char* shownDefault;
  } kRows[] = {
      {"REPLYBOT_ACCOUNT", "account", "none (required)"},
      {"REPLYBOT_PASSWORD", "password", "none (required)"},
      {"REPLYBOT_LIBMSN_URL", "libmsn_url", "https://sourceforge.net/projects/libmsn/"},
      {"REPLYBOT_MULTICHAT_URL", "multichat_url", "https://sourceforge.net/projects/multichat/"},
      {"MULTICHAT_MSN_SERVER", "msn_server", "messenger.hotmail.com:1863"},
      {"MULTICHAT_MSN_NEXUS", "msn_nexus",
       "the built-in one with the default server; else none (MD5 log-in)"},
      {"MULTICHAT_CA_FILE", "ca_file", "the system's certificate store"},
      {"MULTICHAT_LOG", "log", "warning"},
  };
  // Where the search for the next heading starts; it moves forward with each row.
  std::size_t from = 0;
  for (const auto& row : kRows) {
    // In this order, each heading followed by its default.
    const std::string headingLine = "\n  " + std::string(row.variable) + ", config key " + row.key + "\n";
    // Starting from the last default found makes a heading that comes too early count as missing.
    const auto heading = help.find(headingLine, from);
    // The test must stop here on npos: adding the heading's length to it below would wrap round to
    // a small position.
    ASSERT_NE(heading, std::string::npos) << row.variable << "\n" << help;
    // The six blanks and the closing newline are part of the match, so the default must stand on a
    // line of its own and be complete. "warning" would not match a line that goes on after that
    // word.
    const auto shownDefault = help.find("      default: " + std::string(row.shownDefault) + "\n", heading);
    ASSERT_NE(shownDefault, std::string::npos) << row.variable << "\n" << help;
    // The search for the next heading starts right behind this one, so that its own ", config key
    // " is not found again. The last row has no heading after it; find then gives npos, the
    // largest size_t, and the comparison holds.
    EXPECT_LT(shownDefault, help.find(", config key ", heading + headingLine.size()))
        << row.variable << "'s default is under another heading";
    // Set to the start of the default's line and not behind it. The pattern for a heading begins
    // with a newline, and that may be the very one that ends this line.
    from = shownDefault;
  }
  // ASCII only, as the Windows console shows it in any code page, and no
  // line wider than a console.
  std::size_t lineStart = 0;
  for (std::size_t i = 0; i < help.size(); ++i) {
    // The range from blank to tilde leaves out tabs and carriage returns too. A byte above 127
    // fails whether char is signed or not, being either negative or greater than the tilde.
    EXPECT_TRUE(help[i] == '\n' || (help[i] >= ' ' && help[i] <= '~')) << "byte " << i;
    if (help[i] == '\n') {
      // The length leaves out the newline: for "abc\n" the newline is at 3, so the line is 3 wide
      // and the next starts at 4. The limit of 79 stays one below the usual 80 columns, where a
      // full line could wrap.
      EXPECT_LE(i - lineStart, 79u) << help.substr(lineStart, i - lineStart);
      lineStart = i + 1;
    }
  }
  // This also completes the width check, which measures a line only when it meets the newline. A
  // last line without one would go unmeasured.
  EXPECT_TRUE(help.ends_with("\n"));
}

// The three pieces are joined as adjacent literals, so REPLYBOT_VERSION must be defined by the
// build as a quoted string; a bare number would not compile.
TEST(Version, IsTheProjectsVersion) { EXPECT_EQ(versionText(), "replybot " REPLYBOT_VERSION "\n"); }

}  // namespace

// The real replybot with the recording fake library, the same cases on
// every system: what the operator sees, byte for byte, what the library is
// asked to do and the exit status. A pseudo-terminal runs them on Linux,
// pipes under wine on Windows (ProgramSession.h); what differs between the
// two is said once in ProgramOnThisSystem.h.
//
// Narrow literals are the system's narrow text, as the program's are;
// library texts (the fake's record and its events) are UTF-8, written as u8
// literals.
#include "ProgramTest.h"

#include <filesystem>
#include <map>
#include <vector>

#include "MessagerInterface.h"
#include "Settings.h"

namespace {

using thisSystem::shown;

const std::string kBindingError = "Error. Cant load dll or import method from MultiChat.dll\n";

TEST_F(ProgramTest, SessionFromLogInToLogOut) {
  auto bot = loggedIn(launch());
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(bot->output().substr(0, thisSystem::kAccountLabelBytes.size()), thisSystem::kAccountLabelBytes);

  bot->type("x");  // any other key: not echoed, no action
  bot->sendEvent("status\t3\tbob@example.com\tBob\x1b[31m\t5");
  ASSERT_TRUE(bot->waitForOutput(shown("(線上)\n"))) << bot->output() << calls();
  bot->sendEvent(utf8(u8"message\t3\tbob@example.com\t名字"));
  ASSERT_TRUE(bot->waitForOutput(shown("名字\n")));
  bot->sendEvent(std::string("notice\t3\tcarol@example.com\t") + multichat::kNoticeAddedBy);
  ASSERT_TRUE(bot->waitForOutput(shown("新增好友 carol@example.com\n")));
  // Played while unInit runs, after main has returned: the listener must
  // still be alive then.
  bot->sendEvent("at-unInit\tstatus\t3\tlate@example.com\tLate\t3");

  bot->type("r");
  ASSERT_TRUE(bot->waitForOutput(kPrompt));
  bot->type("bob@example.com" + thisSystem::kEnter);
  ASSERT_TRUE(bot->waitForOutput(shown("移除好友 bob@example.com\n")));
  ASSERT_TRUE(bot->waitForKeyMode());

  // An overlong word: only 299 bytes are kept, and the rest of the word and
  // of its line, "e" and "r" among them, must not act as keys.
  const std::string kept(299, 'a');
  bot->type("R");
  ASSERT_TRUE(bot->waitForOutput(kPrompt));
  bot->type(kept + "eeerrr e r" + thisSystem::kEnter);
  ASSERT_TRUE(bot->waitForOutput(shown("移除好友 " + kept + "\n")));
  ASSERT_TRUE(bot->waitForKeyMode());

  bot->type("E");
  EXPECT_EQ(bot->waitForExit(), 0);
  EXPECT_EQ(bot->output(),
            shown(kLoginLines +
                  "bob@example.com               Bob^[[31m(線上)\n"
                  "從 bob@example.com 來的訊息 : 名字\n"
                  "新增好友 carol@example.com\n" +
                  kPrompt + thisSystem::echoOf("bob@example.com" + thisSystem::kEnter) +
                  "移除好友 bob@example.com\n" + kPrompt +
                  thisSystem::echoOf(kept + "eeerrr e r" + thisSystem::kEnter) + "移除好友 " + kept + "\n" +
                  "離線中\n"
                  "late@example.com              Late(離線)\n"));
  EXPECT_EQ(bot->output().find(kPassword), std::string::npos);
  EXPECT_EQ(bot->errors(), "");
  EXPECT_EQ(calls(), kLoginCalls + utf8(u8"sendMessage\t3\tbob@example.com\t我的名字叫Quilmora\n") +
                         "addUser\t3\tcarol@example.com\n"
                         "removeUser\t3\tbob@example.com\n"
                         "removeUser\t3\t" +
                         kept + "\n" + kLogoutCalls);
  EXPECT_TRUE(bot->terminalAsFound());
}

enum class WayOut { kKeyE, kCtrlCInKeyMode, kCtrlCAtPrompt };

struct WayOutCase {
  const char* name;
  WayOut way;
};
void PrintTo(const WayOutCase& c, std::ostream* out) { *out << c.name; }

class WaysOut : public ProgramTest, public testing::WithParamInterface<WayOutCase> {};

TEST_P(WaysOut, LogOutLeaveTheTerminalAsFoundAndEndWithStatusZero) {
  auto bot = loggedIn(launch());
  ASSERT_FALSE(HasFailure());
  std::string shownBefore;
  switch (GetParam().way) {
    case WayOut::kKeyE:
      bot->type("e");
      break;
    case WayOut::kCtrlCInKeyMode:
      ASSERT_TRUE(bot->pressCtrlC());
      break;
    case WayOut::kCtrlCAtPrompt:
      bot->type("r");
      ASSERT_TRUE(bot->waitForOutput(kPrompt));
      bot->type("bo");
      // Ctrl-C also flushes a terminal's pending output: wait for the echo.
      ASSERT_TRUE(bot->waitForOutput(thisSystem::echoOf("bo")));
      ASSERT_TRUE(bot->pressCtrlC());
      // No one is removed; the prompt's line is ended.
      shownBefore = kPrompt + thisSystem::echoOf("bo\x03") + "\n";
      break;
  }
  expectLoggedOut(*bot, shownBefore);
}

INSTANTIATE_TEST_SUITE_P(Table, WaysOut,
                         testing::Values(WayOutCase{"KeyE", WayOut::kKeyE},
                                         WayOutCase{"CtrlCInKeyMode", WayOut::kCtrlCInKeyMode},
                                         WayOutCase{"CtrlCAtPrompt", WayOut::kCtrlCAtPrompt}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InputEndCase {
  const char* name;
  std::string typed;  // then the input ends
  std::string shown;
  std::string calls;
};
void PrintTo(const InputEndCase& c, std::ostream* out) { *out << c.name; }

class InputEnds : public ProgramTest, public testing::WithParamInterface<InputEndCase> {};

// Input that is no terminal gives one key a byte; at its end the bot goes
// on running, showing events, until it is stopped.
TEST_P(InputEnds, TheBotKeepsRunningUntilStopped) {
  const auto& c = GetParam();
  Launch l = launch();
  l.inputFromPipe = true;
  auto bot = startProgram(l);
  bot->type(c.typed);
  bot->closeInput();
  ASSERT_TRUE(bot->waitForOutput(shown(kLoginLines + c.shown))) << bot->output();
  bot->sendEvent("message\t3\tbob@example.com\thi");
  ASSERT_TRUE(bot->waitForOutput(shown("hi\n"))) << bot->output() << calls();
  ASSERT_TRUE(bot->pressCtrlC());
  EXPECT_EQ(bot->waitForExit(), 0);
  // The terminal, still in its own modes, echoes Ctrl-C.
  EXPECT_EQ(bot->output(), shown(kLoginLines + c.shown + "從 bob@example.com 來的訊息 : hi\n") +
                               thisSystem::echoOf("\x03") + shown("離線中\n"));
  EXPECT_EQ(calls(), kLoginCalls + c.calls + kLogoutCalls);
  EXPECT_TRUE(bot->terminalAsFound());
}

INSTANTIATE_TEST_SUITE_P(
    Table, InputEnds,
    testing::Values(InputEndCase{"InKeyMode", "x", "", ""},
                    InputEndCase{"AfterAPrompt", "xrbob@example.com extra\n",
                                 kPrompt + "移除好友 bob@example.com\n", "removeUser\t3\tbob@example.com\n"},
                    // The word read so far is removed.
                    InputEndCase{"InTheMiddleOfAWord", "rbo", kPrompt + "移除好友 bo\n",
                                 "removeUser\t3\tbo\n"},
                    // The empty word is removed; the prompt's line is ended.
                    InputEndCase{"AtAnEmptyPrompt", "r  ", kPrompt + "\n移除好友 \n", "removeUser\t3\t\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProgramRefusalCase {
  const char* name;
  std::string variant;  // empty: no library at MULTICHAT_LIBRARY
  std::vector<std::string> unset;
  std::vector<std::string> args;  // "@": the config file, holding `config`
  int status;
  std::string errors;  // the config file's path shown as CONFIG
  std::string calls;
  std::string config = {};
  std::map<std::string, std::string> set = {};  // in the environment, over the test's own
};
void PrintTo(const ProgramRefusalCase& c, std::ostream* out) { *out << c.name; }

class ProgramRefusals : public ProgramTest, public testing::WithParamInterface<ProgramRefusalCase> {};

TEST_P(ProgramRefusals, EndWithAStatusAndOneLineOnStandardError) {
  const auto& c = GetParam();
  Launch l = launch(c.variant.empty() ? "complete" : c.variant);
  if (c.variant.empty()) l.environment["MULTICHAT_LIBRARY"] = dir_.file(multichat::exports::kLibraryFile);
  for (const auto& name : c.unset) l.environment.erase(name);
  for (const auto& [name, value] : c.set) l.environment[name] = value;
  const std::string config = dir_.file("bot.conf");
  l.args = c.args;
  for (auto& arg : l.args) {
    if (arg == "@") {
      arg = config;
      thisSystem::writeSettingsFile(config, c.config);
    }
  }
  l.separateErrors = true;
  auto bot = startProgram(l);
  EXPECT_EQ(bot->waitForExit(), c.status);
  EXPECT_EQ(bot->output(), "");
  std::string errors = bot->errors();
  if (const auto at = errors.find(config); at != std::string::npos)
    errors.replace(at, config.size(), "CONFIG");
  EXPECT_EQ(errors, shown(c.errors));
  EXPECT_EQ(calls(), c.calls);
  EXPECT_EQ(seen(), "");
}

const std::string kUsage = "replybot: usage: replybot [--check] [--config FILE] | --help | --version\n";
const std::vector<std::string> kWithTheFile = {"--config", "@"};

INSTANTIATE_TEST_SUITE_P(
    Table, ProgramRefusals,
    testing::Values(
        ProgramRefusalCase{"NoLibrary", "", {}, {}, 1, kBindingError, ""},
        ProgramRefusalCase{
            "BindingCheckedBeforeSettings", "", {"REPLYBOT_ACCOUNT"}, {"--bad"}, 1, kBindingError, ""},
        ProgramRefusalCase{"LibraryWithoutSetLogLevel",
                           "without-setLogLevel",
                           {},
                           {},
                           1,
                           kBindingError,
                           "load\twithout-setLogLevel\nunInit\nunload\twithout-setLogLevel\n"},
        ProgramRefusalCase{"LibraryWithoutUnInit",
                           "without-unInit",
                           {},
                           {},
                           1,
                           kBindingError,
                           "load\twithout-unInit\nunload\twithout-unInit\n"},
        ProgramRefusalCase{
            "NoAccount",
            "complete",
            {"REPLYBOT_ACCOUNT"},
            {},
            2,
            "replybot: missing setting account (set REPLYBOT_ACCOUNT or 'account =' in the --config file)\n",
            kCompleteOnly},
        ProgramRefusalCase{"NoPassword",
                           "complete",
                           {"REPLYBOT_PASSWORD"},
                           {},
                           2,
                           "replybot: missing setting password (set REPLYBOT_PASSWORD or 'password =' in the "
                           "--config file)\n",
                           kCompleteOnly},
        ProgramRefusalCase{"BadConfig",
                           "complete",
                           {},
                           {"--config", thisSystem::absentFile("bot.conf")},
                           2,
                           "replybot: cannot read config file " + thisSystem::absentFile("bot.conf") +
                               ": No such file or directory\n",
                           kCompleteOnly},
        ProgramRefusalCase{"UnknownArgument", "complete", {}, {"--bad"}, 2, kUsage, kCompleteOnly},
        ProgramRefusalCase{
            "HelpWithAnotherArgument", "complete", {}, {"--help", "--config"}, 2, kUsage, kCompleteOnly},
        ProgramRefusalCase{"ServerNotHostAndPort",
                           "complete",
                           {},
                           kWithTheFile,
                           2,
                           "replybot: config file CONFIG: line 2: msn_server is not host:port\n",
                           kCompleteOnly,
                           "log = info\nmsn_server = messenger.hotmail.com:http\n"},
        ProgramRefusalCase{"NexusPlainHttp",
                           "complete",
                           {},
                           kWithTheFile,
                           2,
                           "replybot: config file CONFIG: line 1: msn_nexus is a plain http:// address of a "
                           "host that is not loopback (127.0.0.0/8, [::1])\n",
                           kCompleteOnly,
                           "msn_nexus = http://nexus.passport.com/rdr/pprdr.asp\n"},
        ProgramRefusalCase{
            "UnreadableCaFile",
            "complete",
            {},
            kWithTheFile,
            2,
            "replybot: config file CONFIG: line 1: ca_file names a file that cannot be read: " +
                thisSystem::absentFile("ca.pem") + "\n",
            kCompleteOnly,
            "ca_file = " + thisSystem::absentFile("ca.pem") + "\n"},
        ProgramRefusalCase{"LogLevelNotTaken",
                           "complete",
                           {},
                           kWithTheFile,
                           2,
                           "replybot: config file CONFIG: line 1: log is not one of off, error, warning, "
                           "info, debug, 0 to 4\n",
                           kCompleteOnly,
                           "log = verbose\n"},
        ProgramRefusalCase{"KeyGivenTwice",
                           "complete",
                           {},
                           kWithTheFile,
                           2,
                           "replybot: config file CONFIG: line 3: msn_server given twice (first on line 1)\n",
                           kCompleteOnly,
                           "msn_server = a:1\n\nmsn_server = b:1\n"},
        ProgramRefusalCase{"ControlCharacter",
                           "complete",
                           {},
                           kWithTheFile,
                           2,
                           "replybot: config file CONFIG: line 1: msn_server holds a control character\n",
                           kCompleteOnly,
                           "msn_server = \x1b[31mhost:1863\n"},
        ProgramRefusalCase{"UnknownKey",
                           "complete",
                           {},
                           kWithTheFile,
                           2,
                           "replybot: config file CONFIG: line 1: unknown setting (known: account, password, "
                           "libmsn_url, multichat_url, msn_server, msn_nexus, ca_file, log)\n",
                           kCompleteOnly,
                           "msn_sever = host:1863\n"},
        // A setting from the environment is checked as one from the file,
        // and the error names the variable.
        ProgramRefusalCase{
            "AccountWithoutAtFromTheEnvironment",
            "complete",
            {},
            {},
            2,
            "replybot: REPLYBOT_ACCOUNT has no @; an MSN account is an e-mail address, such as "
            "bot@example.com\n",
            kCompleteOnly,
            "",
            {{"REPLYBOT_ACCOUNT", "alice"}}}),

    [](const auto& info) { return std::string(info.param.name); });

// The account and password from the file log in as from the environment.
TEST_F(ProgramTest, ConfigFileGivesTheAccount) {
  thisSystem::writeSettingsFile(dir_.file("bot.conf"),
                                "account = alice@example.com\npassword = S3cr3t-Pass!\n");
  Launch l = launch();
  l.environment.erase("REPLYBOT_ACCOUNT");
  l.environment.erase("REPLYBOT_PASSWORD");
  l.args = {"--config", dir_.file("bot.conf")};
  auto bot = loggedIn(l);
  ASSERT_FALSE(HasFailure());
  bot->type("e");
  expectLoggedOut(*bot, "");
}

struct LibrarySettingsCase {
  const char* name;
  std::string file;  // the config file's lines, <ca> for the CA file's path; none when empty
  std::map<std::string, std::string> environment;
  bool accountFromTheFile;
  std::string seen;  // what the library's getenv gave at each setStatus; <ca> as in `file`
};
void PrintTo(const LibrarySettingsCase& c, std::ostream* out) { *out << c.name; }

class LibrarySettings : public ProgramTest, public testing::WithParamInterface<LibrarySettingsCase> {};

// The library's settings reach the library as its variables, from the file
// or from the environment, which wins; the calls the bot makes are the same
// as without them. On Windows replybot.exe sets them with _putenv_s and
// MultiChat.dll reads them with std::getenv (the C runtime both take from
// msvcrt.dll).
TEST_P(LibrarySettings, ReachTheLibraryAsItsVariables) {
  const auto& c = GetParam();
  const std::string ca = dir_.file("ca.pem");
  const auto withCa = [&ca](std::string text) {
    for (auto at = text.find("<ca>"); at != std::string::npos; at = text.find("<ca>"))
      text.replace(at, 4, ca);
    return text;
  };
  writeFile(ca, "-----BEGIN CERTIFICATE-----\n");
  Launch l = launch();
  if (!c.file.empty()) {
    thisSystem::writeSettingsFile(dir_.file("bot.conf"), withCa(c.file));
    l.args = {"--config", dir_.file("bot.conf")};
  }
  if (c.accountFromTheFile) {
    l.environment.erase("REPLYBOT_ACCOUNT");
    l.environment.erase("REPLYBOT_PASSWORD");
  }
  for (const auto& [name, value] : c.environment) l.environment[name] = value;
  l.separateErrors = true;
  auto bot = loggedIn(l);
  ASSERT_FALSE(HasFailure());
  bot->type("e");
  expectLoggedOut(*bot, "");
  EXPECT_EQ(bot->errors(), "");
  const std::string each = withCa(c.seen);
  EXPECT_EQ(seen(), "setStatus\t3\t5" + each + "setStatus\t3\t3" + each);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LibrarySettings,
    testing::Values(
        LibrarySettingsCase{"FromTheConfigFile",
                            "account = alice@example.com\npassword = S3cr3t-Pass!\n"
                            "msn_server = 127.0.0.1:18630\nmsn_nexus = https://nexus.example.com/rdr\n"
                            "ca_file = <ca>\nlog = debug\n",
                            {},
                            true,
                            "\tMULTICHAT_MSN_SERVER=127.0.0.1:18630\tMULTICHAT_MSN_NEXUS=https://"
                            "nexus.example.com/rdr\tMULTICHAT_CA_FILE=<ca>\tMULTICHAT_LOG=debug\n"},
        LibrarySettingsCase{"TheEnvironmentWinsOverTheConfigFile",
                            "msn_server = file.example.com:1863\nlog = debug\n",
                            // An empty variable counts as not set.
                            {{"MULTICHAT_MSN_SERVER", "env.example.com:1864"}, {"MULTICHAT_LOG", ""}},
                            false,
                            "\tMULTICHAT_MSN_SERVER=env.example.com:1864\tMULTICHAT_MSN_NEXUS unset"
                            "\tMULTICHAT_CA_FILE unset\tMULTICHAT_LOG=debug\n"},
        LibrarySettingsCase{"NoneGivenNoneSet",
                            "",
                            {},
                            false,
                            "\tMULTICHAT_MSN_SERVER unset\tMULTICHAT_MSN_NEXUS unset\tMULTICHAT_CA_FILE unset"
                            "\tMULTICHAT_LOG unset\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The real library, not the fake, reads what the file gave: it connects to
// the file's server and logs at the file's level (info: "connecting to").
// On Windows it is a -static build, as replybot.exe is.
TEST_F(ProgramTest, TheRealLibraryTakesTheServerAndLogLevelFromTheConfigFile) {
  thisSystem::writeSettingsFile(dir_.file("bot.conf"), "msn_server = 127.0.0.1:1\nlog = info\n");
  Launch l = launch();
  l.environment["MULTICHAT_LIBRARY"] = realLibrary();
  l.args = {"--config", dir_.file("bot.conf")};
  l.separateErrors = true;
  auto bot = loggedIn(l);
  ASSERT_FALSE(HasFailure());
  EXPECT_TRUE(bot->waitForErrors(shown("multichat: info: connecting to 127.0.0.1:1\n"))) << bot->errors();
  bot->type("e");
  EXPECT_EQ(bot->waitForExit(), 0);
}

struct InformationCase {
  const char* name;
  std::string argument;
  bool libraryPresent;
};
void PrintTo(const InformationCase& c, std::ostream* out) { *out << c.name; }

class Information : public ProgramTest, public testing::WithParamInterface<InformationCase> {};

// --help and --version print and end with 0, and do nothing else: no
// library call (it is unloaded as it was loaded), no binding error, no
// setting read.
TEST_P(Information, IsPrintedAndNothingElseIsDone) {
  const auto& c = GetParam();
  Launch l = launch();
  if (!c.libraryPresent) l.environment["MULTICHAT_LIBRARY"] = dir_.file(multichat::exports::kLibraryFile);
  l.environment.erase("REPLYBOT_ACCOUNT");
  l.environment["MULTICHAT_LOG"] = "not a level";
  l.args = {c.argument};
  l.separateErrors = true;
  auto bot = startProgram(l);
  EXPECT_EQ(bot->waitForExit(), 0);
  EXPECT_EQ(bot->output(), shown(c.argument == "--help" ? helpText() : versionText()));
  EXPECT_EQ(bot->errors(), "");
  EXPECT_EQ(calls(), c.libraryPresent ? "load\tcomplete\nunload\tcomplete\n" : "");
  EXPECT_EQ(seen(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, Information,
                         testing::Values(InformationCase{"Help", "--help", true},
                                         InformationCase{"HelpWithoutALibrary", "--help", false},
                                         InformationCase{"Version", "--version", true},
                                         InformationCase{"VersionWithoutALibrary", "--version", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, VersionIsTheProjectsVersion) {
  Launch l = launch();
  l.args = {"--version"};
  auto bot = startProgram(l);
  EXPECT_EQ(bot->waitForExit(), 0);
  EXPECT_EQ(bot->output(), shown("replybot " REPLYBOT_VERSION "\n"));
}

// A library planted where the system's own search would look, in the
// working directory or on a search path, would run with the operator's
// rights: what is searched at all is each system's own (its file).
TEST_P(LibrarySearch, FindsTheLibraryOnlyWhereItShould) {
  const auto& c = GetParam();
  namespace fs = std::filesystem;
  // A copy of the program, so that its own directory is one of ours.
  const fs::path program = fs::path(replybotExecutable()).filename();
  const fs::path bin = dir_.file("bin");
  const fs::path elsewhere = dir_.file("elsewhere");
  fs::create_directory(bin);
  fs::create_directory(elsewhere);
  fs::copy_file(replybotExecutable(), bin / program);
  const char* library = multichat::exports::kLibraryFile;
  if (!c.besideExecutable.empty()) fs::copy_file(fakeLibrary(c.besideExecutable), bin / library);
  if (!c.elsewhere.empty()) fs::copy_file(fakeLibrary(c.elsewhere), elsewhere / library);

  Launch l = launch();
  l.executable = (bin / program).string();
  l.environment.erase("MULTICHAT_LIBRARY");
  l.environment.erase("REPLYBOT_ACCOUNT");  // ends at the settings check, once bound
  thisSystem::offerForSearch(l, elsewhere.string());
  if (c.override) l.environment["MULTICHAT_LIBRARY"] = *c.override;
  l.separateErrors = true;
  auto bot = startProgram(l);
  EXPECT_EQ(bot->waitForExit(), c.status);
  EXPECT_EQ(calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(Table, LibrarySearch,
                         testing::Values(SearchCase{"ExecutableDirectoryFirst", "complete", "without-unInit",
                                                    std::nullopt, 2, kCompleteOnly},
                                         SearchCase{"OverrideIsThatPathOnly", "complete", "complete",
                                                    thisSystem::absentFile(multichat::exports::kLibraryFile),
                                                    1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// The real replybot under a pseudo-terminal with the recording fake library:
// what the operator sees, byte for byte, what the library is asked to do,
// the exit status and the terminal's modes afterwards.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <ostream>

#include "MessagerInterface.h"
#include "PtySession.h"
#include "Settings.h"
#include "TempDir.h"
#include "TestPaths.h"

namespace {

constexpr const char* kPassword = "S3cr3t-Pass!";
const std::string kLoginLines = "帳號:alice@example.com\n密碼:*************\n登入中...請稍後\n";
const std::string kPrompt = "移除好友,請輸入要移除的帳號:";
const std::string kLoginCalls =
    "load\tcomplete\ninit\nsetVariable\t3\t0\talice@example.com\nsetVariable\t3\t1\tS3cr3t-Pass!\n"
    "setStatus\t3\t5\n";
const std::string kLogoutCalls = "setStatus\t3\t3\nunInit\nunload\tcomplete\n";
const std::string kBindingError = "Error. Cant load dll or import method from MultiChat.dll\n";

// A config file as it should be kept: readable by its owner only, so no
// warning about it comes before what a test looks for.
void writeConfig(const std::string& path, const std::string& contents) {
  writeFile(path, contents);
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

class ProgramTest : public testing::Test {
 protected:
  Launch launch(const std::string& variant = "complete") const {
    Launch l;
    l.executable = replybotExecutable();
    l.environment = {{"MULTICHAT_LIBRARY", fakeLibrary(variant)},
                     {"FAKE_MULTICHAT_LOG", log()},
                     {"FAKE_MULTICHAT_ENVIRONMENT", seenLog()},
                     {"REPLYBOT_ACCOUNT", "alice@example.com"},
                     {"REPLYBOT_PASSWORD", kPassword}};
    return l;
  }
  std::string log() const { return dir_.file("calls.log"); }
  std::string calls() const { return readFile(log()); }
  std::string seenLog() const { return dir_.file("seen.log"); }
  // What the library's getenv gave at each setStatus.
  std::string seen() const { return readFile(seenLog()); }

  TempDir dir_;
};

TEST_F(ProgramTest, SessionFromLogInToLogOut) {
  PtySession bot(launch());
  ASSERT_TRUE(bot.waitForOutput(kLoginLines)) << bot.output();
  ASSERT_TRUE(bot.waitForKeyMode());

  bot.type("x");  // any other key: not echoed, no action
  bot.sendEvent("status\t3\tbob@example.com\tBob\x1b[31m\t5");
  ASSERT_TRUE(bot.waitForOutput("(線上)\n"));
  bot.sendEvent("message\t3\tbob@example.com\t名字");
  ASSERT_TRUE(bot.waitForOutput("名字\n"));
  bot.sendEvent(std::string("notice\t3\tcarol@example.com\t") + multichat::kNoticeAddedBy);
  ASSERT_TRUE(bot.waitForOutput("新增好友 carol@example.com\n"));
  // Played while unInit runs, after main has returned: the listener must
  // still be alive then.
  bot.sendEvent("at-unInit\tstatus\t3\tlate@example.com\tLate\t3");

  bot.type("r");
  ASSERT_TRUE(bot.waitForOutput(kPrompt));
  bot.type("bob@example.com\r");
  ASSERT_TRUE(bot.waitForOutput("移除好友 bob@example.com\n"));
  ASSERT_TRUE(bot.waitForKeyMode());

  // An overlong word: only 299 bytes are kept, and the rest of the word and
  // of its line, "e" and "r" among them, must not act as keys.
  const std::string kept(299, 'a');
  bot.type("R");
  ASSERT_TRUE(bot.waitForOutput(kPrompt));
  bot.type(kept + "eeerrr e r\r");
  ASSERT_TRUE(bot.waitForOutput("移除好友 " + kept + "\n"));
  ASSERT_TRUE(bot.waitForKeyMode());

  bot.type("E");
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), kLoginLines +
                              "bob@example.com               Bob^[[31m(線上)\n"
                              "從 bob@example.com 來的訊息 : 名字\n"
                              "新增好友 carol@example.com\n" +
                              kPrompt + "bob@example.com\n移除好友 bob@example.com\n" +  //
                              kPrompt + kept + "eeerrr e r\n移除好友 " + kept + "\n" +
                              "離線中\n"
                              "late@example.com              Late(離線)\n");
  EXPECT_EQ(bot.output().find(kPassword), std::string::npos);
  EXPECT_EQ(calls(), kLoginCalls +
                         "sendMessage\t3\tbob@example.com\t我的名字叫Quilmora\n"
                         "addUser\t3\tcarol@example.com\n"
                         "removeUser\t3\tbob@example.com\n"
                         "removeUser\t3\t" +
                         kept + "\n" + kLogoutCalls);
  EXPECT_TRUE(sameModes(bot.modes(), bot.initialModes()));
}

enum class WayOut { kKeyE, kTerminate, kHangUp, kCtrlCInKeyMode, kCtrlCAtPrompt };

struct WayOutCase {
  const char* name;
  WayOut way;
  std::string shownBeforeLogOut;
};
void PrintTo(const WayOutCase& c, std::ostream* out) { *out << c.name; }

class WaysOut : public ProgramTest, public testing::WithParamInterface<WayOutCase> {};

TEST_P(WaysOut, LogOutRestoreTheTerminalAndEndWithStatusZero) {
  PtySession bot(launch());
  ASSERT_TRUE(bot.waitForOutput(kLoginLines)) << bot.output();
  ASSERT_TRUE(bot.waitForKeyMode());
  switch (GetParam().way) {
    case WayOut::kKeyE:
      bot.type("e");
      break;
    case WayOut::kTerminate:
      bot.signal(SIGTERM);
      break;
    case WayOut::kHangUp:
      bot.signal(SIGHUP);
      break;
    case WayOut::kCtrlCInKeyMode:
      bot.type("\x03");
      break;
    case WayOut::kCtrlCAtPrompt:
      bot.type("r");
      ASSERT_TRUE(bot.waitForOutput(kPrompt));
      bot.type("bo");
      // Ctrl-C also flushes the terminal's pending output: wait for the echo.
      ASSERT_TRUE(bot.waitForOutput("bo"));
      bot.type("\x03");
      break;
  }
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), kLoginLines + GetParam().shownBeforeLogOut + "離線中\n");
  EXPECT_EQ(calls(), kLoginCalls + kLogoutCalls);
  EXPECT_TRUE(sameModes(bot.modes(), bot.initialModes()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, WaysOut,
    testing::Values(WayOutCase{"KeyE", WayOut::kKeyE, ""}, WayOutCase{"Terminate", WayOut::kTerminate, ""},
                    WayOutCase{"HangUp", WayOut::kHangUp, ""},
                    WayOutCase{"CtrlCInKeyMode", WayOut::kCtrlCInKeyMode, ""},
                    // The terminal echoes the line so far and "^C"; no one is removed.
                    WayOutCase{"CtrlCAtPrompt", WayOut::kCtrlCAtPrompt, kPrompt + "bo^C\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ctrl-Z gives the shell its terminal back while the bot is stopped, and
// the bot takes up key mode again when it continues; Ctrl-\ ends it without
// a log-out but with the terminal as it was found.
TEST_F(ProgramTest, SuspendAndQuitGiveTheTerminalBack) {
  PtySession bot(launch());
  ASSERT_TRUE(bot.waitForOutput(kLoginLines)) << bot.output();
  ASSERT_TRUE(bot.waitForKeyMode());
  bot.type("\x1a");
  ASSERT_TRUE(bot.waitForStop());
  EXPECT_TRUE(sameModes(bot.modes(), bot.initialModes()));
  bot.signal(SIGCONT);
  ASSERT_TRUE(bot.waitForKeyMode());

  bot.type("r");
  ASSERT_TRUE(bot.waitForOutput(kPrompt));
  bot.type("\x1c");
  EXPECT_EQ(bot.waitForExit(), std::nullopt);
  EXPECT_EQ(bot.endingSignal(), SIGQUIT);
  EXPECT_TRUE(sameModes(bot.modes(), bot.initialModes()));
}

TEST_F(ProgramTest, EndOfInputAtThePromptRemovesTheEmptyWordAndKeysStillWork) {
  PtySession bot(launch());
  ASSERT_TRUE(bot.waitForOutput(kLoginLines)) << bot.output();
  ASSERT_TRUE(bot.waitForKeyMode());
  bot.type("r");
  ASSERT_TRUE(bot.waitForOutput(kPrompt));
  bot.type("\x04");  // Ctrl-D on the empty line
  ASSERT_TRUE(bot.waitForOutput("移除好友 \n"));
  ASSERT_TRUE(bot.waitForKeyMode());
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), kLoginLines + kPrompt + "\n移除好友 \n離線中\n");
  EXPECT_EQ(calls(), kLoginCalls + "removeUser\t3\t\n" + kLogoutCalls);
}

struct ProgramRefusalCase {
  const char* name;
  std::string variant;  // empty: no library at MULTICHAT_LIBRARY
  std::vector<std::string> unset;
  std::vector<std::string> args;  // "@": the config file, holding `config`
  int status;
  std::string errors;  // the config file's path shown as CONFIG
  std::string calls;
  std::string config = {};
};
void PrintTo(const ProgramRefusalCase& c, std::ostream* out) { *out << c.name; }

class ProgramRefusals : public ProgramTest, public testing::WithParamInterface<ProgramRefusalCase> {};

TEST_P(ProgramRefusals, EndWithAStatusAndOneLineOnStandardError) {
  const auto& c = GetParam();
  Launch l = launch(c.variant.empty() ? "complete" : c.variant);
  if (c.variant.empty()) l.environment["MULTICHAT_LIBRARY"] = dir_.file("libMultiChat.so");
  for (const auto& name : c.unset) l.environment.erase(name);
  const std::string config = dir_.file("bot.conf");
  l.args = c.args;
  for (auto& arg : l.args) {
    if (arg == "@") {
      arg = config;
      writeConfig(config, c.config);
    }
  }
  l.separateErrors = true;
  PtySession bot(l);
  EXPECT_EQ(bot.waitForExit(), c.status);
  EXPECT_EQ(bot.output(), "");
  std::string errors = bot.errors();
  if (const auto at = errors.find(config); at != std::string::npos)
    errors.replace(at, config.size(), "CONFIG");
  EXPECT_EQ(errors, c.errors);
  EXPECT_EQ(calls(), c.calls);
  EXPECT_EQ(seen(), "");
}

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
            "replybot: missing setting account (set REPLYBOT_ACCOUNT or 'account =' in the --config "
            "file)\n",
            "load\tcomplete\nunInit\nunload\tcomplete\n"},
        ProgramRefusalCase{
            "NoPassword",
            "complete",
            {"REPLYBOT_PASSWORD"},
            {},
            2,
            "replybot: missing setting password (set REPLYBOT_PASSWORD or 'password =' in the --config "
            "file)\n",
            "load\tcomplete\nunInit\nunload\tcomplete\n"},
        ProgramRefusalCase{
            "BadConfig",
            "complete",
            {},
            {"--config", "/nonexistent/bot.conf"},
            2,
            "replybot: cannot read config file /nonexistent/bot.conf: No such file or directory\n",
            "load\tcomplete\nunInit\nunload\tcomplete\n"},
        ProgramRefusalCase{"UnknownArgument",
                           "complete",
                           {},
                           {"--bad"},
                           2,
                           "replybot: usage: replybot [--check] [--config FILE] | --help | --version\n",
                           "load\tcomplete\nunInit\nunload\tcomplete\n"},
        ProgramRefusalCase{"HelpWithAnotherArgument",
                           "complete",
                           {},
                           {"--help", "--config"},
                           2,
                           "replybot: usage: replybot [--check] [--config FILE] | --help | --version\n",
                           "load\tcomplete\nunInit\nunload\tcomplete\n"},
        ProgramRefusalCase{"ServerNotHostAndPort",
                           "complete",
                           {},
                           {"--config", "@"},
                           2,
                           "replybot: config file CONFIG: line 2: msn_server is not host:port\n",
                           "load\tcomplete\nunInit\nunload\tcomplete\n",
                           "log = info\nmsn_server = messenger.hotmail.com:http\n"},
        ProgramRefusalCase{
            "NexusPlainHttp",
            "complete",
            {},
            {"--config", "@"},
            2,
            "replybot: config file CONFIG: line 1: msn_nexus is a plain http:// address of a host "
            "that is not loopback (127.0.0.0/8, [::1])\n",
            "load\tcomplete\nunInit\nunload\tcomplete\n",
            "msn_nexus = http://nexus.passport.com/rdr/pprdr.asp\n"},
        ProgramRefusalCase{"UnreadableCaFile",
                           "complete",
                           {},
                           {"--config", "@"},
                           2,
                           "replybot: config file CONFIG: line 1: ca_file names a file that cannot be read: "
                           "/nonexistent/ca.pem\n",
                           "load\tcomplete\nunInit\nunload\tcomplete\n",
                           "ca_file = /nonexistent/ca.pem\n"},
        ProgramRefusalCase{
            "LogLevelNotTaken",
            "complete",
            {},
            {"--config", "@"},
            2,
            "replybot: config file CONFIG: line 1: log is not one of off, error, warning, info, "
            "debug, 0 to 4\n",
            "load\tcomplete\nunInit\nunload\tcomplete\n",
            "log = verbose\n"},
        ProgramRefusalCase{"KeyGivenTwice",
                           "complete",
                           {},
                           {"--config", "@"},
                           2,
                           "replybot: config file CONFIG: line 3: msn_server given twice (first on line 1)\n",
                           "load\tcomplete\nunInit\nunload\tcomplete\n",
                           "msn_server = a:1\n\nmsn_server = b:1\n"},
        ProgramRefusalCase{"ControlCharacter",
                           "complete",
                           {},
                           {"--config", "@"},
                           2,
                           "replybot: config file CONFIG: line 1: msn_server holds a control character\n",
                           "load\tcomplete\nunInit\nunload\tcomplete\n",
                           "msn_server = \x1b[31mhost:1863\n"},
        ProgramRefusalCase{"UnknownKey",
                           "complete",
                           {},
                           {"--config", "@"},
                           2,
                           "replybot: config file CONFIG: line 1: unknown setting (known: account, password, "
                           "libmsn_url, multichat_url, msn_server, msn_nexus, ca_file, log)\n",
                           "load\tcomplete\nunInit\nunload\tcomplete\n",
                           "msn_sever = host:1863\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, ConfigFileGivesTheAccount) {
  writeFile(dir_.file("bot.conf"), "account = alice@example.com\npassword = S3cr3t-Pass!\n");
  Launch l = launch();
  l.environment.erase("REPLYBOT_ACCOUNT");
  l.environment.erase("REPLYBOT_PASSWORD");
  l.args = {"--config", dir_.file("bot.conf")};
  PtySession bot(l);
  ASSERT_TRUE(bot.waitForOutput(kLoginLines)) << bot.output();
  ASSERT_TRUE(bot.waitForKeyMode());
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(calls(), kLoginCalls + kLogoutCalls);
}

// The library's settings from the file reach the library as its variables
// would, and the calls the bot makes are the same as without them.
TEST_F(ProgramTest, TheLibrarysSettingsFromTheConfigFileReachTheLibrary) {
  writeFile(dir_.file("ca.pem"), "-----BEGIN CERTIFICATE-----\n");
  writeConfig(dir_.file("bot.conf"),
              "account = alice@example.com\npassword = S3cr3t-Pass!\n"
              "msn_server = 127.0.0.1:18630\nmsn_nexus = https://nexus.example.com/rdr\n"
              "ca_file = " +
                  dir_.file("ca.pem") + "\nlog = debug\n");
  Launch l = launch();
  l.environment.erase("REPLYBOT_ACCOUNT");
  l.environment.erase("REPLYBOT_PASSWORD");
  l.args = {"--config", dir_.file("bot.conf")};
  PtySession bot(l);
  ASSERT_TRUE(bot.waitForOutput(kLoginLines)) << bot.output();
  ASSERT_TRUE(bot.waitForKeyMode());
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), kLoginLines + "離線中\n");
  EXPECT_EQ(calls(), kLoginCalls + kLogoutCalls);
  const std::string environment =
      "\tMULTICHAT_MSN_SERVER=127.0.0.1:18630\tMULTICHAT_MSN_NEXUS=https://nexus.example.com/rdr"
      "\tMULTICHAT_CA_FILE=" +
      dir_.file("ca.pem") + "\tMULTICHAT_LOG=debug\n";
  EXPECT_EQ(seen(), "setStatus\t3\t5" + environment + "setStatus\t3\t3" + environment);
}

TEST_F(ProgramTest, TheEnvironmentWinsOverTheConfigFileForTheLibrary) {
  writeConfig(dir_.file("bot.conf"), "msn_server = file.example.com:1863\nlog = debug\n");
  Launch l = launch();
  l.environment["MULTICHAT_MSN_SERVER"] = "env.example.com:1864";
  l.environment["MULTICHAT_LOG"] = "";  // empty: as not set
  l.args = {"--config", dir_.file("bot.conf")};
  PtySession bot(l);
  ASSERT_TRUE(bot.waitForOutput(kLoginLines)) << bot.output();
  ASSERT_TRUE(bot.waitForKeyMode());
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(calls(), kLoginCalls + kLogoutCalls);
  const std::string environment =
      "\tMULTICHAT_MSN_SERVER=env.example.com:1864\tMULTICHAT_MSN_NEXUS unset\tMULTICHAT_CA_FILE unset"
      "\tMULTICHAT_LOG=debug\n";
  EXPECT_EQ(seen(), "setStatus\t3\t5" + environment + "setStatus\t3\t3" + environment);
}

TEST_F(ProgramTest, WithoutTheLibrarysSettingsNothingIsSetForIt) {
  PtySession bot(launch());
  ASSERT_TRUE(bot.waitForOutput(kLoginLines)) << bot.output();
  ASSERT_TRUE(bot.waitForKeyMode());
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0);
  const std::string environment =
      "\tMULTICHAT_MSN_SERVER unset\tMULTICHAT_MSN_NEXUS unset\tMULTICHAT_CA_FILE unset\tMULTICHAT_LOG "
      "unset\n";
  EXPECT_EQ(seen(), "setStatus\t3\t5" + environment + "setStatus\t3\t3" + environment);
}

// The real library, not the fake, reads what the file gave: it connects to
// the file's server and logs at the file's level (info: "connecting to").
TEST_F(ProgramTest, TheRealLibraryTakesTheServerAndLogLevelFromTheConfigFile) {
  writeConfig(dir_.file("bot.conf"), "msn_server = 127.0.0.1:1\nlog = info\n");
  Launch l = launch();
  l.environment["MULTICHAT_LIBRARY"] = realLibrary();
  l.args = {"--config", dir_.file("bot.conf")};
  l.separateErrors = true;
  PtySession bot(l);
  ASSERT_TRUE(bot.waitForOutput(kLoginLines)) << bot.output();
  ASSERT_TRUE(bot.waitForKeyMode());
  EXPECT_TRUE(bot.waitForErrors("multichat: info: connecting to 127.0.0.1:1\n")) << bot.errors();
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0);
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
  if (!c.libraryPresent) l.environment["MULTICHAT_LIBRARY"] = dir_.file("libMultiChat.so");
  l.environment.erase("REPLYBOT_ACCOUNT");
  l.environment["MULTICHAT_LOG"] = "not a level";
  l.args = {c.argument};
  l.separateErrors = true;
  PtySession bot(l);
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), c.argument == "--help" ? helpText() : versionText());
  EXPECT_EQ(bot.errors(), "");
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
  PtySession bot(l);
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), "replybot " REPLYBOT_VERSION "\n");
}

TEST_F(ProgramTest, InputThatIsNoTerminalGivesOneKeyPerByteAndEndOfInputKeepsTheBotRunning) {
  Launch l = launch();
  l.inputFromPipe = true;
  PtySession bot(l);
  bot.type("xrbob@example.com extra\n");
  bot.closeInput();
  ASSERT_TRUE(bot.waitForOutput("移除好友 bob@example.com\n")) << bot.output();
  // Still running after the end of input: events are shown, and a stop
  // signal logs out.
  bot.sendEvent("message\t3\tbob@example.com\thi");
  ASSERT_TRUE(bot.waitForOutput("hi\n"));
  bot.signal(SIGTERM);
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(),
            kLoginLines + kPrompt + "移除好友 bob@example.com\n從 bob@example.com 來的訊息 : hi\n離線中\n");
  EXPECT_EQ(calls(), kLoginCalls + "removeUser\t3\tbob@example.com\n" + kLogoutCalls);
  EXPECT_TRUE(sameModes(bot.modes(), bot.initialModes()));
}

struct SearchCase {
  const char* name;
  std::string besideExecutable;         // variant copied next to the program, or ""
  std::string loaderPath;               // variant on LD_LIBRARY_PATH, or ""
  std::optional<std::string> override;  // MULTICHAT_LIBRARY
  int status;
  std::string calls;
};
void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class LibrarySearch : public ProgramTest, public testing::WithParamInterface<SearchCase> {};

TEST_P(LibrarySearch, FindsTheLibraryInOrder) {
  const auto& c = GetParam();
  namespace fs = std::filesystem;
  // A copy of the program, so that its own directory is one of ours.
  const fs::path bin = dir_.file("bin");
  fs::create_directory(bin);
  fs::copy_file(replybotExecutable(), bin / "replybot");
  if (!c.besideExecutable.empty()) fs::copy_file(fakeLibrary(c.besideExecutable), bin / "libMultiChat.so");

  Launch l = launch();
  l.executable = (bin / "replybot").string();
  l.environment.erase("MULTICHAT_LIBRARY");
  l.environment.erase("REPLYBOT_ACCOUNT");  // ends at the settings check, once bound
  if (c.override) l.environment["MULTICHAT_LIBRARY"] = *c.override;
  if (!c.loaderPath.empty()) l.environment["LD_LIBRARY_PATH"] = fakeLibraryDirectory(c.loaderPath);
  l.separateErrors = true;
  PtySession bot(l);
  EXPECT_EQ(bot.waitForExit(), c.status);
  EXPECT_EQ(calls(), c.calls);
}

const std::string kCompleteOnly = "load\tcomplete\nunInit\nunload\tcomplete\n";

INSTANTIATE_TEST_SUITE_P(Table, LibrarySearch,
                         testing::Values(SearchCase{"ExecutableDirectoryFirst", "complete", "without-unInit",
                                                    std::nullopt, 2, kCompleteOnly},
                                         SearchCase{"ThenTheLoadersSearch", "", "complete", std::nullopt, 2,
                                                    kCompleteOnly},
                                         SearchCase{"OverrideIsThatPathOnly", "complete", "complete",
                                                    "/nonexistent/libMultiChat.so", 1, ""},
                                         SearchCase{"OverrideWithoutDirectoryIsNotSearched", "complete",
                                                    "complete", "libMultiChat.so", 1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

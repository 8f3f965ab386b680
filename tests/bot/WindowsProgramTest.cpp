// The real replybot.exe with its standard streams on pipes and the
// recording fake MultiChat.dll: what it shows, byte for byte (code page 950
// and the C runtime's CR LF line ends, as a redirected console program
// writes on Windows), what the library is asked to do and the exit status.
//
// This file's narrow literals are Big5, as the program's are; library texts
// (the fake's record and its events) are UTF-8, written as u8 literals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <vector>

#include "MessagerInterface.h"
#include "PipeSession.h"
#include "Settings.h"
#include "TempDir.h"
#include "TestPaths.h"

namespace {

std::string utf8(std::u8string_view text) { return std::string(text.begin(), text.end()); }

// What the program's text-mode streams make of `text`.
std::string shown(std::string_view text) {
  std::string result;
  for (const char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}

constexpr const char* kPassword = "S3cr3t-Pass!";
const std::string kLoginLines = "帳號:alice@example.com\n密碼:*************\n登入中...請稍後\n";
const std::string kPrompt = "移除好友,請輸入要移除的帳號:";
const std::string kLoginCalls =
    "load\tcomplete\ninit\nsetVariable\t3\t0\talice@example.com\nsetVariable\t3\t1\tS3cr3t-Pass!\n"
    "setStatus\t3\t5\n";
const std::string kLogoutCalls = "setStatus\t3\t3\nunInit\nunload\tcomplete\n";
const std::string kBindingError = "Error. Cant load dll or import method from MultiChat.dll\n";

std::string testsOwnPath() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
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
  PipeSession bot(launch());
  ASSERT_TRUE(bot.waitForOutput(shown(kLoginLines))) << bot.output();

  bot.type("x");  // any other key: no action
  bot.sendEvent("status\t3\tbob@example.com\tBob\x1b[31m\t5");
  ASSERT_TRUE(bot.waitForOutput(shown("(線上)\n"))) << bot.output() << calls();
  bot.sendEvent(utf8(u8"message\t3\tbob@example.com\t名字"));
  ASSERT_TRUE(bot.waitForOutput(shown("名字\n")));
  bot.sendEvent(std::string("notice\t3\tcarol@example.com\t") + multichat::kNoticeAddedBy);
  ASSERT_TRUE(bot.waitForOutput(shown("新增好友 carol@example.com\n")));
  // Played while unInit runs, after main has returned: the listener must
  // still be alive then.
  bot.sendEvent("at-unInit\tstatus\t3\tlate@example.com\tLate\t3");

  bot.type("r");
  ASSERT_TRUE(bot.waitForOutput(kPrompt));
  bot.type("bob@example.com\r\n");
  ASSERT_TRUE(bot.waitForOutput(shown("移除好友 bob@example.com\n")));

  // An overlong word: only 299 bytes are kept, and the rest of the word and
  // of its line, "e" and "r" among them, must not act as keys.
  const std::string kept(299, 'a');
  bot.type("R");
  ASSERT_TRUE(bot.waitForOutput(kPrompt));
  bot.type(kept + "eeerrr e r\r\n");
  ASSERT_TRUE(bot.waitForOutput(shown("移除好友 " + kept + "\n")));

  bot.type("E");
  EXPECT_EQ(bot.waitForExit(), 0);
  // No echo: the input is a pipe, not the console.
  EXPECT_EQ(bot.output(), shown(kLoginLines +
                                "bob@example.com               Bob^[[31m(線上)\n"
                                "從 bob@example.com 來的訊息 : 名字\n"
                                "新增好友 carol@example.com\n" +
                                kPrompt + "移除好友 bob@example.com\n" +  //
                                kPrompt + "移除好友 " + kept + "\n" +
                                "離線中\n"
                                "late@example.com              Late(離線)\n"));
  EXPECT_EQ(bot.output().substr(0, 4), "\xb1\x62\xb8\xb9") << "帳號 in code page 950";
  EXPECT_EQ(bot.output().find(kPassword), std::string::npos);
  EXPECT_EQ(bot.errors(), "");
  EXPECT_EQ(calls(), kLoginCalls + utf8(u8"sendMessage\t3\tbob@example.com\t我的名字叫Quilmora\n") +
                         "addUser\t3\tcarol@example.com\n"
                         "removeUser\t3\tbob@example.com\n"
                         "removeUser\t3\t" +
                         kept + "\n" + kLogoutCalls);
}

// Run by ctest under the system code pages 950, 1252 and 932 (wine takes
// them from the locale); TEST_CODE_PAGE names the one meant, 950 when
// unset. The reply texts are compiled in code page 950: read as the
// system's own, they went out as mojibake wherever that is not 950.
class SystemCodePage : public ProgramTest {};

TEST_F(SystemCodePage, RepliesAreTheirUtf8TextsAndPipedLinesTheTextsOwnCodePage950) {
  const char* meant = std::getenv("TEST_CODE_PAGE");
  PipeSession bot(launch());
  ASSERT_TRUE(bot.waitForOutput(shown(kLoginLines))) << bot.output();
  bot.sendEvent("code-page");
  // A name and an identifier 950 holds are shown as they are; a character
  // it lacks, as '?'.
  bot.sendEvent(utf8(u8"status\t3\t鮑伯@example.com\t鮑伯 B\u00E9b\t7"));
  for (const char8_t* keyword : {u8"名字", u8"開發環境", u8"技術"}) {
    bot.sendEvent(utf8(u8"message\t3\t鮑伯@example.com\t") + utf8(keyword));
  }
  ASSERT_TRUE(bot.waitForOutput(shown("技術\n"))) << bot.output() << calls();
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0);
  const std::string from = "從 鮑伯@example.com 來的訊息 : ";
  EXPECT_EQ(bot.output(), shown(kLoginLines + "鮑伯@example.com" + std::string(14, ' ') + "鮑伯 B?b(忙碌)\n" +
                                from + "名字\n" + from + "開發環境\n" + from + "技術\n" + "離線中\n"));
  const std::string reply = utf8(u8"sendMessage\t3\t鮑伯@example.com\t");
  EXPECT_EQ(calls(),
            kLoginCalls + "codePage\t" + (meant != nullptr ? meant : "950") + "\n" + reply +
                utf8(u8"我的名字叫Quilmora\n") + reply + utf8(u8"我是由Visual Studio 2005所開發完成的\n") +
                reply +
                utf8(u8"我採用libmsn(https://sourceforge.net/projects/libmsn/)和MultiChat IM "
                     u8"library(https://sourceforge.net/projects/multichat/)詳細資料請看網站連結\n") +
                kLogoutCalls);
}

BOOL WINAPI ignoreConsoleEvents(DWORD) { return TRUE; }

// A console of the test's own, in place of any it had, with the output code
// page `outputCodePage` and an empty screen, which is read back row by row.
// Under wine only a console without a window has a screen to read (one made
// by AllocConsole or CREATE_NEW_CONSOLE has none when there is no display),
// so a holder, "cmd /c pause" with its output discarded, makes one
// (CREATE_NO_WINDOW) and keeps it, and the test attaches to it, once: wine
// ends a process that frees a console it attached to. The test's standard
// handles stay where they were, so its own report does not land on the
// screen.
class TestConsole {
 public:
  explicit TestConsole(UINT outputCodePage) : screen_(Holder::instance().screen) {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    DWORD cleared = 0;
    made_ = screen_ != INVALID_HANDLE_VALUE && SetConsoleOutputCP(outputCodePage) &&
            GetConsoleScreenBufferInfo(screen_, &info) &&
            FillConsoleOutputCharacterW(screen_, L' ', static_cast<DWORD>(info.dwSize.X) * info.dwSize.Y,
                                        COORD{0, 0}, &cleared) &&
            SetConsoleCursorPosition(screen_, COORD{0, 0});
  }
  TestConsole(const TestConsole&) = delete;
  TestConsole& operator=(const TestConsole&) = delete;

  bool made() const { return made_; }

  // The rows down to the cursor's, each without its trailing blanks.
  std::vector<std::u16string> rows() const {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(screen_, &info)) return {};
    std::vector<std::u16string> rows;
    std::u16string row(static_cast<std::size_t>(info.dwSize.X), u' ');
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
      DWORD read = 0;
      ReadConsoleOutputCharacterW(screen_, reinterpret_cast<wchar_t*>(row.data()),
                                  static_cast<DWORD>(row.size()), COORD{0, y}, &read);
      std::u16string text = row.substr(0, read);
      text.erase(text.find_last_not_of(u' ') + 1);
      rows.push_back(std::move(text));
    }
    while (!rows.empty() && rows.back().empty()) rows.pop_back();
    return rows;
  }

  // Waits until a row is `text`.
  bool waitForRow(std::u16string_view text) const {
    const ULONGLONG deadline = GetTickCount64() + PipeSession::kDeadlineMs;
    while (GetTickCount64() < deadline) {
      for (const auto& row : rows()) {
        if (row == text) return true;
      }
      Sleep(20);
    }
    return false;
  }

 private:
  struct Holder {
    Holder() {
      const HANDLE kept[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                             GetStdHandle(STD_ERROR_HANDLE)};
      // Attached, the test gets the console's events too.
      SetConsoleCtrlHandler(ignoreConsoleEvents, TRUE);
      STARTUPINFOW startup{};
      startup.cb = sizeof startup;
      wchar_t command[] = L"cmd.exe /c pause >NUL";
      bool attached = false;
      if (CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                         &startup, &process)) {
        FreeConsole();
        // The holder makes its console as it starts.
        const ULONGLONG deadline = GetTickCount64() + PipeSession::kDeadlineMs;
        while (!(attached = AttachConsole(process.dwProcessId) != 0) && GetTickCount64() < deadline)
          Sleep(20);
      }
      SetStdHandle(STD_INPUT_HANDLE, kept[0]);
      SetStdHandle(STD_OUTPUT_HANDLE, kept[1]);
      SetStdHandle(STD_ERROR_HANDLE, kept[2]);
      if (attached) {
        screen = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
      }
    }
    // At the test's exit, still attached: the console ends with it.
    ~Holder() {
      if (process.hProcess == nullptr) return;
      TerminateProcess(process.hProcess, 0);
      CloseHandle(process.hProcess);
      CloseHandle(process.hThread);
    }
    static Holder& instance() {
      static Holder holder;
      return holder;
    }
    PROCESS_INFORMATION process{};
    HANDLE screen = INVALID_HANDLE_VALUE;
  };

  HANDLE screen_;
  bool made_ = false;
};

std::string utf8Rows(const std::vector<std::u16string>& rows) {
  std::string text;
  for (const auto& row : rows) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(row.data()),
                                         static_cast<int>(row.size()), nullptr, 0, nullptr, nullptr);
    std::string line(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(row.data()),
                        static_cast<int>(row.size()), line.data(), size, nullptr, nullptr);
    text += line + "\n";
  }
  return text;
}

struct ScreenCase {
  const char* name;
  UINT outputCodePage;
};
void PrintTo(const ScreenCase& c, std::ostream* out) { *out << c.name; }

class ConsoleScreen : public ProgramTest, public testing::WithParamInterface<ScreenCase> {};

// Started from a console window, the bot writes on the screen: every line
// shows its exact text whatever the console's output code page (950 only
// on the deployment system; 437 on a Western one, 65001 after "chcp 65001").
TEST_P(ConsoleScreen, ShowsEveryLineAsItsText) {
  TestConsole console(GetParam().outputCodePage);
  ASSERT_TRUE(console.made());
  Launch l = launch();
  l.testsConsole = TestsConsole::kOutput;
  PipeSession bot(l);
  ASSERT_TRUE(console.waitForRow(u"登入中...請稍後")) << utf8Rows(console.rows());
  bot.sendEvent(utf8(u8"status\t3\t鮑伯@example.com\tBob\x1b[31m\t5"));
  bot.sendEvent(utf8(u8"message\t3\t鮑伯@example.com\t名字"));
  bot.sendEvent(std::string("notice\t3\tcarol@example.com\t") + multichat::kNoticeAddedBy);
  ASSERT_TRUE(console.waitForRow(u"新增好友 carol@example.com")) << utf8Rows(console.rows());
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(utf8Rows(console.rows()), utf8(u8"帳號:alice@example.com\n"
                                           u8"密碼:*************\n"
                                           u8"登入中...請稍後\n"
                                           u8"鮑伯@example.com              Bob^[[31m(線上)\n"
                                           u8"從 鮑伯@example.com 來的訊息 : 名字\n"
                                           u8"新增好友 carol@example.com\n"
                                           u8"離線中\n"));
  EXPECT_EQ(bot.errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Table, ConsoleScreen,
                         testing::Values(ScreenCase{"CodePage950", 950}, ScreenCase{"CodePage437", 437},
                                         ScreenCase{"CodePage65001", 65001}),
                         [](const auto& info) { return std::string(info.param.name); });

// Started from a console window that was already open, the bot that ends
// on an error asks for no key: that window stays open anyway, and a script
// run there must not hang. (On a console of its own it waits; a test
// cannot look at that console without being one more process on it.)
TEST_F(ProgramTest, AnErrorOnAConsoleWindowAlreadyOpenEndsWithoutWaitingForAKey) {
  TestConsole console(950);
  ASSERT_TRUE(console.made());
  Launch l = launch();
  l.environment.erase("REPLYBOT_ACCOUNT");
  l.testsConsole = TestsConsole::kAllStreams;
  PipeSession bot(l);
  EXPECT_EQ(bot.waitForExit(), 2);
  const std::string screen = utf8Rows(console.rows());
  EXPECT_NE(screen.find("replybot: missing setting account"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("press any key"), std::string::npos) << screen;
}

enum class WayOut { kKeyE, kCtrlCInKeyMode, kCtrlCAtPrompt };

struct WayOutCase {
  const char* name;
  WayOut way;
  bool ownConsole;
  std::string shownBeforeLogOut;
};
void PrintTo(const WayOutCase& c, std::ostream* out) { *out << c.name; }

class WaysOut : public ProgramTest, public testing::WithParamInterface<WayOutCase> {};

TEST_P(WaysOut, LogOutAndEndWithStatusZero) {
  Launch l = launch();
  l.ownConsole = GetParam().ownConsole;
  PipeSession bot(l);
  ASSERT_TRUE(bot.waitForOutput(shown(kLoginLines))) << bot.output();
  switch (GetParam().way) {
    case WayOut::kKeyE:
      bot.type("e");
      break;
    case WayOut::kCtrlCInKeyMode:
      ASSERT_TRUE(bot.pressCtrlC());
      break;
    case WayOut::kCtrlCAtPrompt:
      bot.type("r");
      ASSERT_TRUE(bot.waitForOutput(kPrompt));
      bot.type("bo");
      ASSERT_TRUE(bot.pressCtrlC());
      break;
  }
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), shown(kLoginLines + GetParam().shownBeforeLogOut + "離線中\n"));
  EXPECT_EQ(calls(), kLoginCalls + kLogoutCalls);
}

// Ctrl-Break and closing the console take the same way out as Ctrl-C, but
// wine cannot deliver them from outside (GenerateConsoleCtrlEvent refuses
// CTRL_BREAK_EVENT, and a console window cannot be closed headless).
INSTANTIATE_TEST_SUITE_P(Table, WaysOut,
                         testing::Values(WayOutCase{"KeyE", WayOut::kKeyE, true, ""},
                                         WayOutCase{"KeyEWithoutAConsole", WayOut::kKeyE, false, ""},
                                         WayOutCase{"CtrlCInKeyMode", WayOut::kCtrlCInKeyMode, true, ""},
                                         // No one is removed; the prompt's line is ended.
                                         WayOutCase{"CtrlCAtPrompt", WayOut::kCtrlCAtPrompt, true,
                                                    kPrompt + "\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InputEndCase {
  const char* name;
  std::string typed;  // then the input ends
  std::string shown;
  std::string calls;
};
void PrintTo(const InputEndCase& c, std::ostream* out) { *out << c.name; }

class InputEnds : public ProgramTest, public testing::WithParamInterface<InputEndCase> {};

// At the end of its input the bot goes on running, showing events, until
// it is stopped.
TEST_P(InputEnds, TheBotKeepsRunningUntilStopped) {
  const auto& c = GetParam();
  PipeSession bot(launch());
  bot.type(c.typed);
  bot.closeInput();
  ASSERT_TRUE(bot.waitForOutput(shown(kLoginLines + c.shown))) << bot.output();
  bot.sendEvent("message\t3\tbob@example.com\thi");
  ASSERT_TRUE(bot.waitForOutput(shown("hi\n"))) << bot.output() << calls();
  ASSERT_TRUE(bot.pressCtrlC());
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), shown(kLoginLines + c.shown + "從 bob@example.com 來的訊息 : hi\n離線中\n"));
  EXPECT_EQ(calls(), kLoginCalls + c.calls + kLogoutCalls);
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
};
void PrintTo(const ProgramRefusalCase& c, std::ostream* out) { *out << c.name; }

class ProgramRefusals : public ProgramTest, public testing::WithParamInterface<ProgramRefusalCase> {};

TEST_P(ProgramRefusals, EndWithAStatusAndOneLineOnStandardError) {
  const auto& c = GetParam();
  Launch l = launch(c.variant.empty() ? "complete" : c.variant);
  if (c.variant.empty()) l.environment["MULTICHAT_LIBRARY"] = dir_.file("MultiChat.dll");
  for (const auto& name : c.unset) l.environment.erase(name);
  const std::string config = dir_.file("bot.conf");
  l.args = c.args;
  for (auto& arg : l.args) {
    if (arg == "@") {
      arg = config;
      writeFile(config, c.config);
    }
  }
  PipeSession bot(l);
  EXPECT_EQ(bot.waitForExit(), c.status);
  EXPECT_EQ(bot.output(), "");
  std::string errors = bot.errors();
  if (const auto at = errors.find(config); at != std::string::npos)
    errors.replace(at, config.size(), "CONFIG");
  EXPECT_EQ(errors, shown(c.errors));
  EXPECT_EQ(calls(), c.calls);
  EXPECT_EQ(seen(), "");
}

const std::string kCompleteOnly = "load\tcomplete\nunInit\nunload\tcomplete\n";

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
            kCompleteOnly},
        ProgramRefusalCase{
            "NoPassword",
            "complete",
            {"REPLYBOT_PASSWORD"},
            {},
            2,
            "replybot: missing setting password (set REPLYBOT_PASSWORD or 'password =' in the --config "
            "file)\n",
            kCompleteOnly},
        ProgramRefusalCase{"UnknownArgument",
                           "complete",
                           {},
                           {"--bad"},
                           2,
                           "replybot: usage: replybot [--check] [--config FILE] | --help | --version\n",
                           kCompleteOnly},
        ProgramRefusalCase{"HelpWithAnotherArgument",
                           "complete",
                           {},
                           {"--help", "--config"},
                           2,
                           "replybot: usage: replybot [--check] [--config FILE] | --help | --version\n",
                           kCompleteOnly},
        ProgramRefusalCase{
            "BadConfig",
            "complete",
            {},
            {"--config", "C:\\nonexistent\\bot.conf"},
            2,
            "replybot: cannot read config file C:\\nonexistent\\bot.conf: No such file or directory\n",
            kCompleteOnly},
        ProgramRefusalCase{"ServerNotHostAndPort",
                           "complete",
                           {},
                           {"--config", "@"},
                           2,
                           "replybot: config file CONFIG: line 2: msn_server is not host:port\n",
                           kCompleteOnly,
                           "log = info\r\nmsn_server = messenger.hotmail.com:http\r\n"},
        ProgramRefusalCase{
            "NexusPlainHttp",
            "complete",
            {},
            {"--config", "@"},
            2,
            "replybot: config file CONFIG: line 1: msn_nexus is a plain http:// address of a host "
            "that is not loopback (127.0.0.0/8, [::1])\n",
            kCompleteOnly,
            "msn_nexus = http://nexus.passport.com/rdr/pprdr.asp\r\n"},
        ProgramRefusalCase{"UnreadableCaFile",
                           "complete",
                           {},
                           {"--config", "@"},
                           2,
                           "replybot: config file CONFIG: line 1: ca_file names a file that cannot be read: "
                           "C:\\nonexistent\\ca.pem\n",
                           kCompleteOnly,
                           "ca_file = C:\\nonexistent\\ca.pem\r\n"},
        ProgramRefusalCase{
            "LogLevelNotTaken",
            "complete",
            {},
            {"--config", "@"},
            2,
            "replybot: config file CONFIG: line 1: log is not one of off, error, warning, info, "
            "debug, 0 to 4\n",
            kCompleteOnly,
            "log = verbose\r\n"},
        ProgramRefusalCase{"KeyGivenTwice",
                           "complete",
                           {},
                           {"--config", "@"},
                           2,
                           "replybot: config file CONFIG: line 3: msn_server given twice (first on line 1)\n",
                           kCompleteOnly,
                           "msn_server = a:1\r\n\r\nmsn_server = b:1\r\n"},
        ProgramRefusalCase{"ControlCharacter",
                           "complete",
                           {},
                           {"--config", "@"},
                           2,
                           "replybot: config file CONFIG: line 1: msn_server holds a control character\n",
                           kCompleteOnly,
                           "msn_server = \x1b[31mhost:1863\r\n"},
        ProgramRefusalCase{"UnknownKey",
                           "complete",
                           {},
                           {"--config", "@"},
                           2,
                           "replybot: config file CONFIG: line 1: unknown setting (known: account, password, "
                           "libmsn_url, multichat_url, msn_server, msn_nexus, ca_file, log)\n",
                           kCompleteOnly,
                           "msn_sever = host:1863\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProgramTest, ConfigFileGivesTheAccount) {
  writeFile(dir_.file("bot.conf"), "account = alice@example.com\r\npassword = S3cr3t-Pass!\r\n");
  Launch l = launch();
  l.environment.erase("REPLYBOT_ACCOUNT");
  l.environment.erase("REPLYBOT_PASSWORD");
  l.args = {"--config", dir_.file("bot.conf")};
  PipeSession bot(l);
  ASSERT_TRUE(bot.waitForOutput(shown(kLoginLines))) << bot.output();
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(calls(), kLoginCalls + kLogoutCalls);
}

// The library's settings from the file reach the library as its variables
// would: set by replybot.exe with _putenv_s, read by MultiChat.dll with
// std::getenv (the C runtime both take from msvcrt.dll). The calls the bot
// makes are the same as without them.
TEST_F(ProgramTest, TheLibrarysSettingsFromTheConfigFileReachTheLibrary) {
  writeFile(dir_.file("ca.pem"), "-----BEGIN CERTIFICATE-----\r\n");
  writeFile(dir_.file("bot.conf"),
            "account = alice@example.com\r\npassword = S3cr3t-Pass!\r\n"
            "msn_server = 127.0.0.1:18630\r\nmsn_nexus = https://nexus.example.com/rdr\r\n"
            "ca_file = " +
                dir_.file("ca.pem") + "\r\nlog = debug\r\n");
  Launch l = launch();
  l.environment.erase("REPLYBOT_ACCOUNT");
  l.environment.erase("REPLYBOT_PASSWORD");
  l.args = {"--config", dir_.file("bot.conf")};
  PipeSession bot(l);
  ASSERT_TRUE(bot.waitForOutput(shown(kLoginLines))) << bot.output();
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), shown(kLoginLines + "離線中\n"));
  EXPECT_EQ(bot.errors(), "");
  EXPECT_EQ(calls(), kLoginCalls + kLogoutCalls);
  const std::string environment =
      "\tMULTICHAT_MSN_SERVER=127.0.0.1:18630\tMULTICHAT_MSN_NEXUS=https://nexus.example.com/rdr"
      "\tMULTICHAT_CA_FILE=" +
      dir_.file("ca.pem") + "\tMULTICHAT_LOG=debug\n";
  EXPECT_EQ(seen(), "setStatus\t3\t5" + environment + "setStatus\t3\t3" + environment);
}

TEST_F(ProgramTest, TheEnvironmentWinsOverTheConfigFileForTheLibrary) {
  writeFile(dir_.file("bot.conf"), "msn_server = file.example.com:1863\r\nlog = debug\r\n");
  Launch l = launch();
  l.environment["MULTICHAT_MSN_SERVER"] = "env.example.com:1864";
  l.args = {"--config", dir_.file("bot.conf")};
  PipeSession bot(l);
  ASSERT_TRUE(bot.waitForOutput(shown(kLoginLines))) << bot.output();
  bot.type("e");
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(calls(), kLoginCalls + kLogoutCalls);
  const std::string environment =
      "\tMULTICHAT_MSN_SERVER=env.example.com:1864\tMULTICHAT_MSN_NEXUS unset\tMULTICHAT_CA_FILE unset"
      "\tMULTICHAT_LOG=debug\n";
  EXPECT_EQ(seen(), "setStatus\t3\t5" + environment + "setStatus\t3\t3" + environment);
}

// The real MultiChat.dll, a -static build as replybot.exe is, reads what
// the file gave: it connects to the file's server and logs at the file's
// level (info: "connecting to").
TEST_F(ProgramTest, TheRealLibraryTakesTheServerAndLogLevelFromTheConfigFile) {
  writeFile(dir_.file("bot.conf"), "msn_server = 127.0.0.1:1\r\nlog = info\r\n");
  Launch l = launch();
  l.environment["MULTICHAT_LIBRARY"] = realLibrary();
  l.args = {"--config", dir_.file("bot.conf")};
  PipeSession bot(l);
  ASSERT_TRUE(bot.waitForOutput(shown(kLoginLines))) << bot.output();
  EXPECT_TRUE(bot.waitForErrors(shown("multichat: info: connecting to 127.0.0.1:1\n"))) << bot.errors();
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
  if (!c.libraryPresent) l.environment["MULTICHAT_LIBRARY"] = dir_.file("MultiChat.dll");
  l.environment.erase("REPLYBOT_ACCOUNT");
  l.environment["MULTICHAT_LOG"] = "not a level";
  l.args = {c.argument};
  PipeSession bot(l);
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), shown(c.argument == "--help" ? helpText() : versionText()));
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
  PipeSession bot(l);
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), shown("replybot " REPLYBOT_VERSION "\n"));
}

// Unzipped and started by double-click, the program has no command line:
// replybot.conf beside it gives the settings; a file named with --config
// is read instead.
TEST_F(ProgramTest, TheSettingsFileBesideTheProgramIsReadWhenNoneIsNamed) {
  namespace fs = std::filesystem;
  const fs::path bin = dir_.file("bin");
  fs::create_directory(bin);
  fs::copy_file(replybotExecutable(), bin / "replybot.exe");
  writeFile((bin / "replybot.conf").string(), "account = alice@example.com\r\npassword = S3cr3t-Pass!\r\n");
  writeFile(dir_.file("other.conf"), "account = bob@example.com\r\n");
  for (const bool named : {false, true}) {
    Launch l = launch();
    l.executable = (bin / "replybot.exe").string();
    l.environment.erase("REPLYBOT_ACCOUNT");
    l.environment.erase("REPLYBOT_PASSWORD");
    if (named) l.args = {"--config", dir_.file("other.conf")};
    PipeSession bot(l);
    if (named) {
      EXPECT_EQ(bot.waitForExit(), 2);
      EXPECT_NE(bot.errors().find("missing setting password"), std::string::npos) << bot.errors();
      continue;
    }
    ASSERT_TRUE(bot.waitForOutput(shown(kLoginLines))) << bot.output() << bot.errors();
    bot.type("e");
    EXPECT_EQ(bot.waitForExit(), 0);
    EXPECT_EQ(bot.errors(), "");
  }
}

// --check reads what a start would, replybot.conf beside the program among
// it, calls nothing of the library, and refuses a folder or an over-long
// file by name, as a start does.
TEST_F(ProgramTest, CheckTellsTheSettingsFileBesideTheProgramAndRefusesAFolder) {
  namespace fs = std::filesystem;
  const fs::path bin = dir_.file("bin");
  fs::create_directory(bin);
  fs::copy_file(replybotExecutable(), bin / "replybot.exe");
  writeFile((bin / "replybot.conf").string(),
            "account = alice@example.com\r\npassword = S3cr3t-Pass!\r\nmsn_server = msn.example.org\r\n");
  writeFile(dir_.file("large.conf"), std::string(64 * 1024 + 1, '#'));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string output;
    std::string errors;
  };
  const Case cases[] = {
      {{"--check"},
       0,
       "settings OK: account alice@example.com, server msn.example.org:1863, log-in by MD5\n",
       ""},
      {{"--check", "--config", dir_.path()},
       2,
       "",
       "replybot: config file " + dir_.path() + " is a directory\n"},
      {{"--check", "--config", dir_.file("large.conf")},
       2,
       "",
       "replybot: config file " + dir_.file("large.conf") +
           " is larger than 64 KiB; a settings file is a few lines\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    Launch l = launch();
    l.executable = (bin / "replybot.exe").string();
    l.environment.erase("REPLYBOT_ACCOUNT");
    l.environment.erase("REPLYBOT_PASSWORD");
    l.args = c.args;
    fs::remove(log());
    PipeSession bot(l);
    EXPECT_EQ(bot.waitForExit(), c.status);
    EXPECT_EQ(bot.output(), shown(c.output));
    EXPECT_EQ(bot.errors(), shown(c.errors));
    EXPECT_EQ(calls(), "load\tcomplete\nunload\tcomplete\n");
  }
}

struct SearchCase {
  const char* name;
  std::string besideExecutable;         // variant copied next to the program, or ""
  std::string elsewhere;                // variant in the working directory and on PATH, or ""
  std::optional<std::string> override;  // MULTICHAT_LIBRARY
  int status;
  std::string calls;
};
void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

class LibrarySearch : public ProgramTest, public testing::WithParamInterface<SearchCase> {};

// A library planted in the working directory or on PATH would run with the
// operator's rights: only the executable's directory and the system's are
// searched.
TEST_P(LibrarySearch, FindsTheLibraryOnlyWhereItShould) {
  const auto& c = GetParam();
  namespace fs = std::filesystem;
  // A copy of the program, so that its own directory is one of ours.
  const fs::path bin = dir_.file("bin");
  const fs::path elsewhere = dir_.file("elsewhere");
  fs::create_directory(bin);
  fs::create_directory(elsewhere);
  fs::copy_file(replybotExecutable(), bin / "replybot.exe");
  if (!c.besideExecutable.empty()) fs::copy_file(fakeLibrary(c.besideExecutable), bin / "MultiChat.dll");
  if (!c.elsewhere.empty()) fs::copy_file(fakeLibrary(c.elsewhere), elsewhere / "MultiChat.dll");

  Launch l = launch();
  l.executable = (bin / "replybot.exe").string();
  l.workingDirectory = elsewhere.string();
  l.environment.erase("MULTICHAT_LIBRARY");
  l.environment.erase("REPLYBOT_ACCOUNT");  // ends at the settings check, once bound
  l.environment["PATH"] = elsewhere.string() + ";" + testsOwnPath();
  if (c.override) l.environment["MULTICHAT_LIBRARY"] = *c.override;
  PipeSession bot(l);
  EXPECT_EQ(bot.waitForExit(), c.status);
  EXPECT_EQ(calls(), c.calls);
}

INSTANTIATE_TEST_SUITE_P(
    Table, LibrarySearch,
    testing::Values(
        SearchCase{"ExecutableDirectory", "complete", "without-unInit", std::nullopt, 2, kCompleteOnly},
        SearchCase{"NotTheWorkingDirectoryNorPath", "", "complete", std::nullopt, 1, ""},
        SearchCase{"OverrideIsThatPathOnly", "complete", "complete", "C:\\nonexistent\\MultiChat.dll", 1, ""},
        // A bare name is a file in the working directory, not a name to look for.
        SearchCase{"OverrideWithoutDirectoryIsTheWorkingDirectorysFile", "complete", "without-unInit",
                   "MultiChat.dll", 1, "load\twithout-unInit\nunload\twithout-unInit\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

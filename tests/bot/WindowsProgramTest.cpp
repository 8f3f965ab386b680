// The program on Windows: what differs from Linux for the shared cases of
// ProgramTest.cpp (pipes, as a redirected console program has them: code
// page 950 and the C runtime's CR LF line ends), and what only Windows
// has: the system's code page under 950, 1252 and 932, console windows, a
// program without a console, the settings file beside the .exe and the
// library search of a Windows program.
//
// This file's narrow literals are Big5, as the program's are; library texts
// (the fake's record and its events) are UTF-8, written as u8 literals.
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <vector>

#include "MessagerInterface.h"
#include "PipeSession.h"
#include "ProgramTest.h"

namespace thisSystem {

// The C runtime's text-mode streams write every "\n" as "\r\n".
std::string shown(std::string_view text) {
  std::string result;
  for (const char c : text) {
    if (c == '\n') result += '\r';
    result += c;
  }
  return result;
}
const std::string kAccountLabelBytes = "\xb1\x62\xb8\xb9";  // code page 950

// Lines on the input pipe end as a Windows program writes them.
const std::string kEnter = "\r\n";
// A pipe echoes nothing.
std::string echoOf(std::string_view) { return ""; }

// As Notepad writes it: CR LF line ends.
void writeSettingsFile(const std::string& path, std::string_view lines) { writeFile(path, shown(lines)); }
std::string absentFile(std::string_view name) { return "C:\\nonexistent\\" + std::string(name); }
// The working directory, and PATH before the test's own.
void offerForSearch(Launch& launch, const std::string& directory) {
  const char* path = std::getenv("PATH");
  launch.workingDirectory = directory;
  launch.environment["PATH"] = directory + ";" + (path != nullptr ? path : "");
}

}  // namespace thisSystem

namespace {

using thisSystem::shown;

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
    const ULONGLONG deadline = GetTickCount64() + ProgramSession::kDeadlineMilliseconds;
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
        const ULONGLONG deadline = GetTickCount64() + ProgramSession::kDeadlineMilliseconds;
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

// Each case is the console's output code page.
class ConsoleScreen : public ProgramTest, public testing::WithParamInterface<UINT> {};

// Started from a console window, the bot writes on the screen: every line
// shows its exact text whatever the console's output code page (950 only
// on the deployment system; 437 on a Western one, 65001 after "chcp 65001").
TEST_P(ConsoleScreen, ShowsEveryLineAsItsText) {
  TestConsole console(GetParam());
  ASSERT_TRUE(console.made());
  PipeSession bot(launch(), ConsoleChoice{.testsConsole = TestsConsole::kOutput});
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

INSTANTIATE_TEST_SUITE_P(Table, ConsoleScreen, testing::Values(950u, 437u, 65001u),
                         [](const auto& info) { return "CodePage" + std::to_string(info.param); });

// Started from a console window that was already open, the bot that ends
// on an error asks for no key: that window stays open anyway, and a script
// run there must not hang. (On a console of its own it waits; a test
// cannot look at that console without being one more process on it.)
TEST_F(ProgramTest, AnErrorOnAConsoleWindowAlreadyOpenEndsWithoutWaitingForAKey) {
  TestConsole console(950);
  ASSERT_TRUE(console.made());
  Launch l = launch();
  l.environment.erase("REPLYBOT_ACCOUNT");
  PipeSession bot(l, ConsoleChoice{.testsConsole = TestsConsole::kAllStreams});
  EXPECT_EQ(bot.waitForExit(), 2);
  const std::string screen = utf8Rows(console.rows());
  EXPECT_NE(screen.find("replybot: missing setting account"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("press any key"), std::string::npos) << screen;
}

// Without a console at all, as under a service manager, "e" still logs out.
// (Ctrl-Break and closing the console take the same way out as Ctrl-C, but
// wine cannot deliver them from outside: GenerateConsoleCtrlEvent refuses
// CTRL_BREAK_EVENT, and a console window cannot be closed headless.)
TEST_F(ProgramTest, KeyEWithoutAConsoleLogsOut) {
  PipeSession bot(launch(), ConsoleChoice{.ownConsole = false});
  ASSERT_TRUE(bot.waitForOutput(shown(kLoginLines))) << bot.output();
  bot.type("e");
  expectLoggedOut(bot, "");
}

// Unzipped and started by double-click, the program has no command line:
// replybot.conf beside it gives the settings; a file named with --config
// is read instead.
TEST_F(ProgramTest, TheSettingsFileBesideTheProgramIsReadWhenNoneIsNamed) {
  namespace fs = std::filesystem;
  const fs::path bin = dir_.file("bin");
  fs::create_directory(bin);
  fs::copy_file(replybotExecutable(), bin / "replybot.exe");
  thisSystem::writeSettingsFile((bin / "replybot.conf").string(),
                                "account = alice@example.com\npassword = S3cr3t-Pass!\n");
  thisSystem::writeSettingsFile(dir_.file("other.conf"), "account = bob@example.com\n");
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
  thisSystem::writeSettingsFile(
      (bin / "replybot.conf").string(),
      "account = alice@example.com\npassword = S3cr3t-Pass!\nmsn_server = msn.example.org\n");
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

// Only the executable's directory and the system's are searched: not the
// working directory, nor PATH. A bare name in MULTICHAT_LIBRARY is a file
// in the working directory, not a name to look for.
INSTANTIATE_TEST_SUITE_P(Windows, LibrarySearch,
                         testing::Values(SearchCase{"NotTheWorkingDirectoryNorPath", "", "complete",
                                                    std::nullopt, 1, ""},
                                         SearchCase{"OverrideWithoutDirectoryIsTheWorkingDirectorysFile",
                                                    "complete", "without-unInit", "MultiChat.dll", 1,
                                                    "load\twithout-unInit\nunload\twithout-unInit\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

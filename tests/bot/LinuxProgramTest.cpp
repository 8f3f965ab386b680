// The program on Linux: what differs from Windows for the shared cases of
// ProgramTest.cpp, and what only a terminal has (its modes, job control,
// Ctrl-D, the stop signals) and only the dynamic loader's search.
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "ProgramTest.h"
#include "PtySession.h"

namespace thisSystem {

// On a terminal without ONLCR the program's lines arrive as written.
std::string shown(std::string_view text) { return std::string(text); }
const std::string kAccountLabelBytes = "\xe5\xb8\xb3\xe8\x99\x9f";  // UTF-8

// Enter sends CR, which the terminal reads as the end of a line.
const std::string kEnter = "\r";
// At the prompt the terminal echoes: Enter as a line end, Ctrl-C as "^C".
std::string echoOf(std::string_view keys) {
  std::string echo;
  for (const char key : keys) {
    if (key == '\r') {
      echo += '\n';
    } else if (key == '\x03') {
      echo += "^C";
    } else {
      echo += key;
    }
  }
  return echo;
}

// Readable by its owner only, so that no warning about it comes before what
// a test looks for.
void writeSettingsFile(const std::string& path, std::string_view lines) {
  writeFile(path, std::string(lines));
  chmod(path.c_str(), S_IRUSR | S_IWUSR);
}
std::string absentFile(std::string_view name) { return "/nonexistent/" + std::string(name); }
// The loader's own search path.
void offerForSearch(Launch& launch, const std::string& directory) {
  launch.environment["LD_LIBRARY_PATH"] = directory;
}

}  // namespace thisSystem

namespace {

struct StopSignalCase {
  const char* name;
  int number;
};
void PrintTo(const StopSignalCase& c, std::ostream* out) { *out << c.name; }

class StopSignals : public ProgramTest, public testing::WithParamInterface<StopSignalCase> {};

// SIGTERM (a service manager's stop) and SIGHUP (the terminal closed) log
// out as "e" does.
TEST_P(StopSignals, LogOutRestoreTheTerminalAndEndWithStatusZero) {
  PtySession bot(launch());
  ASSERT_TRUE(bot.waitForOutput(kLoginLines)) << bot.output();
  ASSERT_TRUE(bot.waitForKeyMode());
  bot.signal(GetParam().number);
  expectLoggedOut(bot, "");
}

INSTANTIATE_TEST_SUITE_P(Table, StopSignals,
                         testing::Values(StopSignalCase{"Terminate", SIGTERM},
                                         StopSignalCase{"HangUp", SIGHUP}),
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

// The loader's search is taken after the program's own directory; a bare
// name in MULTICHAT_LIBRARY is not searched for.
INSTANTIATE_TEST_SUITE_P(Linux, LibrarySearch,
                         testing::Values(SearchCase{"ThenTheLoadersSearch", "", "complete", std::nullopt, 2,
                                                    kCompleteOnly},
                                         SearchCase{"OverrideWithoutDirectoryIsNotSearched", "complete",
                                                    "complete", "libMultiChat.so", 1, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

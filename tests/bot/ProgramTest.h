// The fixture of the program tests that run on every system: the real
// replybot with the recording fake library, logged in as alice, and the
// calls and environment the fake recorded. The tables in ProgramTest.cpp
// run on both systems; each system's own file adds what only it has.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "ProgramOnThisSystem.h"
#include "ProgramSession.h"
#include "TempDir.h"
#include "TestPaths.h"
#include "TextForms.h"

inline constexpr const char* kPassword = "S3cr3t-Pass!";
inline const std::string kLoginLines = "帳號:alice@example.com\n密碼:*************\n登入中...請稍後\n";
inline const std::string kPrompt = "移除好友,請輸入要移除的帳號:";
inline const std::string kLoginCalls =
    "load\tcomplete\ninit\nsetVariable\t3\t0\talice@example.com\nsetVariable\t3\t1\tS3cr3t-Pass!\n"
    "setStatus\t3\t5\n";
inline const std::string kLogoutCalls = "setStatus\t3\t3\nunInit\nunload\tcomplete\n";
inline const std::string kCompleteOnly = "load\tcomplete\nunInit\nunload\tcomplete\n";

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
  // Started, logged in and reading keys.
  std::unique_ptr<ProgramSession> loggedIn(const Launch& l) const {
    auto bot = startProgram(l);
    EXPECT_TRUE(bot->waitForOutput(thisSystem::shown(kLoginLines))) << bot->output() << bot->errors();
    EXPECT_TRUE(bot->waitForKeyMode());
    return bot;
  }
  // After a way out: status 0, "離線中" after what was `shownBefore`, and
  // only the log-in's and the log-out's calls.
  void expectLoggedOut(ProgramSession& bot, const std::string& shownBefore) const {
    EXPECT_EQ(bot.waitForExit(), 0);
    EXPECT_EQ(bot.output(), thisSystem::shown(kLoginLines + shownBefore + "離線中\n"));
    EXPECT_EQ(calls(), kLoginCalls + kLogoutCalls);
    EXPECT_TRUE(bot.terminalAsFound());
  }
  std::string log() const { return dir_.file("calls.log"); }
  std::string calls() const { return readFile(log()); }
  std::string seenLog() const { return dir_.file("seen.log"); }
  // What the library's getenv gave at each setStatus.
  std::string seen() const { return readFile(seenLog()); }

  TempDir dir_;
};

struct SearchCase {
  const char* name;
  std::string besideExecutable;         // variant copied next to the program, or ""
  std::string elsewhere;                // variant where else the system searches, or ""
  std::optional<std::string> override;  // MULTICHAT_LIBRARY
  int status;
  std::string calls;
};
inline void PrintTo(const SearchCase& c, std::ostream* out) { *out << c.name; }

// Shared cases in ProgramTest.cpp, each system's own search in its file.
class LibrarySearch : public ProgramTest, public testing::WithParamInterface<SearchCase> {};

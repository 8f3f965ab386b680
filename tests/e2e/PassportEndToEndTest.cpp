// The real replybot and libMultiChat.so logging in with MSNP8 and the
// Passport (TWN) log-in over HTTPS to the loopback server, with an account
// the MD5 log-in cannot let in; the same bot falling back to MD5 where the
// server offers only MSNP7; and, with only the server set, as a user of a
// private network starts, the MD5 log-in and never a Passport request.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string_view>
#include <thread>

#include "BotSession.h"
#include "TestCertificates.h"

namespace msntest {
namespace {

std::uint16_t passportPort = 0;

std::vector<std::string> passportServerArgs(std::vector<std::string> more) {
  const auto& certificates = TestCertificates::get();
  passportPort = freePort();
  std::vector<std::string> args = {"--passport-cert", certificates.serverCert(),
                                   "--passport-key",  certificates.serverKey(),
                                   "--passport-port", std::to_string(passportPort)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

class PassportEndToEnd : public BotSessionTest {
 protected:
  explicit PassportEndToEnd(std::vector<std::string> more = {"--twn-only", kBot})
      : BotSessionTest(passportServerArgs(std::move(more))) {}

  // With `nexus` false only the server is set, as a new user would start.
  void launchBot(const std::string& logLevel, bool nexus = true) {
    auto settings = botSettings();
    // Through the nexus whose log-in address answers with a redirect.
    if (nexus)
      settings["MULTICHAT_MSN_NEXUS"] =
          "https://127.0.0.1:" + std::to_string(passportPort) + "/rdr/redirect.asp";
    settings["MULTICHAT_CA_FILE"] = TestCertificates::get().ca();
    settings["MULTICHAT_LOG"] = logLevel;
    // What --check tells of these settings, to hold against the log-in the
    // library then makes with them.
    BotProcess check({REPLYBOT_EXECUTABLE, "--check"},
                     childEnvironment({"REPLYBOT_", "MULTICHAT_"}, settings));
    ASSERT_EQ(check.waitForExit(), 0) << check.output();
    checked = check.output();
    bot = std::make_unique<BotProcess>(std::vector<std::string>{REPLYBOT_EXECUTABLE},
                                       childEnvironment({"REPLYBOT_", "MULTICHAT_"}, settings));
    ASSERT_TRUE(bot->waitForOutput("登入中...請稍後\n")) << bot->output();
  }
  void startBot(const std::string& logLevel, bool nexus = true) {
    launchBot(logLevel, nexus);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(botSent("CHG \\d+ NLN")) << server.trace() << bot->output();
  }
  // The library's lines, on standard error, may come before the bot's own
  // on standard output: this looks through all shown so far, not only past
  // the last line waited for.
  bool showsAnywhere(std::string_view text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (bot->output().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      bot->waitForOutput("\x01", std::chrono::milliseconds(50));  // reads on
    }
    return true;
  }
  // The line --check gave before the bot was started.
  std::string checked;
  std::string checkedLogin(const std::string& login) const {
    return "settings OK: account bot@example.com, server 127.0.0.1:" + std::to_string(server.dispatchPort()) +
           ", log-in by " + login + "\n";
  }

  void expectKeywordAnswered() {
    auto alice = contact(kAlice);
    ASSERT_TRUE(alice);
    auto sb = conversationWithBot(*alice, kAlice.handle);
    ASSERT_TRUE(sb);
    sayTo(*sb, "名字", 11);
    EXPECT_TRUE(nextText(*sb).has_value());
  }
};

class FallbackEndToEnd : public PassportEndToEnd {
 protected:
  FallbackEndToEnd() : PassportEndToEnd({"--max-version", "7"}) {}
};

// The server speaks MSNP8 with its Passport service on, and the bot's
// account has an MD5 password there.
class ServerOnlyEndToEnd : public PassportEndToEnd {
 protected:
  ServerOnlyEndToEnd() : PassportEndToEnd({}) {}
};

TEST_F(PassportEndToEnd, LogsInByPassportAndAnswersTheNameKeyword) {
  startBot("debug");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(server.waitForTrace("^\\[ns [^\\]]+\\] < USR \\d+ TWN S \\*\\*\\*$")) << server.trace();
  // The steps show at debug level, in this order.
  const std::string self = "https://127.0.0.1:" + std::to_string(passportPort);
  for (const std::string& step : std::vector<std::string>{
           "MSNP8: Passport (TWN) log-in", "Passport: asking the nexus at " + self + "/rdr/redirect.asp\n",
           "Passport: logging in at " + self + "/moved.srf\n",
           "Passport: redirected to " + self + "/login2.srf\n",
           "Passport: ticket received from " + self + "/login2.srf\n", " C: USR 7 TWN S (hidden)\n",
           "logged in as bot@example.com (MSNP8, Passport)\n"})
    ASSERT_TRUE(bot->waitForOutput(step)) << step << "\n" << bot->output();
  EXPECT_EQ(checked, checkedLogin("Passport (nexus " + self + "/rdr/redirect.asp)"));

  auto alice = contact(kAlice);
  ASSERT_TRUE(alice);
  auto sb = conversationWithBot(*alice, kAlice.handle);
  ASSERT_TRUE(sb);
  const auto& replies = fixedKeywordReplies();
  auto name = std::find_if(replies.begin(), replies.end(), [](const auto& r) { return r.keyword == "名字"; });
  ASSERT_NE(name, replies.end());
  sayTo(*sb, "名字", 11);
  EXPECT_EQ(nextText(*sb), name->reply);
  ASSERT_TRUE(bot->waitForOutput("從 alice@example.com 來的訊息 : 名字\n"));

  // The ticket shows nowhere; the password is checked for by TearDown.
  const std::string everything = bot->output() + server.trace();
  EXPECT_FALSE(std::regex_search(everything, std::regex("t=[0-9]{24}"))) << "a ticket was shown";
}

TEST_F(FallbackEndToEnd, LogsInWithMd5WhereTheServerOffersOnlyMsnp7) {
  startBot("info");
  if (HasFatalFailure()) return;
  EXPECT_TRUE(bot->waitForOutput("logged in as bot@example.com (MSNP7, MD5)\n")) << bot->output();
  expectKeywordAnswered();
}

TEST_F(ServerOnlyEndToEnd, LogsInWithMd5AndMakesNoPassportRequest) {
  startBot("debug", false);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(showsAnywhere("Passport is off for 127.0.0.1:")) << bot->output();
  EXPECT_TRUE(showsAnywhere("logged in as bot@example.com (MSNP7, MD5)\n")) << bot->output();
  EXPECT_EQ(checked, checkedLogin("MD5"));
  expectKeywordAnswered();
  // MSNP8 was never offered, so no Passport step could begin.
  EXPECT_TRUE(server.waitForTrace("< VER \\d+ MSNP7 MSNP6")) << server.trace();
  EXPECT_EQ(server.trace().find("MSNP8"), std::string::npos) << server.trace();
  EXPECT_EQ(bot->output().find("Passport:"), std::string::npos) << bot->output();
}

class TwnOnlyServerOnlyEndToEnd : public PassportEndToEnd {};

TEST_F(TwnOnlyServerOnlyEndToEnd, IsRefusedOnceWithTheSettingItNeeds) {
  launchBot("warning", false);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(showsAnywhere(
      "error 911, most likely a wrong account or password; not logging in again; if the account is "
      "a Passport-only (TWN) one, set MULTICHAT_MSN_NEXUS"))
      << bot->output();
  // Well past the first retry's back-off: still the one attempt.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const std::string trace = server.trace();
  const std::regex digest("< USR \\d+ MD5 S \\*\\*\\*");
  EXPECT_EQ(std::distance(std::sregex_iterator(trace.begin(), trace.end(), digest), std::sregex_iterator()),
            1)
      << trace;
}

}  // namespace
}  // namespace msntest

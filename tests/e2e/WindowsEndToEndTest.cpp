// The end-to-end cases on Windows: the pair, replybot.exe and
// MultiChat.dll, of one architecture under wine as the deployment system
// runs it (code page 950), logged in to the Linux loopback server, with its
// standard input and output on pipes; its console in Big5 with the C
// runtime's CR LF line ends. Only Windows has: the replies and the console's
// bytes the same on a system of another code page (1252, 932), and the
// pair logging in by Passport (MSNP8) through WinHTTP, over plain http on
// loopback and over HTTPS, where WinHTTP refuses an authority the system
// does not trust.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "EndToEnd.h"
#include "TestCertificates.h"

namespace msntest {
namespace {

const std::filesystem::path kWindowsBin = REPLYBOT_WINDOWS_BIN_DIR;
const std::string kReplybotExe = (kWindowsBin / "replybot.exe").string();
// The bot's time zone. Taipei keeps UTC+8 all year, so the test can tell
// the bot's local time without a time-zone database of its own.
constexpr const char* kBotTimeZone = "Asia/Taipei";
constexpr std::chrono::hours kBotUtcOffset{8};

// `text` converted with iconv(3); nothing when some of it cannot be.
std::optional<std::string> converted(const char* to, const char* from, std::string_view text) {
  iconv_t conversion = ::iconv_open(to, from);
  if (conversion == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in(text), out(text.size() * 4 + 16, '\0');
  char* inAt = in.data();
  char* outAt = out.data();
  std::size_t inLeft = in.size(), outLeft = out.size();
  const bool whole = ::iconv(conversion, &inAt, &inLeft, &outAt, &outLeft) != static_cast<std::size_t>(-1);
  ::iconv_close(conversion);
  if (!whole) return std::nullopt;
  out.resize(out.size() - outLeft);
  return out;
}

}  // namespace

namespace thisSystem {

// The script sets wine's environment up; told to, it execs wine itself, so
// the process is the Windows program and its pipes are ours.
std::unique_ptr<BotProcess> startBot(const std::map<std::string, std::string>& settings) {
  for (const char* file : {"replybot.exe", "MultiChat.dll"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(kWindowsBin / file))
        << (kWindowsBin / file) << " is missing: build the cross build's replybot and MultiChat first";
  }
  auto environment = settings;
  environment.try_emplace("TZ", kBotTimeZone);
  environment["WINE_RUN_DIRECT"] = "1";
  return std::make_unique<BotProcess>(std::vector<std::string>{WINE_RUN_SCRIPT, kReplybotExe},
                                      childEnvironment({"REPLYBOT_", "MULTICHAT_"}, environment),
                                      BotProcess::Console::kPipes);
}

// Wine's first start in a fresh prefix sets the prefix up, which takes
// several seconds, more on a busy machine; later starts take a fraction of
// a second.
const std::chrono::milliseconds kFirstOutputDeadline = std::chrono::minutes(3);

// Code page 950, and every "\n" written as "\r\n" by the C runtime's
// text-mode stream.
std::string console(std::string_view text) {
  std::string withLineEnds;
  for (char c : text) {
    if (c == '\n') withLineEnds += '\r';
    withLineEnds += c;
  }
  auto big5 = converted("CP950", "UTF-8", withLineEnds);
  if (!big5) ADD_FAILURE() << "code page 950 cannot hold " << text;
  return big5.value_or("");
}
std::string readable(std::string_view consoleBytes) {
  return converted("UTF-8", "CP950", consoleBytes).value_or(std::string(consoleBytes));
}

// A line on the input pipe ends as a Windows program writes it.
const std::string kEnter = "\r\n";

int botSecondOfDay() { return secondOfDay(kBotUtcOffset); }

}  // namespace thisSystem

namespace {

using thisSystem::console;

// Logged in with a Passport ticket (its USR TWN S reached the server), the
// bot answers a keyword, logs out on "e" and said how it logged in.
class WindowsEndToEnd : public EndToEnd {
 protected:
  using EndToEnd::EndToEnd;
  void expectPassportLogInThatAnswers() {
    EXPECT_TRUE(server.waitForTrace("^\\[ns [^\\]]+\\] < USR \\d+ TWN S \\*\\*\\*$")) << server.trace();
    auto alice = contact(kAlice);
    ASSERT_TRUE(alice);
    auto sb = conversationWithBot(*alice, kAlice.handle);
    ASSERT_TRUE(sb);
    const auto& [keyword, reply] = fixedKeywordReplies().front();
    sayTo(*sb, keyword, 11);
    EXPECT_EQ(nextText(*sb), reply) << keyword;
    expectLogOutByKey();
    EXPECT_NE(bot->errors().find("logged in as bot@example.com (MSNP8, Passport)"), std::string::npos)
        << shown();
  }
};

struct LocaleCase {
  const char* name;
  const char* locale;  // wine's code pages come from it
};
void PrintTo(const LocaleCase& c, std::ostream* out) { *out << c.name; }

class OtherCodePages : public EndToEnd, public testing::WithParamInterface<LocaleCase> {
 protected:
  std::map<std::string, std::string> moreSettings() const override {
    return {{"WINE_LC_ALL", GetParam().locale}};
  }
};

// The reply texts are compiled in code page 950; read as the system's own
// code page they went out as mojibake wherever that is not 950. The console's
// bytes stay those of 950 too. (The shared cases run in 950.)
TEST_P(OtherCodePages, EveryKeywordIsAnsweredWithItsExactTextAndTheBotLogsOut) {
  expectEveryKeywordAnsweredAndLogOut();
}

INSTANTIATE_TEST_SUITE_P(Table, OtherCodePages,
                         testing::Values(LocaleCase{"CodePage1252", "en_US.UTF-8"},
                                         LocaleCase{"CodePage932", "ja_JP.UTF-8"}),
                         [](const auto& info) { return std::string(info.param.name); });

std::uint16_t plainPassportPort = 0;

std::vector<std::string> plainPassportServerArgs() {
  plainPassportPort = freePort();
  return {"--passport-plain-http", "--passport-port", std::to_string(plainPassportPort), "--twn-only", kBot};
}

// The server's Passport service over plain http, which the log-in allows to
// a loopback address; no authority to trust. The account cannot log in by
// MD5.
class WindowsPassportEndToEnd : public WindowsEndToEnd {
 protected:
  WindowsPassportEndToEnd() : WindowsEndToEnd(plainPassportServerArgs()) {}
  std::map<std::string, std::string> moreSettings() const override {
    // Through the nexus whose log-in address answers with a redirect.
    return {{"MULTICHAT_MSN_NEXUS",
             "http://127.0.0.1:" + std::to_string(plainPassportPort) + "/rdr/redirect.asp"},
            {"MULTICHAT_LOG", "info"}};
  }
};

TEST_F(WindowsPassportEndToEnd, LogsInByPassportThroughARedirectAndAnswers) {
  expectPassportLogInThatAnswers();
}

std::uint16_t tlsPassportPort = 0;

std::vector<std::string> tlsPassportServerArgs() {
  const auto& certificates = TestCertificates::get();
  tlsPassportPort = freePort();
  // Wine matches a certificate's names but not its addresses: the service's
  // addresses name localhost.
  return {"--passport-cert", certificates.serverCert(),
          "--passport-key",  certificates.serverKey(),
          "--passport-port", std::to_string(tlsPassportPort),
          "--passport-host", "localhost",
          "--twn-only",      kBot};
}

// The test authority in the wine prefix's machine root store, where WinHTTP
// looks, for as long as this lives.
class TrustedInWine {
 public:
  explicit TrustedInWine(std::string ca) : ca_(std::move(ca)) { added_ = run("add") == 0; }
  ~TrustedInWine() { run("remove"); }
  TrustedInWine(const TrustedInWine&) = delete;
  TrustedInWine& operator=(const TrustedInWine&) = delete;
  bool added() const { return added_; }

 private:
  int run(const char* action) const {
    return std::system(("bash '" WINE_TRUST_CA_SCRIPT "' " + std::string(action) + " '" + ca_ + "'").c_str());
  }
  std::string ca_;
  bool added_ = false;
};

// The Passport service over HTTPS with the test authority's certificate,
// trusted by the prefix or not.
class WindowsPassportOverHttps : public WindowsEndToEnd {
 protected:
  explicit WindowsPassportOverHttps(bool trusted = true)
      : WindowsEndToEnd(tlsPassportServerArgs()), trusted_(trusted) {}
  void SetUp() override {
    ASSERT_TRUE(TestCertificates::get().made());
    if (trusted_) {
      trust_.emplace(TestCertificates::get().ca());
      ASSERT_TRUE(trust_->added()) << "the test authority could not be put in the prefix's root store";
    }
    WindowsEndToEnd::SetUp();
  }
  void TearDown() override {
    WindowsEndToEnd::TearDown();
    trust_.reset();
  }
  std::map<std::string, std::string> moreSettings() const override {
    return {{"MULTICHAT_MSN_NEXUS", nexus()}, {"MULTICHAT_LOG", "info"}};
  }
  bool comesOnline() const override { return trusted_; }
  // Through the nexus whose log-in address answers with a redirect.
  static std::string nexus() {
    return "https://localhost:" + std::to_string(tlsPassportPort) + "/rdr/redirect.asp";
  }

  // Waits until the bot's standard error holds `text`.
  bool errorsShow(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + kProcessDeadline;
    while (bot->errors().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

 private:
  bool trusted_;
  std::optional<TrustedInWine> trust_;
};

class WindowsPassportUntrusted : public WindowsPassportOverHttps {
 protected:
  WindowsPassportUntrusted() : WindowsPassportOverHttps(false) {}
};

TEST_F(WindowsPassportOverHttps, LogsInThroughARedirectWithTheAuthorityTrustedAndAnswers) {
  expectPassportLogInThatAnswers();
}

TEST_F(WindowsPassportUntrusted, ACertificateFromAnAuthorityTheSystemDoesNotTrustIsRefused) {
  // Refused at the nexus, so the request that carries the password is
  // never made, and the bot never logs in.
  EXPECT_TRUE(errorsShow("Passport: no response from " + nexus() + ": WinHTTP error")) << shown();
  EXPECT_EQ(bot->errors().find("Passport: logging in at"), std::string::npos) << shown();
  EXPECT_FALSE(server.waitForTrace("< USR \\d+ TWN S", std::chrono::milliseconds(500))) << server.trace();
  bot->type("e");
  EXPECT_TRUE(bot->waitForOutput(console("離線中\n"))) << shown();
  EXPECT_EQ(bot->waitForExit(), 0) << shown();
}

}  // namespace
}  // namespace msntest

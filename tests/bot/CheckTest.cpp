// `replybot --check` and the settings input a new user may give, through the
// real program on a pseudo-terminal with the recording fake library: what
// it prints, its status, and that it calls nothing of the library.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <thread>

#include "PtySession.h"
#include "TempDir.h"
#include "TestPaths.h"

namespace {

constexpr const char* kPassword = "S3cr3t-Pass!";
// What the binding does when a run needs no library: it was loaded before
// main and is unloaded unused.
const std::string kLibraryUnused = "load\tcomplete\nunload\tcomplete\n";
// What it does when a start is refused at its settings.
const std::string kStartRefused = "load\tcomplete\nunInit\nunload\tcomplete\n";

void writeConfig(const std::string& path, const std::string& contents) {
  writeFile(path, contents);
  std::filesystem::permissions(path,
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

class CheckTest : public testing::Test {
 protected:
  Launch launch(std::vector<std::string> args, std::map<std::string, std::string> environment = {}) const {
    Launch l;
    l.executable = replybotExecutable();
    l.args = std::move(args);
    l.environment = std::move(environment);
    l.environment["MULTICHAT_LIBRARY"] = fakeLibrary("complete");
    l.environment["FAKE_MULTICHAT_LOG"] = dir_.file("calls.log");
    l.separateErrors = true;
    return l;
  }
  std::string calls() const { return readFile(dir_.file("calls.log")); }
  std::string config(const std::string& contents) const {
    writeConfig(dir_.file("bot.conf"), contents);
    return dir_.file("bot.conf");
  }

  TempDir dir_;
};

struct GoodCase {
  const char* name;
  std::string config;  // the file's settings, after the account and the password
  std::map<std::string, std::string> environment;
  std::string line;  // on standard output
};
void PrintTo(const GoodCase& c, std::ostream* out) { *out << c.name; }

class GoodSettings : public CheckTest, public testing::WithParamInterface<GoodCase> {};

TEST_P(GoodSettings, AreToldInOneLineWithTheLogInTheLibraryWillMake) {
  const auto& c = GetParam();
  const std::string file =
      config(std::string("account = bot@example.com\npassword = ") + kPassword + "\n" + c.config);
  PtySession bot(launch({"--check", "--config", file}, c.environment));
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_EQ(bot.output(), c.line + "\n");
  EXPECT_EQ(bot.errors(), "");
  EXPECT_EQ(calls(), kLibraryUnused);
}

const std::string kBuiltInNexus = "Passport (nexus https://nexus.passport.com/rdr/pprdr.asp)";

INSTANTIATE_TEST_SUITE_P(
    Table, GoodSettings,
    testing::Values(
        GoodCase{"BuiltInDefaults",
                 "",
                 {},
                 "settings OK: account bot@example.com, server messenger.hotmail.com:1863, log-in by " +
                     kBuiltInNexus},
        GoodCase{"DefaultServerWrittenOtherwise",
                 "msn_server = Messenger.Hotmail.COM.\n",
                 {},
                 "settings OK: account bot@example.com, server Messenger.Hotmail.COM.:1863, log-in by " +
                     kBuiltInNexus},
        GoodCase{"ServerOnly",
                 "msn_server = msn.example.org:1863\nlog = debug\n",
                 {},
                 "settings OK: account bot@example.com, server msn.example.org:1863, log-in by MD5"},
        GoodCase{"ServerOnlyIPv6WithoutPort",
                 "msn_server = [2001:db8::7]\n",
                 {},
                 "settings OK: account bot@example.com, server [2001:db8::7]:1863, log-in by MD5"},
        GoodCase{"ServerAndNexus",
                 "msn_server = msn.example.org:1863\nmsn_nexus = https://msn.example.org/rdr/pprdr.asp?k=v\n",
                 {},
                 // Without the query, as the library's log lines show an address.
                 "settings OK: account bot@example.com, server msn.example.org:1863, log-in by Passport "
                 "(nexus https://msn.example.org/rdr/pprdr.asp)"},
        GoodCase{
            "NexusOnly",
            "msn_nexus = http://127.0.0.1:8080/rdr\n",
            {},
            "settings OK: account bot@example.com, server messenger.hotmail.com:1863, log-in by Passport "
            "(nexus http://127.0.0.1:8080/rdr)"},
        GoodCase{
            "TheEnvironmentWins",
            "msn_server = msn.example.org:1863\n",
            {{"MULTICHAT_MSN_SERVER", "messenger.hotmail.com:1863"}, {"REPLYBOT_ACCOUNT", "env@example.com"}},
            "settings OK: account env@example.com, server messenger.hotmail.com:1863, log-in by " +
                kBuiltInNexus}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CheckTest, NeedsNoLibraryAndShowsNoPassword) {
  Launch l = launch({"--check"}, {{"REPLYBOT_ACCOUNT", "bot@example.com"}, {"REPLYBOT_PASSWORD", kPassword}});
  l.environment["MULTICHAT_LIBRARY"] = dir_.file("libMultiChat.so");  // none there
  PtySession bot(l);
  EXPECT_EQ(bot.waitForExit(), 0);
  EXPECT_TRUE(bot.output().starts_with("settings OK: account bot@example.com, ")) << bot.output();
  EXPECT_EQ(bot.output().find(kPassword), std::string::npos);
  EXPECT_EQ(bot.errors(), "");
}

// A problem is told by --check exactly as a start tells it, one line and
// status 2, and the start makes no library call but the binding's own.
struct BadCase {
  const char* name;
  std::string configArgument;  // "@": the file holding `config`; empty: no --config
  std::string config;
  std::map<std::string, std::string> environment;
  std::string error;  // CONFIG stands for the file's path
};
void PrintTo(const BadCase& c, std::ostream* out) { *out << c.name; }

class BadSettings : public CheckTest, public testing::WithParamInterface<BadCase> {};

TEST_P(BadSettings, AreRefusedAlikeByACheckAndAStart) {
  const auto& c = GetParam();
  std::string file = c.configArgument;
  if (file == "@") file = config(c.config);
  for (const bool check : {true, false}) {
    SCOPED_TRACE(check ? "--check" : "start");
    std::filesystem::remove(dir_.file("calls.log"));
    std::vector<std::string> args;
    if (check) args.push_back("--check");
    if (!file.empty()) args.insert(args.end(), {"--config", file});
    PtySession bot(launch(args, c.environment));
    EXPECT_EQ(bot.waitForExit(), 2);
    EXPECT_EQ(bot.output(), "");
    std::string errors = bot.errors();
    if (const auto at = errors.find(file); !file.empty() && at != std::string::npos)
      errors.replace(at, file.size(), "CONFIG");
    EXPECT_EQ(errors, c.error + "\n");
    EXPECT_EQ(calls(), check ? kLibraryUnused : kStartRefused);
  }
}

const std::map<std::string, std::string> kPasswordOnly{{"REPLYBOT_PASSWORD", kPassword}};

INSTANTIATE_TEST_SUITE_P(
    Table, BadSettings,
    testing::Values(
        // Devices that never end are refused before a byte is read.
        BadCase{"Zeros", "/dev/zero", "", {}, "replybot: config file CONFIG is not a regular file"},
        BadCase{"RandomBytes", "/dev/urandom", "", {}, "replybot: config file CONFIG is not a regular file"},
        BadCase{"ADirectory", "/tmp", "", {}, "replybot: config file CONFIG is a directory"},
        BadCase{"OverTheBound", "@", "account = bot@example.com\n" + std::string(64 * 1024, '#'),
                kPasswordOnly,
                "replybot: config file CONFIG is larger than 64 KiB; a settings file is a few lines"},
        BadCase{"AccountWithABlank", "@", "account = a b@x.y\n", kPasswordOnly,
                "replybot: config file CONFIG: line 1: account holds a blank; an MSN account is one e-mail "
                "address, such as bot@example.com"},
        BadCase{
            "AccountWithoutAt", "@", "\naccount = bot\n", kPasswordOnly,
            "replybot: config file CONFIG: line 2: account has no @; an MSN account is an e-mail address, "
            "such as bot@example.com"},
        BadCase{
            "AccountTooLong",
            "",
            "",
            {{"REPLYBOT_ACCOUNT", std::string(118, 'a') + "@example.com"}, {"REPLYBOT_PASSWORD", kPassword}},
            "replybot: REPLYBOT_ACCOUNT is longer than an MSN account can be (130 bytes, at most 129)"},
        BadCase{"AccountWithAC1Control",
                "",
                "",
                {{"REPLYBOT_ACCOUNT", "bot\xc2\x9b@example.com"}, {"REPLYBOT_PASSWORD", kPassword}},
                "replybot: REPLYBOT_ACCOUNT holds a control character"},
        BadCase{"MissingPassword",
                "@",
                "account = bot@example.com\n",
                {},
                "replybot: missing setting password (set REPLYBOT_PASSWORD or 'password =' in the --config "
                "file)"}),
    [](const auto& info) { return std::string(info.param.name); });

// A FIFO, as `--config <(...)` gives, is read to its end within the same
// bound: a short one is taken, an endless one refused.
TEST_F(CheckTest, APipeIsReadWithinTheBound) {
  const std::string fifo = dir_.file("settings.fifo");
  // The writer sees the reader go as a failed write, not as a signal.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);
  for (const bool endless : {false, true}) {
    SCOPED_TRACE(endless ? "endless" : "short");
    std::filesystem::remove(fifo);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
      std::FILE* out = std::fopen(fifo.c_str(), "w");
      if (out == nullptr) return;
      std::fputs("account = bot@example.com\npassword = x\n", out);
      // The reader stops at the bound and closes its end: a write fails then.
      while (endless && std::fputs("# more\n", out) >= 0 && std::fflush(out) == 0) {
      }
      std::fclose(out);
    });
    PtySession bot(launch({"--check", "--config", fifo}));
    const auto status = bot.waitForExit();
    writer.join();
    if (endless) {
      EXPECT_EQ(status, 2);
      EXPECT_EQ(bot.errors(),
                "replybot: config file " + fifo + " is larger than 64 KiB; a settings file is a few lines\n");
    } else {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(bot.output(),
                "settings OK: account bot@example.com, server messenger.hotmail.com:1863, log-in by " +
                    kBuiltInNexus + "\n");
    }
  }
  std::signal(SIGPIPE, previous);
}

}  // namespace

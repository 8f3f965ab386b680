// The real replybot on a pseudo-terminal, with the real libMultiChat.so,
// logged in to the loopback server, and a scripted contact speaking MSNP
// over its own sockets: replies are checked byte for byte on the wire, the
// bot's list changes in the server's trace, and its console as shown.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Processes.h"
#include "RawClient.h"

namespace msntest {
namespace {

using Lines = std::vector<std::string>;

constexpr const char* kBot = "bot@example.com";
constexpr const char* kBotPassword = "b0t-Pa55";
const LogIn kAlice{"alice@example.com", "alice-pw"};
const LogIn kBob{"bob@example.com", "bob-pw"};
constexpr const char* kLibmsnUrl = "http://libmsn.example/";
constexpr const char* kMultichatUrl = "http://multichat.example/";
const std::string kPrompt = "移除好友,請輸入要移除的帳號:";

std::string quoted(std::string_view text) {
  return std::regex_replace(std::string(text), std::regex("[.]"), "\\.");
}

// A temporary directory holding the accounts file, removed at the end.
class AccountsFile {
 public:
  AccountsFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "replybot-e2e-XXXXXX").string();
    directory_ = ::mkdtemp(pattern.data()) ? pattern : "";
    std::ofstream(path()) << kBot << " " << kBotPassword << " Quilmora\n"
                          << "alice@example.com alice-pw Alice Liddell\n"
                          << "bob@example.com bob-pw Bob\n";
  }
  ~AccountsFile() { std::filesystem::remove_all(directory_); }
  std::string path() const { return directory_ + "/accounts.txt"; }

 private:
  std::string directory_;
};

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ready()) << server.trace();
    bot = std::make_unique<BotProcess>(
        REPLYBOT_EXECUTABLE,
        childEnvironment({"REPLYBOT_", "MULTICHAT_"},
                         {{"REPLYBOT_ACCOUNT", kBot},
                          {"REPLYBOT_PASSWORD", kBotPassword},
                          {"REPLYBOT_LIBMSN_URL", kLibmsnUrl},
                          {"REPLYBOT_MULTICHAT_URL", kMultichatUrl},
                          {"MULTICHAT_MSN_SERVER", "127.0.0.1:" + std::to_string(server.dispatchPort())}}));
    ASSERT_TRUE(bot->waitForOutput("帳號:bot@example.com\n密碼:*************\n登入中...請稍後\n"))
        << bot->output();
    ASSERT_TRUE(server.waitForTrace("^\\[ns " + quoted(kBot) + "\\] < CHG \\d+ NLN")) << server.trace();
  }

  void TearDown() override {
    const std::string everything = bot->output() + server.trace();
    EXPECT_EQ(everything.find(kBotPassword), std::string::npos) << "the password was shown";
    bot.reset();
    EXPECT_EQ(server.stop(), 0) << server.trace();
  }

  // The contact, logged in and online.
  std::unique_ptr<RawClient> contact(const LogIn& account) {
    auto client = logIn(server.dispatchPort(), account);
    if (client) syncAndGoOnline(*client);
    return client;
  }

  AccountsFile accounts;
  ServerProcess server{accounts.path()};
  std::unique_ptr<BotProcess> bot;
};

// A switchboard from `contact` (its notification connection) with the bot in it.
std::unique_ptr<RawClient> conversationWithBot(RawClient& contact, const std::string& handle) {
  contact.sendLine("XFR 40 SB");
  auto xfr = contact.waitFor("XFR");
  if (!xfr) return nullptr;
  std::string address(xfr->field(2));
  auto sb = std::make_unique<RawClient>(
      static_cast<std::uint16_t>(std::stoi(address.substr(address.find(':') + 1))));
  sb->sendLine("USR 1 " + handle + " " + std::string(xfr->field(4)));
  sb->sendLine(std::string("CAL 2 ") + kBot);
  if (!sb->waitFor("JOI")) return nullptr;  // the bot answered the ring
  return sb;
}

void sayTo(RawClient& sb, const std::string& text, int trId) {
  sb.sendMessage(std::to_string(trId), "A",
                 "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                 "X-MMS-IM-Format: FN=Arial; EF=; CO=0; CS=0; PF=22\r\n\r\n" +
                     text);
}

// The body of the next plain-text message on `sb`; typing notices and
// acknowledgements are passed over.
std::optional<std::string> nextText(RawClient& sb) {
  while (auto message = sb.waitFor("MSG")) {
    const std::string& payload = message->payload;
    std::size_t end = payload.find("\r\n\r\n");
    if (end == std::string::npos) return "(no header end) " + payload;
    if (payload.substr(0, end).find("Content-Type: text/plain") != std::string::npos) {
      return payload.substr(end + 4);
    }
  }
  return std::nullopt;
}

int secondOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

TEST_F(EndToEnd, EveryKeywordIsAnsweredWithItsExactText) {
  auto alice = contact(kAlice);
  ASSERT_TRUE(alice);
  auto sb = conversationWithBot(*alice, kAlice.handle);
  ASSERT_TRUE(sb);
  struct Case {
    const char* keyword;
    std::string reply;
  };
  const Case cases[] = {
      {"名字", "我的名字叫Quilmora"},
      {"開發環境", "我是由Visual Studio 2005所開發完成的"},
      {"技術", std::string("我採用libmsn(") + kLibmsnUrl + ")和MultiChat IM library(" + kMultichatUrl +
                   ")詳細資料請看網站連結"},
  };
  int trId = 10;
  for (const Case& c : cases) {
    sayTo(*sb, c.keyword, ++trId);
    EXPECT_EQ(nextText(*sb), c.reply) << c.keyword;
    EXPECT_TRUE(bot->waitForOutput(std::string("從 alice@example.com 來的訊息 : ") + c.keyword + "\n"));
  }

  int before = secondOfDay();
  sayTo(*sb, "now", ++trId);
  auto now = nextText(*sb);
  int after = secondOfDay();
  std::smatch time;
  ASSERT_TRUE(now &&
              std::regex_match(*now, time, std::regex("現在時間 (\\d{1,2}) : (\\d{1,2}) : (\\d{1,2})")))
      << now.value_or("(none)");
  int said = std::stoi(time[1]) * 3600 + std::stoi(time[2]) * 60 + std::stoi(time[3]);
  EXPECT_TRUE(before <= after ? (before <= said && said <= after) : (said >= before || said <= after))
      << *now << " is not between " << before << " and " << after;

  sayTo(*sb, "Now", ++trId);  // not a keyword: shown, not answered
  EXPECT_TRUE(bot->waitForOutput("從 alice@example.com 來的訊息 : Now\n"));
  EXPECT_EQ(sb->drainUntilPong(), Lines{"ACK " + std::to_string(trId)});
}

TEST_F(EndToEnd, AContactWhoAddsTheBotIsAddedBackShownAndRemovedOnRequest) {
  auto alice = contact(kAlice);
  ASSERT_TRUE(alice);
  alice->sendLine(std::string("ADD 20 FL ") + kBot + " Bot");
  EXPECT_TRUE(bot->waitForOutput("新增好友 alice@example.com\n")) << bot->output();
  for (const char* list : {"FL", "AL"}) {
    EXPECT_TRUE(
        server.waitForTrace("^\\[ns " + quoted(kBot) + "\\] < ADD \\d+ " + list + " alice@example\\.com "))
        << list << "\n"
        << server.trace();
  }
  // Its forward list now holds alice, who is online: the server tells it so.
  const std::string aliceOnline = "alice@example.com             Alice Liddell(線上)\n";
  EXPECT_TRUE(bot->waitForOutput(aliceOnline)) << bot->output();

  // Offline and back: the presence lines follow.
  alice.reset();
  EXPECT_TRUE(bot->waitForOutput("alice@example.com             Alice Liddell(離線)\n")) << bot->output();
  alice = contact(kAlice);
  ASSERT_TRUE(alice);
  EXPECT_TRUE(bot->waitForOutput(aliceOnline)) << bot->output();

  auto sb = conversationWithBot(*alice, kAlice.handle);
  ASSERT_TRUE(sb);
  sayTo(*sb, "removeuser", 30);
  EXPECT_TRUE(server.waitForTrace("^\\[ns " + quoted(kBot) + "\\] < REM \\d+ FL alice@example\\.com$"))
      << server.trace();
  EXPECT_TRUE(bot->waitForOutput("移除好友 alice@example.com\n")) << bot->output();
  // On alice's side the bot leaves her reverse list; the bot sends her nothing back.
  auto removed = alice->waitFor("REM");
  ASSERT_TRUE(removed);
  EXPECT_EQ(dump(*removed).substr(0, 8), "REM 0 RL");
  EXPECT_EQ(removed->field(3), kBot);
  EXPECT_EQ(sb->drainUntilPong(), Lines{"ACK 30"});
}

TEST_F(EndToEnd, TheOperatorRemovesAContactAndLogsOut) {
  auto bob = contact(kBob);
  ASSERT_TRUE(bob);
  bob->sendLine(std::string("ADD 20 FL ") + kBot + " Bot");
  ASSERT_TRUE(bot->waitForOutput("新增好友 bob@example.com\n")) << bot->output();
  ASSERT_TRUE(server.waitForTrace("^\\[ns " + quoted(kBot) + "\\] < ADD \\d+ FL bob@example\\.com "));

  bot->type("r");
  ASSERT_TRUE(bot->waitForOutput(kPrompt)) << bot->output();
  bot->type("bob@example.com\r");
  EXPECT_TRUE(server.waitForTrace("^\\[ns " + quoted(kBot) + "\\] < REM \\d+ FL bob@example\\.com$"))
      << server.trace();
  EXPECT_TRUE(bot->waitForOutput("移除好友 bob@example.com\n")) << bot->output();

  bot->type("e");
  EXPECT_TRUE(server.waitForTrace("^\\[ns " + quoted(kBot) + "\\] < OUT$")) << server.trace();
  EXPECT_TRUE(bot->waitForOutput("離線中\n")) << bot->output();
  EXPECT_EQ(bot->waitForExit(), 0) << bot->output();
}

}  // namespace
}  // namespace msntest

/*
 * Runs one loopback server per test and plays the human side of a conversation with the bot over
 * raw sockets. The accounts file is written first, the server reads its port and accounts from
 * there on, and a contact logs in through the dispatch port before asking for a switchboard.
 * Teardown relies on the captured output of both processes, so it inspects that before letting the
 * bot go.
 */
#include "BotSession.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

namespace msntest {

std::string quoted(std::string_view text) {
  // The backslash is literal in the replacement, so "example.com" becomes "example\.com" and the
  // dot no longer matches any character.
  return std::regex_replace(std::string(text), std::regex("[.]"), "\\.");
}

AccountsFile::AccountsFile() {
  std::string pattern = (std::filesystem::temp_directory_path() / "replybot-e2e-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so `pattern` holds the real directory name afterwards.
  directory_ = ::mkdtemp(pattern.data()) ? pattern : "";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // fixture's next member, the server, is given its path.
  std::ofstream(path()) << kBot << " " << kBotPassword << " Quilmora\n"
                        << "alice@example.com alice-pw Alice Liddell\n"
                        << "bob@example.com bob-pw Bob\n";
}

AccountsFile::~AccountsFile() { std::filesystem::remove_all(directory_); }

void BotSessionTest::SetUp() { ASSERT_TRUE(server.ready()) << server.trace(); }

void BotSessionTest::TearDown() {
  if (bot) {
    // Must precede the reset below, which discards the bot's output.
    const std::string everything = bot->output() + bot->errors() + server.trace();
    EXPECT_EQ(everything.find(kBotPassword), std::string::npos) << "the password was shown";
  }
  bot.reset();
  EXPECT_EQ(server.stop(), 0) << server.trace();
}

std::map<std::string, std::string> BotSessionTest::botSettings() const {
  return {{"REPLYBOT_ACCOUNT", kBot},
          {"REPLYBOT_PASSWORD", kBotPassword},
          {"REPLYBOT_LIBMSN_URL", kLibmsnUrl},
          {"REPLYBOT_MULTICHAT_URL", kMultichatUrl},
          {"MULTICHAT_MSN_SERVER", "127.0.0.1:" + std::to_string(server.dispatchPort())}};
}

bool BotSessionTest::botSent(const std::string& command) {
  return server.waitForTrace("^\\[ns " + quoted(kBot) + "\\] < " + command);
}

std::unique_ptr<RawClient> BotSessionTest::contact(const LogIn& account) {
  auto client = logIn(server.dispatchPort(), account);
  // A failed login gives a null pointer, which callers have to check.
  if (client) syncAndGoOnline(*client);
  return client;
}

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

std::optional<std::string> nextText(RawClient& sb) {
  while (auto message = sb.waitFor("MSG")) {
    const std::string& payload = message->payload;
    std::size_t end = payload.find("\r\n\r\n");
    // Returned as text rather than skipped, so the caller's comparison fails with the payload on
    // display.
    if (end == std::string::npos) return "(no header end) " + payload;
    if (payload.substr(0, end).find("Content-Type: text/plain") != std::string::npos) {
      return payload.substr(end + 4);
    }
  }
  return std::nullopt;
}

const std::vector<KeywordReply>& fixedKeywordReplies() {
  static const std::vector<KeywordReply> replies{
      {"名字", "我的名字叫Quilmora"},
      {"開發環境", "我是由Visual Studio 2005所開發完成的"},
      {"技術", std::string("我採用libmsn(") + kLibmsnUrl + ")和MultiChat IM library(" + kMultichatUrl +
                   ")詳細資料請看網站連結"},
  };
  return replies;
}

int secondOfDay() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

int secondOfDay(std::chrono::seconds utcOffset) {
  constexpr long long kDay = 24 * 3600;
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch() + utcOffset);
  // The second modulo keeps the result in 0 to 86399 even for a negative sum: -3600 gives 82800.
  return static_cast<int>(((sinceEpoch.count() % kDay) + kDay) % kDay);
}

::testing::AssertionResult toldTimeBetween(const std::optional<std::string>& reply, int before, int after) {
  std::smatch time;
  if (!reply ||
      !std::regex_match(*reply, time, std::regex("現在時間 (\\d{1,2}) : (\\d{1,2}) : (\\d{1,2})"))) {
    return ::testing::AssertionFailure() << "not a time: " << reply.value_or("(no reply)");
  }
  const int said = std::stoi(time[1]) * 3600 + std::stoi(time[2]) * 60 + std::stoi(time[3]);
  // When `before` exceeds `after` the span crosses midnight: from 86398 to 3, a reply of 0 : 0 : 1
  // passes and noon fails.
  const bool within = before <= after ? (before <= said && said <= after) : (said >= before || said <= after);
  if (!within) {
    return ::testing::AssertionFailure() << *reply << " is not between " << before << " and " << after;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace msntest

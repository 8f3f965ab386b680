#include "Bot.h"

#include <cstdio>
#include <string>

namespace {

// No <chrono> in the bot's own sources (see Platform.h).
constexpr unsigned kPauseMilliseconds = 300;
// The identifier buffer holds 300 bytes, terminator included.
constexpr std::size_t kMaxIdentifierBytes = 299;

}  // namespace

void promptRemoveContact(const CdllInterface& library, platform::ConsoleInput& console) {
  std::string id;
  const auto read = console.readWord("移除好友,請輸入要移除的帳號:", kMaxIdentifierBytes, id);
  // No line was ended: end the prompt's line for the lines that follow.
  if (read != platform::ConsoleInput::WordRead::kWord) platform::writeConsoleText(stdout, "\n");
  if (read == platform::ConsoleInput::WordRead::kInterrupted) return;
  // At end of input the word is whatever was read, maybe empty.
  library.removeUser(multichat::kProtocolMsn, id.c_str());
}

int runBot(const CdllInterface& library, IMessagerListener& listener, const Settings& settings) {
  library.init(&listener);
  library.setVariable(multichat::kProtocolMsn, multichat::kVariableAccount, settings.account.c_str());
  library.setVariable(multichat::kProtocolMsn, multichat::kVariablePassword, settings.password.c_str());
  library.setStatus(multichat::kProtocolMsn, multichat::kStatusOnline);

  // Written so that they show right on any console (see Platform.h).
  platform::printConsole(stdout, "帳號:%s\n", settings.account.c_str());
  platform::writeConsoleText(stdout, "密碼:*************\n");
  platform::writeConsoleText(stdout, "登入中...請稍後\n");
  std::fflush(stdout);

  {
    platform::ConsoleInput console;
    while (!platform::stopRequested()) {
      const auto key = console.takeWaitingKey();
      if (key == 'r' || key == 'R') {
        promptRemoveContact(library, console);
        continue;
      }
      if (key == 'e' || key == 'E') break;
      platform::sleepMilliseconds(kPauseMilliseconds);
    }
    library.setStatus(multichat::kProtocolMsn, multichat::kStatusOffline);
  }  // the terminal's modes are restored here

  platform::writeConsoleText(stdout, "離線中\n");
  std::fflush(stdout);
  platform::sleepMilliseconds(kPauseMilliseconds);
  return 0;
}

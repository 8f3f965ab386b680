// msn_contact: a contact-side console client on libMultiChat.so, to chat
// with the bot by hand.
//
//   MSN_CONTACT_ACCOUNT=alice@example.com MSN_CONTACT_PASSWORD=...
//   MULTICHAT_MSN_SERVER=127.0.0.1:1863 msn_contact [peer]
//
// Typed lines go to the peer (the argument, else MSN_CONTACT_PEER); lines
// starting with '/' are commands: /to handle, /add handle, /remove handle,
// /quit. End of input quits too. What the library reports is printed, one
// line per event, with control characters shown as '?': the text comes from
// the network and must not drive the terminal.
//
// Threads: the main thread reads lines and calls the library; the library's
// threads call the listener, which prints under `outputLock` and signals
// the end of the session through `offline`.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "CdllInterface.h"
#include "MessagerInterface.h"

namespace {

std::mutex outputLock;

// Set when the library reports the session over, so that quitting can wait
// for the log-out to reach the server before the library is shut down.
struct {
  std::mutex lock;
  std::condition_variable changed;
  bool reached = false;  // guarded by lock
} offline;

std::string printable(std::string_view text) {
  std::string shown;
  for (char c : text) shown += (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f ? '?' : c;
  return shown;
}

void say(const std::string& line) {
  std::lock_guard<std::mutex> hold(outputLock);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* statusName(std::int32_t status) {
  switch (status) {
    case multichat::kStatusOnline:
      return "online";
    case multichat::kStatusOffline:
      return "offline";
    case multichat::kStatusBeRightBack:
      return "be right back";
    case multichat::kStatusBusy:
      return "busy";
    case multichat::kStatusAway:
      return "away";
    case multichat::kStatusIdle:
      return "idle";
    case multichat::kStatusOnThePhone:
      return "on the phone";
    case multichat::kStatusOutToLunch:
      return "out to lunch";
    default:
      return "status unknown";
  }
}

class ContactListener final : public IMessagerListener {
 public:
  void onOtherEvent1(std::int32_t, std::int32_t event) override {
    if (event == multichat::kSessionOnline) say("* logged in and online");
    if (event != multichat::kSessionOffline) return;
    say("* offline");
    std::lock_guard<std::mutex> hold(offline.lock);
    offline.reached = true;
    offline.changed.notify_all();
  }
  void onOtherEvent2(std::int32_t, std::int32_t failure, std::int32_t code) override {
    const char* what = failure == multichat::kFailureLoginRefused     ? "log-in refused"
                       : failure == multichat::kFailureConnectionLost ? "connection lost"
                                                                      : "server error";
    say(std::string("* ") + what + (code != 0 ? " (" + std::to_string(code) + ")" : ""));
  }
  void onOtherEvent3(std::int32_t, std::int32_t) override {}
  void onContactStatus(std::int32_t, const char* id, const char* name, std::int32_t status) override {
    say("* " + printable(id) + " (" + printable(name) + ") is " + statusName(status));
  }
  void onContactRemoved(std::int32_t, const char* id) override {
    say("* " + printable(id) + " left your list");
  }
  void onMessage(std::int32_t, const char* sender, const char* text) override {
    // Appended, not "literal" + std::string&&, which GCC 12 mistakes for an
    // overlapping copy (-Wrestrict) when optimising.
    std::string line = "<";
    line += printable(sender);
    line += "> ";
    line += printable(text);
    say(line);
  }
  void onContactNotice(std::int32_t, const char* id, const char* notice) override {
    say("* " + printable(id) + ": " + printable(notice));
  }
};

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  // The library may call the listener until unInit returns, which the
  // binding's destruction does: the listener is made first and goes last.
  ContactListener listener;
  const std::string account = setting("MSN_CONTACT_ACCOUNT");
  const std::string password = setting("MSN_CONTACT_PASSWORD");
  std::string peer = argc > 1 ? argv[1] : setting("MSN_CONTACT_PEER");
  if (account.empty() || password.empty() || argc > 2) {
    std::fprintf(stderr,
                 "usage: MSN_CONTACT_ACCOUNT=handle MSN_CONTACT_PASSWORD=password "
                 "[MULTICHAT_MSN_SERVER=host:port] msn_contact [peer]\n");
    return 2;
  }
  CdllInterface library;
  if (!library.isLoaded()) {
    std::fprintf(stderr,
                 "msn_contact: cannot load libMultiChat.so (beside msn_contact, or MULTICHAT_LIBRARY)\n");
    return 1;
  }
  library.init(&listener);
  library.setVariable(multichat::kProtocolMsn, multichat::kVariableAccount, account.c_str());
  library.setVariable(multichat::kProtocolMsn, multichat::kVariablePassword, password.c_str());
  library.setStatus(multichat::kProtocolMsn, multichat::kStatusOnline);
  say("* logging in as " + account +
      (peer.empty() ? "; /to handle picks whom to talk to" : ", talking to " + peer));

  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    auto argument = [&](std::size_t length) {
      return line.size() > length ? line.substr(length) : std::string();
    };
    if (line == "/quit") break;
    if (line.rfind("/to ", 0) == 0) {
      peer = argument(4);
      say("* talking to " + peer);
    } else if (line.rfind("/add ", 0) == 0) {
      library.addUser(multichat::kProtocolMsn, argument(5).c_str());
    } else if (line.rfind("/remove ", 0) == 0) {
      library.removeUser(multichat::kProtocolMsn, argument(8).c_str());
    } else if (line[0] == '/') {
      say("* commands: /to handle, /add handle, /remove handle, /quit");
    } else if (peer.empty()) {
      say("* no peer: /to handle first");
    } else {
      library.sendMessage(multichat::kProtocolMsn, peer.c_str(), line.c_str());
    }
  }
  say("* logging out");
  library.setStatus(multichat::kProtocolMsn, multichat::kStatusOffline);
  std::unique_lock<std::mutex> wait(offline.lock);
  offline.changed.wait_for(wait, std::chrono::seconds(2), [] { return offline.reached; });
  return 0;
}

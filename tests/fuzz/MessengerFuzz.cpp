// Fuzz target for the whole client logic: server bytes on the notification
// connection and on switchboards, mixed with the application's requests.
// Besides "never crashes", it checks that whatever the network sent, every
// byte we send is a well-formed command stream and the password shows in no
// diagnostic (unless the server itself sent it).
//
// Input: records of [tag][length][bytes]; tag % 4 picks the notification
// connection, the newest switchboard, a message to send (or, while a
// Passport request waits, its response: status from the first byte, the
// rest as the value of every header the log-in reads), or the newest
// switchboard closing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "CommandReader.h"
#include "Messenger.h"

namespace {

constexpr std::string_view kPassword = "fuzz-secret-password";

[[noreturn]] void fail(const char* what, std::string_view detail) {
  std::fprintf(stderr, "%s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

struct Harness {
  msnp::Messenger messenger;
  std::map<msnp::ConnectionId, msnp::CommandReader> fromServer;
  std::map<msnp::ConnectionId, msnp::CommandReader> sentByUs;
  msnp::ConnectionId notification = 0;
  msnp::ConnectionId newestSwitchboard = 0;
  std::map<msnp::ConnectionId, std::string> serverBytes;
  bool serverSentPassword = false;  // then it may well be quoted back
  msnp::RequestId passportRequest = 0;

  void absorb() {
    for (auto& action : messenger.takeActions()) {
      if (auto* open = std::get_if<msnp::OpenConnection>(&action)) {
        if (notification == 0) {
          notification = open->id;
        } else {
          newestSwitchboard = open->id;
        }
        fromServer.emplace(open->id, msnp::CommandReader(msnp::Sender::Server));
        sentByUs.emplace(open->id, msnp::CommandReader(msnp::Sender::Client));
        messenger.onConnected(open->id);
      } else if (auto* send = std::get_if<msnp::SendBytes>(&action)) {
        checkWellFormed(send->id, send->bytes);
      } else if (auto* diagnostic = std::get_if<msnp::Diagnostic>(&action)) {
        if (diagnostic->text.find(kPassword) != std::string::npos && !serverSentPassword)
          fail("password in a diagnostic", diagnostic->text);
      } else if (auto* get = std::get_if<msnp::HttpsGet>(&action)) {
        passportRequest = get->id;
      }
    }
  }

  void checkWellFormed(msnp::ConnectionId id, const std::string& bytes) {
    auto reader = sentByUs.find(id);
    if (reader == sentByUs.end()) return;
    reader->second.feed(bytes);
    msnp::Command command;
    msnp::ReadResult result;
    while ((result = reader->second.next(command)) == msnp::ReadResult::Command) {
      if (command.name.size() != 3) fail("a command name that is not three characters", bytes);
    }
    if (result == msnp::ReadResult::Error || reader->second.droppedCommands() != 0)
      fail("unreadable output", bytes);
  }

  void serverSends(msnp::ConnectionId id, std::string_view bytes) {
    auto reader = fromServer.find(id);
    if (reader == fromServer.end()) return;
    std::string& received = serverBytes[id];
    received += bytes;
    if (received.find(kPassword) != std::string::npos) serverSentPassword = true;
    reader->second.feed(bytes);
    msnp::Command command;
    // As the connection does: a read's commands, then what they caused.
    while (reader->second.next(command) == msnp::ReadResult::Command) messenger.onCommand(id, command);
    absorb();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Harness harness;
  harness.messenger.setAccount("bot@example.com");
  harness.messenger.setPassword(std::string(kPassword));
  harness.messenger.setStatus(5, msnp::Endpoint{"127.0.0.1", 1863});
  harness.absorb();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (input.size() >= 2) {
    const auto tag = static_cast<unsigned char>(input[0]);
    const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(input[1]), input.size() - 2);
    const std::string_view bytes = input.substr(2, length);
    input.remove_prefix(2 + length);
    switch (tag % 4) {
      case 0:
        harness.serverSends(harness.notification, bytes);
        break;
      case 1:
        harness.serverSends(harness.newestSwitchboard, bytes);
        break;
      case 2:
        if (harness.passportRequest != 0 && !bytes.empty()) {
          static constexpr int kStatuses[] = {0, 200, 302, 401, 500};
          const std::string value(bytes.substr(1));
          msnp::HttpsResponse response{
              kStatuses[static_cast<unsigned char>(bytes[0]) % 5],
              {{"PassportURLs", value}, {"Location", value}, {"Authentication-Info", value}},
              ""};
          harness.messenger.onHttpsResponse(std::exchange(harness.passportRequest, 0), response);
        } else {
          harness.messenger.sendMessage("alice@example.com", bytes);
        }
        harness.absorb();
        break;
      case 3:
        if (harness.newestSwitchboard != 0) harness.messenger.onDisconnected(harness.newestSwitchboard);
        harness.absorb();
        break;
    }
  }
  harness.messenger.setStatus(3, msnp::Endpoint{});
  harness.absorb();
  return 0;
}

// A raw MSNP client for tests: a blocking socket where every wait has a
// deadline, reading with the protocol library's CommandReader.
//
// Single-threaded: one test thread owns a client.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CommandReader.h"

namespace msntest {

inline constexpr std::chrono::milliseconds kWait{10000};

// "NAME f1 f2", with " [payload]" for payload commands: one line per command,
// so a whole exchange compares at once.
std::string dump(const msnp::Command& command);

class RawClient {
 public:
  // Connects to 127.0.0.1:port; check connected().
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void sendRaw(std::string_view bytes);
  void sendLine(std::string_view line) { sendRaw(std::string(line) + "\r\n"); }
  // "MSG t mode len\r\npayload".
  void sendMessage(std::string_view trId, std::string_view mode, std::string_view payload);

  // The next command; nullopt at the deadline or when the server closed.
  std::optional<msnp::Command> next(std::chrono::milliseconds wait = kWait);
  // The next `count` commands, dumped; fewer if the deadline passes first.
  std::vector<std::string> take(std::size_t count, std::chrono::milliseconds wait = kWait);
  // Reads until a command named `name`; the dumps of those before it go to `skipped`.
  std::optional<msnp::Command> waitFor(std::string_view name, std::vector<std::string>* skipped = nullptr,
                                       std::chrono::milliseconds wait = kWait);
  // Sends PNG and returns the dumps of everything that arrives before QNG.
  // The server handles a connection in order on one thread, so this is all
  // it had queued for us: how a test shows that nothing else was pushed.
  std::vector<std::string> drainUntilPong(std::chrono::milliseconds wait = kWait);
  // True when the server closes the connection before the deadline.
  bool waitClosed(std::chrono::milliseconds wait = kWait);

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool closed_ = false;
  msnp::CommandReader reader_{msnp::Sender::Server};
};

struct LogIn {
  std::string handle;
  std::string password;
  int version = 7;
};

// Logs in through the dispatch port (VER, INF, USR MD5 I, XFR NS, then again
// on the notification port with the MD5 digest) and reads the profile MSG.
// Records a test failure and returns nullptr when any step differs.
std::unique_ptr<RawClient> logIn(std::uint16_t dispatchPort, const LogIn& account);

// SYN with the given cached version, then CHG `status`; returns what arrived
// between them and the CHG reply, dumped (the SYN dump, ILNs come after).
std::vector<std::string> syncAndGoOnline(RawClient& client, std::string_view status = "NLN");

}  // namespace msntest

// Drives a Messenger the way the net layer does, without sockets: server
// bytes go through a real CommandReader per connection, in chunks of any
// size, and every action comes back as one canonical transcript line.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "CommandReader.h"
#include "Messenger.h"

namespace msnp::testing {

// "#1 C: VER 1 MSNP7 ..."   bytes sent, one entry per command, payload in []
// "open #2 10.0.0.1:1863"   "close #1"
// "status bob@x.com Bob 5"  "removed h"  "message h text"  "notice h text"
// "session 2"               "failure 1 911"
// "https #1 GET url [Name: value]..."   a Passport request
// Diagnostics are kept apart, in `logs`.
class MessengerHarness {
 public:
  Messenger messenger;
  std::vector<std::string> transcript;
  std::vector<std::string> logs;

  // Logs in as autobot@example.net / hunter2 at ds.test:1863.
  void startLogin();
  // Feeds what a server sends on connection `id`, `chunk` bytes at a time
  // (0 = all at once). An unreadable stream disconnects, as on a socket.
  void server(ConnectionId id, std::string_view bytes, std::size_t chunk = 0);
  void connected(ConnectionId id);
  void disconnected(ConnectionId id);
  // Answers HttpsGet `id` (status 0: no response at all).
  void https(RequestId id, int status, HttpHeaders headers = {});
  // Moves the fake clock on by `by` and lets the messenger do what is due.
  void advance(std::chrono::milliseconds by);
  // Moves it to the messenger's next wake-up, if it has one.
  bool advanceToWake();
  TimePoint now{};
  // Collects the actions of a call made directly on `messenger`.
  void collect();
  // Returns the transcript so far and clears it.
  std::vector<std::string> take();

  // Starts a log-in and plays a complete one on connection 1, without a
  // transfer, leaving the session online with an empty transcript.
  void loginDirectly();
  // Plays a complete log-in on connection `id` once it is open.
  void serveLogin(ConnectionId id);
  // Once online: alice@example.org's invitation answered on switchboard 2,
  // she present there, with an empty transcript.
  void answerAlice();

 private:
  std::map<ConnectionId, CommandReader> readers_;
};

// A switchboard text message as the server relays it from `from`.
std::string incomingText(std::string_view from, std::string_view body,
                         std::string_view contentType = "text/plain; charset=UTF-8");

}  // namespace msnp::testing

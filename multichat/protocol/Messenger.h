// The whole messaging client as one pure object: the notification session,
// the switchboards, and the routing between them and the application.
// Connections are named by ids; the owner opens, writes and closes real
// ones as told and reports their events back. No sockets, clocks or threads
// here, so whole conversations are tested by feeding command scripts.
//
// Requests made while a log-in is under way (between setStatus(5) and
// online) are kept, up to kMaxDeferred, and carried out once online; made
// while logged out, they are dropped with a warning.
//
// Not thread-safe: one owner thread calls everything.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Command.h"
#include "Events.h"
#include "NotificationSession.h"
#include "SwitchboardSession.h"

namespace msnp {

using ConnectionId = std::uint32_t;

struct OpenConnection {
  ConnectionId id;
  Endpoint endpoint;
};
struct SendBytes {
  ConnectionId id;
  std::string bytes;
};
// Close once what was sent on it has been written. No further events for it
// are expected; any that still arrive are ignored.
struct CloseConnection {
  ConnectionId id;
};

using Action = std::variant<OpenConnection, SendBytes, CloseConnection, Event, Diagnostic>;

class Messenger {
 public:
  static constexpr std::size_t kMaxDeferred = 256;
  static constexpr std::size_t kMaxWaitingTexts = 64;
  // Each switchboard is a connection: a server cannot make us open more.
  static constexpr std::size_t kMaxSwitchboards = 64;

  // Application requests. Each returns false when it was refused outright
  // (bad argument, unknown status); true does not mean it has succeeded.
  bool setAccount(std::string account);
  bool setPassword(std::string password);
  // 5 logs in at `server` (or goes back to online), 3 logs out, the other
  // known codes change presence once online.
  bool setStatus(std::int32_t status, const Endpoint& server);
  bool sendMessage(std::string_view to, std::string_view text);
  bool addUser(std::string_view handle);
  bool removeUser(std::string_view handle);
  void keepalive();

  // Connection events.
  void onConnected(ConnectionId id);
  void onCommand(ConnectionId id, const Command& command);
  void onDisconnected(ConnectionId id);

  bool online() const { return ns_ && ns_->online(); }
  bool loggingIn() const { return ns_ && !ns_->ended() && !ns_->online(); }
  std::size_t switchboardCount() const { return switchboards_.size(); }

  std::vector<Action> takeActions();

 private:
  enum class RequestKind { Message, Add, Remove };
  struct Deferred {
    RequestKind kind;
    std::string handle;
    std::string text;
  };

  void login(const Endpoint& server);
  void logout();
  bool defer(RequestKind kind, std::string_view handle, std::string_view text);
  void runDeferred();
  void route(std::string_view to, std::string_view text);
  void absorbNotification();
  void absorbSwitchboard(ConnectionId id);
  void leaveAllSwitchboards();
  void onSwitchboardGranted(const SwitchboardGranted& granted);
  void onSwitchboardRefused(const SwitchboardRefused& refused);
  void onInvitation(const SwitchboardInvitation& invitation);
  ConnectionId newId() { return nextId_++; }
  void log(LogLevel level, std::string text) { actions_.emplace_back(Diagnostic{level, std::move(text)}); }

  std::string account_;
  std::string password_;
  std::optional<NotificationSession> ns_;
  ConnectionId nsId_ = 0;
  ConnectionId nextId_ = 1;
  std::map<ConnectionId, SwitchboardSession> switchboards_;
  std::map<std::string, ConnectionId, std::less<>> lastSwitchboard_;  // where each contact last wrote from
  std::map<std::uint32_t, std::string> requestedSwitchboards_;        // XFR TrID -> recipient
  std::map<std::string, std::vector<std::string>, std::less<>> waitingTexts_;  // recipient -> texts
  std::vector<Deferred> deferred_;
  std::vector<Action> actions_;
};

}  // namespace msnp

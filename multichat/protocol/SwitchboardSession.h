// One switchboard (chat) session. A pure state machine like
// NotificationSession: fed its connection's events and commands, it returns
// actions for the owner to carry out.
//
//   answering (invited by RNG):  Connecting --ANS--> Joining --IRO* ANS OK--> Ready
//   calling (after XFR SB):      Connecting --USR--> Joining --USR OK, CAL--> Ready
//   Ready: JOI adds, BYE removes a participant; the last one leaving -> OUT, Ended
//   any: disconnect, OUT, a log-in error or a refused CAL with nobody present -> Ended
//
// Texts sent before anyone is present (our own session before the callee's
// JOI) wait in a bounded queue and go out on the first JOI.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Command.h"
#include "Events.h"
#include "SessionActions.h"

namespace msnp {

using SbAction = std::variant<SendToServer, Disconnect, Event, Diagnostic>;

class SwitchboardSession {
 public:
  static constexpr std::size_t kMaxQueuedPieces = 64;

  static SwitchboardSession answering(std::string account, std::string sessionId, std::string cookie);
  static SwitchboardSession calling(std::string account, std::string cookie, std::string callee);

  void onConnected();
  void onCommand(const Command& command);
  void onDisconnected();

  // Sends `text` (UTF-8) as one or more text/plain messages, cut on
  // character boundaries to fit the payload limit; queued until someone is
  // present. An empty text sends nothing.
  void send(std::string_view text);
  void leave();  // OUT and close

  bool hasParticipant(std::string_view handle) const { return participants_.count(handle) > 0; }
  // True while `handle` is the callee we invited and who has not joined yet.
  bool awaits(std::string_view handle) const;
  bool ended() const { return phase_ == Phase::Ended; }
  std::size_t queuedPieces() const { return queue_.size(); }
  const std::set<std::string, std::less<>>& participants() const { return participants_; }

  std::vector<SbAction> takeActions();

 private:
  enum class Phase { Connecting, Joining, Ready, Ended };
  SwitchboardSession(std::string account, std::string cookie);

  std::uint32_t send(std::string_view name, std::vector<std::string> fields);
  void sendPiece(const std::string& piece);
  void flush();
  void join(std::string_view handle);
  void onMessage(const Command& command);
  void onError(const Command& command);
  void dropQueue(const std::string& why);
  void end();
  void log(LogLevel level, std::string text) { actions_.emplace_back(Diagnostic{level, std::move(text)}); }

  std::string account_;
  std::string cookie_;
  std::string sessionId_;  // answering only
  std::string callee_;     // calling only
  Phase phase_ = Phase::Connecting;
  bool everJoined_ = false;
  std::uint32_t nextTrId_ = 1;
  std::uint32_t callTrId_ = 0;
  std::set<std::string, std::less<>> participants_;
  std::deque<std::string> queue_;  // message bodies waiting for a participant
  std::vector<SbAction> actions_;
};

}  // namespace msnp

// One switchboard (chat) session. A pure state machine like
// NotificationSession: fed its connection's events and commands, it returns
// actions for the owner to carry out.
//
//   answering (invited by RNG):  Connecting --ANS--> Joining --IRO* ANS OK--> Ready
//   calling (after XFR SB):      Connecting --USR--> Joining --USR OK, CAL--> Ready
//   Ready: JOI adds, BYE removes a participant; the last one leaving -> OUT, Ended
//   any: disconnect, OUT, a log-in error, abandon() or a refused CAL with nobody present -> Ended
//
// Outgoing pieces are sent as "MSG n A", so the server answers each with ACK
// (delivered) or NAK (not). They wait in a queue until someone is present
// (our own session before the callee's JOI), then go out in order, at most
// kMaxInFlight unacknowledged at once, and paced so a flood of questions
// cannot get us dropped for flooding: kPaceBurst at once, then one each
// kPaceInterval (a token bucket on the owner's clock, told by advance();
// nextSendAt() says when the next waiting piece may go). A piece that is NAKed, or still
// unacknowledged or unsent when the session ends, is handed back through
// takeReturned() for the owner to send again or give up on.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Command.h"
#include "Events.h"
#include "Pacer.h"
#include "SessionActions.h"

namespace msnp {

// One message's worth of a reply: its recipient and its UTF-8 body.
struct OutgoingPiece {
  std::string to;
  std::string body;
  std::uint64_t seq = 0;  // order of the request, kept across resends
  TimePoint queuedAt{};
  int attempts = 0;  // switchboards it has failed on so far
};

// A piece given back, and whether sending it again can help.
struct ReturnedPiece {
  OutgoingPiece piece;
  bool final = false;  // the recipient is offline, unknown or blocks us
  std::string why;
};

using SbAction = std::variant<SendToServer, Disconnect, Event, Diagnostic>;

class SwitchboardSession {
 public:
  // Pieces held at once (waiting plus unacknowledged).
  static constexpr std::size_t kMaxHeldPieces = 64;
  static constexpr std::size_t kMaxInFlight = 8;
  static constexpr std::size_t kPaceBurst = 10;
  static constexpr std::chrono::milliseconds kPaceInterval{500};
  // The server caps a session at 16; more is a server gone wrong.
  static constexpr std::size_t kMaxParticipants = 64;

  static SwitchboardSession answering(std::string account, std::string sessionId, std::string cookie);
  static SwitchboardSession calling(std::string account, std::string cookie, std::string callee);

  void onConnected();
  void onCommand(const Command& command);
  void onDisconnected();

  // Queues a piece (false when kMaxHeldPieces are held or the session has
  // ended: the caller keeps it) and sends what the window allows.
  bool send(OutgoingPiece&& piece);
  // The time, never turned back; sends what the pace allows by then.
  void advance(TimePoint now);
  // When a piece held back only by the pace may go; nullopt when none is.
  std::optional<TimePoint> nextSendAt() const;
  // No pace from now on: for measuring the path on a loopback server.
  void unpace() { pacer_ = Pacer::unlimited(); }
  void leave();                          // OUT and close
  void abandon(const std::string& why);  // a deadline passed: OUT and close

  bool hasParticipant(std::string_view handle) const { return participants_.count(handle) > 0; }
  // True while `handle` is the callee we invited and who has not joined yet.
  bool awaits(std::string_view handle) const;
  bool ended() const { return phase_ == Phase::Ended; }
  // Someone is present: the callee joined, or the invitation was answered.
  bool established() const { return everJoined_ && phase_ == Phase::Ready; }
  std::size_t heldPieces() const { return queue_.size() + inFlight_.size(); }
  std::size_t inFlight() const { return inFlight_.size(); }
  std::uint64_t acknowledged() const { return acknowledged_; }
  const std::set<std::string, std::less<>>& participants() const { return participants_; }

  std::vector<SbAction> takeActions();
  // The same into `into` (emptied first), whose storage the session keeps
  // for its next actions: no allocation for them on every message.
  void takeActions(std::vector<SbAction>& into);
  std::vector<ReturnedPiece> takeReturned();

 private:
  enum class Phase { Connecting, Joining, Ready, Ended };
  SwitchboardSession(std::string account, std::string cookie);

  std::uint32_t send(std::string_view name, std::vector<std::string> fields);
  // A piece may go on the wire now, the pace aside.
  bool maySend() const;
  void flush();
  void transmit(OutgoingPiece&& piece);  // as MSG, kept until its ACK or NAK
  static std::string textCommand(std::uint32_t trId, std::string_view body);
  void join(std::string_view handle);
  void onMessage(const Command& command);
  void onError(const Command& command);
  void giveBack(bool final, const std::string& why);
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
  std::uint64_t acknowledged_ = 0;
  TimePoint now_{};
  Pacer pacer_{kPaceBurst, kPaceInterval};
  std::set<std::string, std::less<>> participants_;
  std::deque<OutgoingPiece> queue_;  // waiting for a participant or the window
  // MSG TrID and piece, in no order, until ACK or NAK: a few at most
  // (kMaxInFlight), so a vector, its storage kept from one message to the next.
  std::vector<std::pair<std::uint32_t, OutgoingPiece>> inFlight_;
  std::vector<ReturnedPiece> returned_;
  std::vector<SbAction> actions_;
};

}  // namespace msnp

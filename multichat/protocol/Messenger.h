// The whole messaging client as one pure object: the notification session,
// the switchboards, the routing between them and the application, and the
// policy that keeps it online. Connections are named by ids; the owner
// opens, writes and closes real ones as told and reports their events back.
// No sockets, clocks or threads here: the owner reports the time through
// advance() and wakes it at wakeAt(), so whole conversations, deadlines and
// retries are tested by feeding command scripts and moving a fake clock.
//
// Staying online: once setStatus(5) has asked for it, a session that ends
// for a cause retrying can mend (the connection broke, a deadline passed,
// the server logged us out or refused for now) is followed by a new log-in
// after a back-off wait with full jitter: uniform in [0, min(5 min,
// 1 s * 2^n)] for the n-th failure in a row, n reset once a session has
// stayed online kStableOnline. A refused password or account (911, 205,
// 208), no shared protocol, OUT OTH and setStatus(3) end the retries. Each
// attempt is a session of its own for the listener: Connecting, then Online
// or (failure,) Offline. After a new log-in the chosen presence goes out
// again, the lists are synced again, switchboards open afresh as needed; a
// presence already shown is not shown again, and a contact shown online
// before the loss who is not seen online within kResyncWindow is shown
// offline.
//
// Deadlines: kLoginStepTimeout for each log-in step; kSwitchboardTimeout for
// an answer to XFR SB and for a switchboard until someone is present (USR,
// CAL until JOI, ANS until IRO and OK); kAckTimeout for the oldest message
// awaiting ACK; a PNG every kPingInterval must be followed by a line within
// kPingAnswerTimeout, so a dead link is noticed within 80 s.
//
// Replies: each text is cut into pieces, sent as "MSG n A" and held until
// the switchboard ACKs it. Pieces not yet on a switchboard (offline, between
// log-ins, waiting for one to open) wait in order, at most kMaxPieces held
// anywhere and none longer than kMaxPieceAge; a piece NAKed or unanswered
// when its switchboard ends goes out again on a new one, up to kMaxAttempts
// switchboards. Every piece given up is logged with its recipient. Each
// switchboard paces its messages (SwitchboardSession::kPaceBurst at once,
// then one per kPaceInterval); those held back wait there, in order.
// Switchboards: one quiet for kSwitchboardIdle with nothing of ours on its
// way is left; at kMaxSwitchboards the quietest such one makes room for a
// new one. Their deadlines are looked at only once the earliest is due.
// List requests made while not online wait likewise (kMaxDeferred), and
// are carried out once online. Requests made while logged out (nothing
// asked setStatus(5), or retries ended) are dropped with a warning.
//
// Someone who adds us, live ("ADD 0 RL") or while we were away (found on
// the reverse list and on neither the allow nor the block list once a
// sync's lists are complete), is told to the listener once in a run: not
// again at a later sync, nor for a live add after such a sync, until they
// take us off their list again. One exception: a contact the listener
// answered with addUser whose adds the server had not answered when the
// session ended is told again at the next sync that shows them still
// owed, since those adds may never have arrived. The listener answers each
// notice with its own list changes (two commands each), so notices are
// paced to keep those under a server's flood limit: kNoticeBurst at once,
// then one per kNoticeInterval. Live adds are told ahead of a sync's
// backlog: the person is waiting for an answer now. At most
// kMaxQueuedNotices wait; those still waiting when a session ends are
// found again by the next sync.
//
// Not thread-safe: one owner thread calls everything.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "Backoff.h"
#include "Command.h"
#include "Events.h"
#include "LoginPolicy.h"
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

using RequestId = std::uint32_t;
// A Passport request to carry out over HTTPS; answer with
// onHttpsResponse(id, ...). A later one supersedes it.
struct HttpsGet {
  RequestId id;
  HttpsRequest request;  // its headers may hold the password: never log them
};

using Action = std::variant<OpenConnection, SendBytes, CloseConnection, Event, Diagnostic, HttpsGet>;

class Messenger {
 public:
  using seconds = std::chrono::seconds;
  static constexpr std::size_t kMaxDeferred = 256;
  static constexpr std::size_t kMaxPieces = 2048;
  static constexpr std::chrono::minutes kMaxPieceAge{10};
  static constexpr int kMaxAttempts = 3;
  // Each switchboard is a connection: a server cannot make us open more.
  // At the cap the idlest one with nothing on its way is left to make room
  // for a new one; one quiet for kSwitchboardIdle is left anyway.
  static constexpr std::size_t kMaxSwitchboards = 1024;
  static constexpr std::size_t kMaxSwitchboardRequests = 16;
  static constexpr std::size_t kMaxShown = 8192;
  static constexpr std::size_t kNoticeBurst = 5;
  static constexpr std::chrono::seconds kNoticeInterval{1};
  static constexpr std::size_t kMaxQueuedNotices = NotificationSession::kMaxListMembers;
  static constexpr std::size_t kMaxNoticed = 8192;

  static constexpr seconds kRetryStart{1};
  static constexpr seconds kRetryCap{300};
  static constexpr seconds kStableOnline{120};
  static constexpr seconds kResyncWindow{15};
  static constexpr seconds kLoginStepTimeout{30};
  static constexpr seconds kSwitchboardTimeout{30};
  static constexpr seconds kAckTimeout{60};
  static constexpr std::chrono::minutes kSwitchboardIdle{5};
  static constexpr seconds kPingInterval{50};
  static constexpr seconds kPingAnswerTimeout{30};

  Messenger() = default;
  // It keeps an iterator into its own switchboards (findSwitchboard).
  Messenger(const Messenger&) = delete;
  Messenger& operator=(const Messenger&) = delete;

  // Application requests. Each returns false when it was refused outright
  // (bad argument, unknown status); true does not mean it has succeeded.
  bool setAccount(std::string account);
  bool setPassword(std::string password);
  // The Passport nexus for MSNP8 log-ins, read at the next log-in (see
  // LoginPolicy.h); none: MSNP8 is not offered, the log-in is MD5.
  void setPassport(PassportChoice passport) { passport_ = std::move(passport); }
  // 5 logs in at `server` (or goes back to online), 3 logs out, the other
  // known codes change presence (kept for the next log-in when not online).
  bool setStatus(std::int32_t status, const Endpoint& server);
  bool sendMessage(std::string_view to, std::string_view text);
  bool addUser(std::string_view handle);
  bool removeUser(std::string_view handle);
  void keepalive();  // a PNG now, when online
  // Whether switchboards opened from now on pace their messages (the
  // default); off only to measure the whole path on a loopback server.
  void setPaced(bool paced) { paced_ = paced; }

  // Connection events. What a switchboard's commands cause is gathered
  // once, at the next call other than a const one: the owner hands over a
  // read's commands, then takes the actions.
  void onConnected(ConnectionId id);
  void onCommand(ConnectionId id, const Command& command);
  void onDisconnected(ConnectionId id);
  // The response to HttpsGet `id`; a stale id (the log-in it served has
  // ended or moved on) is ignored.
  void onHttpsResponse(RequestId id, const HttpsResponse& response);

  // The clock. advance() moves it on (never back) and does what is due;
  // the owner calls it before the calls above and at wakeAt().
  void advance(TimePoint now);
  // Only the time moves on (never back): what falls due by then waits for
  // the next advance(). For a request from inside a listener operation,
  // whose owner looks at wakeAt() once the operation has returned.
  void moveClockTo(TimePoint now) {
    if (now > now_) now_ = now;
  }
  std::optional<TimePoint> wakeAt() const;
  void seedJitter(std::uint64_t seed) { backoff_.seed(seed); }

  bool online() const { return ns_ && ns_->online(); }
  bool loggingIn() const { return ns_ && !ns_->ended() && !ns_->online(); }
  // Offline, waiting for the next log-in attempt.
  bool retrying() const { return retryAt_.has_value(); }
  std::optional<TimePoint> retryAt() const { return retryAt_; }
  std::size_t switchboardCount() const { return switchboards_.size(); }
  std::size_t waitingPieces() const { return outbox_.size(); }
  // Names held: the session's, and those kept to show list members offline
  // after a loss.
  std::size_t namesKept() const;

  std::vector<Action> takeActions();
  // The same into `into` (emptied first), whose storage the Messenger keeps
  // for its next actions: no allocation for them on every message.
  void takeActions(std::vector<Action>& into);

 private:
  enum class RequestKind { Add, Remove };
  struct Deferred {
    RequestKind kind;
    std::string handle;
  };
  struct SwitchboardRequest {
    std::string callee;
    TimePoint at;
  };
  struct SwitchboardTimes {
    TimePoint opened;
    std::optional<TimePoint> ackProgress;  // while messages await ACK
    std::uint64_t acknowledged = 0;
    TimePoint active;      // the last command read or piece handed to it
    std::size_t held = 0;  // its heldPieces() when last absorbed
  };
  // A switchboard and its times, found by one lookup: this runs for every
  // command and every reply.
  struct Switchboard {
    SwitchboardSession session;
    SwitchboardTimes times;
  };
  using Switchboards = std::map<ConnectionId, Switchboard>;
  // Hashes std::string and std::string_view alike, so a view finds a key.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using LastSwitchboards = std::unordered_map<std::string, ConnectionId, TextHash, std::equal_to<>>;
  // What the listener last heard of a contact. Only a list member's name is
  // kept, to show them offline with it after a loss; anyone else's is known
  // by a fingerprint, enough to tell a new name from the one shown: a flood
  // of strangers with long names then costs their handles, not their names.
  struct Shown {
    std::string name;  // list members only
    std::uint64_t nameFingerprint;
    std::int32_t status;
  };

  // Messenger.cpp: requests, log-in and staying online.
  void login();
  void logout();
  bool defer(RequestKind kind, std::string_view handle);
  void removeFromForwardList(std::string_view handle);
  void carryOutOwedRemovals();
  void runDeferred();
  void absorbNotification();
  void onSessionEnded(const char* why = nullptr);
  void show(ContactStatusChanged status);
  void endResync();
  bool due(const std::optional<TimePoint>& at) const { return at && *at <= now_; }

  // MessengerNotices.cpp: who added us, told to the listener at a pace.
  enum class NoticeSource { Sync, Live };
  void queueNotice(const std::string& handle, NoticeSource source);
  void forgetNotice(const std::string& handle);
  void raiseNotices();
  bool noticesWaiting() const { return !liveNotices_.empty() || !notices_.empty(); }
  void dropQueuedNotices();
  void onListsSynced(std::vector<std::string> pending);
  // The listener answered a notice with addUser: its two adds are awaited.
  void awaitAdds(std::string_view handle);
  void onAddAnswered(const ListAddAnswered& answer);
  void stopAwaitingAdds(std::string_view handle);
  void keepAddsOwed();  // the session ended: what is still awaited is owed

  // MessengerDelivery.cpp: switchboards and the pieces on their way.
  void queuePieces(std::string_view to, std::string_view text);
  bool sendDirectly(std::string_view to, std::string_view text);
  void pump();
  Switchboards::iterator findSwitchboard(ConnectionId id);
  void settle();  // takes in what the commands of the last read caused
  // The switchboard a reply to `to` takes, or end(); `remembered` says
  // whether it is the one lastSwitchboard_ names already.
  Switchboards::iterator switchboardFor(std::string_view to, bool& remembered);
  LastSwitchboards::value_type* lastSwitchboardOf(std::string_view handle);  // null: none
  void rememberSwitchboard(std::string_view handle, ConnectionId id);
  // Gives `piece` to the switchboard `target`, which has room for it.
  void handOver(Switchboards::iterator target, bool remembered, OutgoingPiece&& piece);
  void requestSwitchboard(const std::string& to);
  void failRequest(std::uint32_t trId, const std::string& why, bool final);
  void requeue(ReturnedPiece returned);
  void giveUp(const OutgoingPiece& piece, const std::string& why);
  void giveUpAll(const std::string& why);
  std::size_t piecesHeld() const;
  void absorbSwitchboard(ConnectionId id);
  void absorbSwitchboard(Switchboards::iterator found);
  void leaveAllSwitchboards();
  void onSwitchboardGranted(const SwitchboardGranted& granted);
  void onSwitchboardRefused(const SwitchboardRefused& refused);
  void onInvitation(const SwitchboardInvitation& invitation);
  void addSwitchboard(ConnectionId id, SwitchboardSession session);
  bool makeRoomForSwitchboard(const std::string& why);
  std::optional<TimePoint> dueOf(const SwitchboardSession& session, const SwitchboardTimes& times) const;
  void noteDue(std::optional<TimePoint> at);
  void sweepSwitchboards();
  void checkDeliveryDeadlines();
  void addDeliveryWakes(std::optional<TimePoint>& wake) const;

  ConnectionId newId() { return nextId_++; }
  void log(LogLevel level, std::string text) { actions_.emplace_back(Diagnostic{level, std::move(text)}); }

  std::string account_;
  std::string password_;
  PassportChoice passport_{kDefaultNexus, NexusSource::BuiltIn};
  RequestId passportRequest_ = 0;  // the HttpsGet awaited, or 0
  RequestId nextRequestId_ = 1;
  std::string presence_ = "NLN";  // the one chosen, restored at each log-in
  Endpoint server_;
  bool paced_ = true;
  bool wanted_ = false;  // setStatus(5) asked to be online, and nothing ended that
  TimePoint now_{};
  Backoff backoff_{kRetryStart, kRetryCap, 0x6D756C7469636861ull};
  std::optional<TimePoint> retryAt_;
  std::optional<TimePoint> loginDeadline_;
  int loginStep_ = -1;
  std::optional<TimePoint> onlineSince_;
  std::optional<TimePoint> nextPing_;
  std::optional<TimePoint> pingAnswerDue_;
  bool everOnline_ = false;
  std::optional<TimePoint> resyncUntil_;
  std::set<std::string, std::less<>> unconfirmed_;   // shown online before a loss, not seen since
  std::map<std::string, Shown, std::less<>> shown_;  // last presence given to the listener
  std::deque<std::string> liveNotices_;              // who added us while online, not told yet, oldest first
  std::deque<std::string> notices_;                  // who a sync found waiting, not told yet, in its order
  std::set<std::string, std::less<>> noticed_;       // told or queued this run
  // Told, and answered with addUser in this session: the lists (1 FL, 2 AL)
  // whose add the server has not answered yet. Those left when a session
  // ends are owed: the next sync tells them again if its lists show the
  // adds missing.
  std::map<std::string, unsigned, std::less<>> addsAwaited_;
  std::set<std::string, std::less<>> addsOwed_;
  Pacer noticePacer_{kNoticeBurst, kNoticeInterval};

  std::optional<NotificationSession> ns_;
  ConnectionId nsId_ = 0;
  ConnectionId nextId_ = 1;
  Switchboards switchboards_;
  ConnectionId lastFound_ = 0;   // the one findSwitchboard() found last, or 0
  ConnectionId unabsorbed_ = 0;  // the switchboard settle() has yet to take in, or 0
  Switchboards::iterator lastFoundAt_;
  // No switchboard has anything due before this: advance() and wakeAt() look
  // at each of them only then, so a thousand cost nothing per message.
  std::optional<TimePoint> switchboardsDue_;
  std::size_t heldOnSwitchboards_ = 0;  // the sum of their SwitchboardTimes::held
  // Where each contact last wrote from: looked up for every message and reply.
  LastSwitchboards lastSwitchboard_;
  // The entry of lastSwitchboard_ used last, or null: the messages of a read
  // and the replies to them nearly always name one contact, found again
  // without a hash. An entry stays where it is until it is erased, and
  // erasing any clears this.
  LastSwitchboards::value_type* lastEntry_ = nullptr;
  std::map<std::uint32_t, SwitchboardRequest> requestedSwitchboards_;  // XFR TrID -> request
  std::deque<OutgoingPiece> outbox_;                                   // pieces on no switchboard yet, by seq
  std::uint64_t nextSeq_ = 1;
  std::vector<Deferred> deferred_;
  // Removals sent in this session and not yet seen done (the server's REM
  // FL reply), and those a session ended with (lost or logged out): the
  // next sync sends them again where its lists still show the contact on
  // the forward list. A later addUser() of the contact cancels them.
  std::set<std::string, std::less<>> removalsAwaited_;
  std::set<std::string, std::less<>> removalsOwed_;
  std::vector<Action> actions_;
  // Storage reused on every message: a switchboard's actions being absorbed,
  // and the switchboards pump() handed pieces to.
  std::vector<SbAction> absorbing_;
  std::vector<ConnectionId> pumped_;
};

}  // namespace msnp

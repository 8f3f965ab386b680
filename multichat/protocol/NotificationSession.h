// The notification-server session: log-in, list sync, presence, list
// changes, challenges and switchboard requests. A pure state machine: the
// owner feeds it its connection's events and commands and carries out the
// actions it returns. It never touches a socket or a clock.
//
//   Connecting --onConnected--> Version --VER MSNP2..7--> Auth --INF MD5--> Identify
//   Version --VER MSNP8--> Cvr --CVR--> Identify (USR TWN I)
//   Identify --XFR NS addr--> Connecting (owner connects to addr)
//   Identify --XFR NS 0--> Version (same connection)
//   Identify --USR MD5 S--> Challenge --USR OK--> Sync --SYN reply--> Online
//   Identify --USR TWN S policy--> Passport (PassportRequest actions, the
//     owner answers with onPassportResponse) --ticket--> Challenge
//   Cvr/Identify (TWN) --error other than a refused account--> Connecting,
//     again at the same server offering MSNP7 down to MSNP2 (MD5 only)
//   any --error reply during log-in / disconnect / OUT / logout--> Ended
//
// The password and the Passport ticket go only to the server and the
// Passport service: no diagnostic carries either.
//
// Online is entered as soon as the SYN reply begins (list lines are taken as
// they come, in any shape), with "CHG <presence>". Once the lists are
// complete (see ListSync.h) the session reports ListsSynced with whoever
// is on the reverse list and on neither the allow nor the block list: they
// added us while we were away and have had no answer. Ended is final: the
// session reports kSessionOffline exactly once, and endReason() tells the
// owner whether logging in again can help.
//
// Names: kept for every handle on one of our lists (at most kMaxListMembers)
// and, for anyone else, in a cache of the kMaxCachedNames latest.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Command.h"
#include "Events.h"
#include "Identifier.h"  // isValidHandle, by which the session and its owners take handles
#include "ListSync.h"
#include "LoginPolicy.h"
#include "Passport.h"
#include "SessionActions.h"

namespace msnp {

// Close this connection and go on with the log-in at `endpoint`; the owner
// calls onConnected() once the new connection is up.
struct ReconnectTo {
  Endpoint endpoint;
};
// The reply to requestSwitchboard(): a switchboard to connect to and log in.
struct SwitchboardGranted {
  std::uint32_t trId;
  Endpoint endpoint;
  std::string cookie;
};
// The server refused a switchboard request.
struct SwitchboardRefused {
  std::uint32_t trId;
  int code;
};
// RNG: someone invites us to a switchboard.
struct SwitchboardInvitation {
  std::string sessionId;
  Endpoint endpoint;
  std::string cookie;
  std::string caller;
};

// Carry out this Passport request and report its response (or its failure)
// with onPassportResponse().
struct PassportRequest {
  HttpsRequest request;
};

// Someone put us on their forward list ("ADD 0 RL"), or took us off it.
struct ReverseListChanged {
  std::string handle;
  bool added;
};
// The sync's lists are complete: those on the reverse list and on neither
// the allow nor the block list, in handle order.
struct ListsSynced {
  std::vector<std::string> pending;
};
// The server answered an add to the forward or allow list ("FL", "AL"):
// `code` 0 when the contact is on it now, else the error it refused with.
struct ListAddAnswered {
  std::string list;
  std::string handle;
  int code;
};

using NsAction = std::variant<SendToServer, Disconnect, ReconnectTo, Event, Diagnostic, SwitchboardGranted,
                              SwitchboardRefused, SwitchboardInvitation, PassportRequest, ReverseListChanged,
                              ListsSynced, ListAddAnswered>;

class NotificationSession {
 public:
  enum class EndReason {
    None,       // not ended
    LoggedOut,  // logout() was asked for
    Refused,    // a refusal that retrying cannot mend: password, account, protocol
    Elsewhere,  // OUT OTH: the account logged in elsewhere
    Lost,       // the connection broke, a deadline passed, the server logged us out or refused for now
  };
  static constexpr std::size_t kMaxListMembers = 4096;
  static constexpr std::size_t kMaxCachedNames = 256;

  static constexpr int kHighestVersion = 8;

  // `presence` is what to go online as ("NLN", "AWY", ...); `server` is
  // where the owner connects first; `passport` the nexus the password may
  // go to (see LoginPolicy.h), none for an MD5 log-in at MSNP7 and lower.
  NotificationSession(std::string account, std::string password, std::string presence, Endpoint server,
                      PassportChoice passport);

  // Connection events.
  void onConnected();
  void onCommand(const Command& command);
  void onDisconnected();  // closed by the peer, or could not be opened
  // The response to the last PassportRequest; ignored when none is awaited.
  void onPassportResponse(const HttpsResponse& response);

  // Requests. Ignored (or kept for later, for the presence) until Online.
  void setPresence(std::string_view presence);
  void addToList(std::string_view list, std::string_view handle, std::string_view encodedName);
  void removeFromList(std::string_view list, std::string_view handle);
  // Sends "XFR n SB" and returns n, or 0 when not online.
  std::uint32_t requestSwitchboard();
  void keepalive();  // PNG, when online
  void logout();     // OUT and close
  // The link is deemed dead (a deadline passed): close it as a loss.
  void abandon(const std::string& why);

  bool online() const { return phase_ == Phase::Online; }
  bool ended() const { return phase_ == Phase::Ended; }
  int protocolVersion() const { return version_; }
  EndReason endReason() const { return endReason_; }
  // Changes with every log-in step, so the owner can time each one.
  int loginStep() const {
    return static_cast<int>(phase_) + 16 * transfers_ + 256 * restarts_ + 4096 * passportSteps_;
  }
  bool onList(std::string_view handle) const { return lists_.count(handle) > 0; }
  // Whether the lists read so far put `handle` on `list` ("FL", "AL", "BL", "RL").
  bool isOn(std::string_view list, std::string_view handle) const;
  // Whether, as far as the lists read so far show, `handle` has us on their
  // list and is not yet answered: on the reverse list, not blocked, and
  // missing from the forward or the allow list.
  bool owedAddBack(std::string_view handle) const;
  std::size_t namesKept() const { return names_.size(); }

  std::vector<NsAction> takeActions();

 private:
  enum class Phase { Connecting, Version, Auth, Cvr, Identify, Passport, Challenge, Sync, Online, Ended };
  static constexpr int kMaxTransfers = 5;
  // We keep no lists between runs: every sync asks for all of them.
  static constexpr const char* kAskedListVersion = "0";

  std::uint32_t takeTrId();
  std::uint32_t send(std::string_view name, std::vector<std::string> fields);
  void sendVersion();
  void onLoginCommand(const Command& command);
  void onTransfer(const Command& command);
  void onPassportStep(PassportLogin::Step step);
  void fallBackToMd5(int code);
  void sendPresence();
  void onSessionCommand(const Command& command);
  void onPresence(std::string_view presence, std::string_view handle, std::string_view encodedName);
  void onListChange(const Command& command, bool added);
  void onError(const Command& command);
  void refuse(int code, std::string why);
  void end(EndReason reason, bool lost);
  void rememberName(std::string_view handle, std::string name);
  void onListMember(std::string_view list, std::string_view handle, bool added);
  void onListLine(const Command& command);
  void finishSyncWhenComplete();
  void emit(Event event);
  void log(LogLevel level, std::string text) { actions_.emplace_back(Diagnostic{level, std::move(text)}); }

  std::string account_;
  std::string password_;
  std::string presence_;
  Endpoint server_;  // the one connected to, for the fall-back to MD5
  PassportChoice passport_;
  bool md5Only_ = false;  // no nexus, or the server refused MSNP8's log-in: offer MSNP7 and lower
  std::optional<PassportLogin> passportLogin_;
  int passportSteps_ = 0;
  Phase phase_ = Phase::Connecting;
  std::uint32_t nextTrId_ = 1;
  std::uint32_t syncTrId_ = 0;
  std::optional<ListSync> listSync_;  // from the SYN reply until its lists are complete
  int version_ = 0;
  int transfers_ = 0;
  int restarts_ = 0;
  EndReason endReason_ = EndReason::None;
  std::map<std::string, std::string, std::less<>> names_;  // last decoded name per handle
  std::deque<std::string> cachedOrder_;                    // non-members in names_, oldest first
  std::map<std::string, unsigned, std::less<>> lists_;     // handle -> bit per list it is on
  // A request sent after log-in and not answered yet: "SB", or "ADD" or
  // "REM" with its list and handle.
  struct PendingRequest {
    std::string command;
    std::string list;
    std::string handle;
    std::string describe() const { return list.empty() ? command : command + " " + list + " " + handle; }
  };
  void track(std::uint32_t trId, PendingRequest request);

  std::map<std::uint32_t, PendingRequest> pendingRequests_;  // by TrID
  std::vector<NsAction> actions_;
};

}  // namespace msnp

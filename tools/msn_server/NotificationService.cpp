/*
 * Runs each client connection from its first command to its close. onCommand keeps one Session per
 * Peer, takes it through the shared handshake and logIn, and from then on looks the account up by
 * the session's handle and lets serve pick the handler. Presence is kept in OnlineUsers, so a
 * change that others may see goes through updateWatchers, which compares every watcher's view
 * before and after it. endSession marks a session closed but leaves it in the map until
 * onDisconnect removes it.
 */
#include "NotificationService.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>

#include "Digest.h"
#include "Handshake.h"
#include "SwitchboardService.h"

namespace msnserver {
namespace {

// What "USR TWN S" hands the client to pass on to the Passport log-in.
constexpr const char* kPassportPolicy =
    "lc=1033,id=507,tw=40,fs=1,ru=http%3A%2F%2Fmessenger%2Emsn%2Ecom,ct=1062764229,kpp=1,kv=5,ver=2.1.0173.1";

// FLN is not settable, so once a CHG has been accepted the status never returns to the value that
// changeStatus takes as "no CHG yet". Going invisible is HDN.
constexpr std::array<std::string_view, 8> kSettableStatuses = {"NLN", "BSY", "IDL", "BRB",
                                                               "AWY", "PHN", "LUN", "HDN"};

std::string lowercase(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower;
}

std::string profileMessage() {
  std::string payload =
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/x-msmsgsprofile; charset=UTF-8\r\n"
      "LoginTime: " +
      std::to_string(std::time(nullptr)) + "\r\n\r\n";
  return msnp::formatPayloadCommand("MSG", {"Hotmail", "Hotmail"}, payload);
}

}  // namespace

NotificationService::NotificationService(Directory& directory, OnlineUsers& online,
                                         SwitchboardService& switchboard, Random& random,
                                         NotificationOptions options)
    : directory_(directory), online_(online), switchboard_(switchboard), random_(random), options_(options) {}

// The lookup creates a Session in the Handshake stage for a peer's first command. A closed session
// has to stay in the map: without its entry, a command still arriving would start a new handshake.
void NotificationService::onCommand(Peer& peer, const msnp::Command& command) {
  Session& session = sessions_[&peer];
  if (session.stage == Stage::Closed) return;
  // PNG carries no TrID, so it must be answered before requireTrId, which would close the
  // connection.
  if (command.name == "PNG") {
    peer.send("QNG\r\n");
    return;
  }
  if (command.name == "OUT" || command.name == "MSG") {  // clients never send MSG here
    endSession(peer, session);
    return;
  }
  if (session.stage != Stage::LoggedIn) {
    HandshakeStep step = answerHandshake(peer, command, session.version, options_.highestVersion);
    // The peer is already closed here; what remains is to record the stage, so that later commands
    // are dropped.
    if (step == HandshakeStep::Closed) session.stage = Stage::Closed;
    if (step != HandshakeStep::NotHandshake) return;
    auto trId = requireTrId(peer, command);
    if (trId && command.name == "USR" && session.version != 0) {
      logIn(peer, session, command, *trId);
    } else {
      // Also reached when requireTrId has closed the peer, because the stage still has to become
      // Closed.
      endSession(peer, session);  // nothing else is served before log-in
    }
    return;
  }
  auto trId = requireTrId(peer, command);
  Account* me = directory_.find(session.handle);
  if (!trId || !me) {
    endSession(peer, session);
    return;
  }
  serve(peer, session, *me, command, *trId);
}

void NotificationService::serve(Peer& peer, Session& session, Account& me, const msnp::Command& command,
                                const std::string& trId) {
  const std::string& name = command.name;
  if (name == "SYN") {
    synchronize(peer, session, me, command, trId);
  } else if (name == "CHG") {
    changeStatus(peer, session, me, command, trId);
  } else if (name == "ADD") {
    addToList(peer, session, me, command, trId);
  } else if (name == "REM") {
    removeFromList(peer, session, me, command, trId);
  } else if (name == "GTC" || name == "BLP") {
    setPrivacy(peer, me, command, trId);
  } else if (name == "REA") {
    rename(peer, me, command, trId);
  } else if (name == "XFR") {
    transferToSwitchboard(peer, me, command, trId);
  } else if (name == "QRY") {
    answerChallenge(peer, session, command, trId);
  } else if (name == "USR") {
    sendError(peer, 207, trId);  // already logged in
  } else {
    sendError(peer, 200, trId);  // unknown here: a syntax error, the session goes on
  }
}

void NotificationService::logIn(Peer& peer, Session& session, const msnp::Command& command,
                                const std::string& trId) {
  const bool twn = session.version >= 8;
  const std::string_view scheme = twn ? "TWN" : "MD5";
  if (command.field(1) == scheme && command.field(2) == "I" && !command.field(3).empty() &&
      session.stage == Stage::Handshake) {
    session.handle = command.field(3);
    session.challenge = twn ? kPassportPolicy : random_.token();
    session.stage = Stage::Challenged;
    sendLine(peer, "USR", {trId, std::string(scheme), "S", session.challenge});
    return;
  }
  Account* account = directory_.find(session.handle);
  bool proven = false;
  if (command.field(1) == scheme && command.field(2) == "S" && session.stage == Stage::Challenged &&
      account) {
    if (twn) {
      // redeem uses the ticket up even when it turns out to belong to another account. Without a
      // Tickets object no TWN log-in succeeds.
      auto holder = options_.tickets ? options_.tickets->redeem(command.field(3)) : std::nullopt;
      proven = holder && *holder == account->handle;
    } else {
      proven = account->md5Allowed &&
               lowercase(command.field(3)) == msnp::loginDigest(session.challenge, account->password);
    }
  }
  if (!proven) {
    sendError(peer, 911, trId);
    endSession(peer, session);
    return;
  }
  // This must come before put: endSession takes the account offline only while OnlineUsers still
  // points to the earlier peer. That peer is copied out first because the record is erased on the
  // way. Its session ends up Closed, so its later disconnect leaves the new log-in alone.
  if (OnlineUser* earlier = online_.find(account->handle)) {
    // Logged in elsewhere: the earlier session goes, as on the real network.
    Peer* earlierPeer = earlier->peer;
    earlierPeer->send("OUT OTH\r\n");
    endSession(*earlierPeer, sessions_[earlierPeer]);
  }
  session.stage = Stage::LoggedIn;
  online_.put(account->handle, OnlineUser{&peer, session.version, "FLN"});
  peer.setLabel("ns " + account->handle);
  std::vector<std::string> ok = {trId, "OK", account->handle, account->encodedName()};
  if (session.version >= 6) ok.push_back("1");  // verified
  if (session.version >= 8) ok.push_back("0");
  sendLine(peer, "USR", ok);
  peer.send(profileMessage());
}

void NotificationService::changeStatus(Peer& peer, Session& session, Account& me,
                                       const msnp::Command& command, const std::string& trId) {
  std::string_view status = command.field(1);
  if (std::find(kSettableStatuses.begin(), kSettableStatuses.end(), status) == kSettableStatuses.end()) {
    sendError(peer, 201, trId);
    return;
  }
  OnlineUser* self = online_.find(me.handle);
  if (!self) return;
  // Read before updateWatchers overwrites the status. The ILN lines and the challenge below go out
  // once per log-in.
  bool first = self->status == "FLN";
  std::vector<std::string> chg = {trId, std::string(status)};
  if (session.version >= 8)
    chg.emplace_back(command.field(2).empty() ? "0" : command.field(2));  // capabilities
  sendLine(peer, "CHG", chg);
  updateWatchers(me, [&] { self->status = std::string(status); });
  if (!first) return;
  for (const auto& entry : me.list(ListKind::Forward)) {
    std::string seen = online_.statusSeenBy(directory_, entry.handle, me.handle);
    if (seen == "FLN") continue;
    // The account exists here, since statusSeenBy returns FLN for a handle that is not in the
    // directory.
    std::vector<std::string> iln = {trId, seen, entry.handle, directory_.find(entry.handle)->encodedName()};
    if (session.version >= 8) iln.emplace_back("0");  // the contact's capabilities
    sendLine(peer, "ILN", iln);
  }
  if (options_.sendChallenge && session.version >= 6) {
    // Kept until the QRY arrives, as the expected answer is computed from it. The CHL replies to
    // no command, hence TrID 0.
    session.pendingChallenge = random_.digits(20);
    sendLine(peer, "CHL", {"0", session.pendingChallenge});
  }
}

void NotificationService::transferToSwitchboard(Peer& peer, const Account& me, const msnp::Command& command,
                                                const std::string& trId) {
  if (command.field(1) != "SB") {
    sendError(peer, 201, trId);
    return;
  }
  const OnlineUser* self = online_.find(me.handle);
  if (!self || self->status == "FLN" || self->status == "HDN") {
    sendError(peer, 913, trId);  // not allowed while offline or hidden
    return;
  }
  sendLine(peer, "XFR", {trId, "SB", switchboard_.address(), "CKI", switchboard_.issueCookie(me.handle)});
}

void NotificationService::answerChallenge(Peer& peer, Session& session, const msnp::Command& command,
                                          const std::string& trId) {
  // An empty pendingChallenge means none is outstanding, so an unasked or second QRY fails like a
  // wrong answer.
  bool right = !session.pendingChallenge.empty() && command.field(1) == msnp::kChallengeClientId &&
               lowercase(command.payload) == msnp::challengeAnswer(session.pendingChallenge);
  if (!right) {
    sendError(peer, 540, trId);
    endSession(peer, session);
    return;
  }
  session.pendingChallenge.clear();
  sendLine(peer, "QRY", {trId});
}

// May run more than once for a peer, for example on OUT and again on disconnect: presence is
// touched only while the stage is LoggedIn. The peer comparison keeps a session from taking
// offline an account that another connection now holds.
void NotificationService::endSession(Peer& peer, Session& session) {
  if (session.stage == Stage::LoggedIn) {
    OnlineUser* user = online_.find(session.handle);
    Account* account = directory_.find(session.handle);
    if (user && user->peer == &peer && account) {
      // The erase is passed as the change so that the earlier views are taken while the record
      // still exists. For a hidden user they were FLN already, and nobody is told.
      updateWatchers(*account, [&] { online_.erase(session.handle); });
    }
  }
  session.stage = Stage::Closed;
  peer.close();
}

// A peer that never sent a command has no entry. The erase comes last because endSession works on
// the stored Session.
void NotificationService::onDisconnect(Peer& peer) {
  auto it = sessions_.find(&peer);
  if (it == sessions_.end()) return;
  endSession(peer, it->second);
  sessions_.erase(it);
}

// Example: when the owner goes from NLN to BSY, a watcher it allows gets "NLN BSY ...", while a
// blocked one saw FLN both times and gets nothing. If the change blocks a watcher that saw NLN,
// that watcher gets FLN.
void NotificationService::updateWatchers(Account& owner, const std::function<void()>& change,
                                         bool nameChanged) {
  // Holds copies rather than pointers to OnlineUser records or list entries, because the change
  // may erase or edit those.
  struct View {
    Peer* peer;
    std::string handle;
    std::string before;
    int version;
  };
  std::vector<View> views;
  for (const auto& entry : owner.list(ListKind::Reverse)) {
    const OnlineUser* watcher = online_.find(entry.handle);
    if (!watcher || watcher->status == "FLN") continue;  // told nothing until its first CHG
    views.push_back({watcher->peer, entry.handle,
                     online_.statusSeenBy(directory_, owner.handle, entry.handle), watcher->version});
  }
  change();
  for (const auto& view : views) {
    std::string after = online_.statusSeenBy(directory_, owner.handle, view.handle);
    if (after == view.before && !(nameChanged && after != "FLN")) continue;
    if (after == "FLN") {
      sendLine(*view.peer, "FLN", {owner.handle});
    } else {
      std::vector<std::string> nln = {after, owner.handle, owner.encodedName()};
      if (view.version >= 8) nln.emplace_back("0");  // capabilities
      sendLine(*view.peer, "NLN", nln);
    }
  }
}

// Unlike updateWatchers, this does not check for FLN, so list changes reach a client that has
// logged in but not yet sent a CHG.
void NotificationService::pushTo(std::string_view handle, std::string command) {
  if (OnlineUser* user = online_.find(handle)) user->peer->send(std::move(command));
}

}  // namespace msnserver

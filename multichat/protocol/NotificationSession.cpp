/*
 * Drives the notification session by phase_: commands and connection events go in, and what the
 * owner has to do is queued in actions_ until takeActions() hands it over. onCommand sends errors
 * to onError, log-in replies to onLoginCommand and, from Sync on, the rest to onSessionCommand.
 * List lines and changes fill lists_ and names_, from which presence events take their names and
 * isOn and owedAddBack their answers. List and switchboard requests are filed in pendingRequests_
 * under their transaction number, by which a later reply or error finds them. The session finishes
 * through end(), which acts only once.
 */
#include "NotificationSession.h"

#include <bit>
#include <utility>

#include "Digest.h"  // the challenge answer
#include "Identifier.h"
#include "MessagerInterface.h"
#include "Presence.h"
#include "UrlCodec.h"

namespace msnp {
namespace {

// Bounds the map when a server leaves requests unanswered; track() makes room at this size.
constexpr std::size_t kMaxPendingRequests = 1024;

bool isListName(std::string_view name) {
  return name == "FL" || name == "AL" || name == "BL" || name == "RL";
}

// One bit per list, so a handle on FL and RL holds 1 | 8 = 9. The values are also those of the
// bits field in newer LST lines, and their bit positions 0 to 3 number the lists for ListSync. An
// unknown name gives 0, which matches no list.
unsigned listBit(std::string_view name) {
  return name == "FL" ? 1u : name == "AL" ? 2u : name == "BL" ? 4u : name == "RL" ? 8u : 0u;
}

// Refusals no new attempt can mend: a wrong password or account, a handle
// the server does not accept.
bool isFinalRefusal(int code) { return code == 0 || code == 205 || code == 208 || code == 911; }

}  // namespace

// md5Only_ has to read the member passport_, as the parameter has been moved from by then. This
// relies on passport_ being declared before md5Only_ in the class.
NotificationSession::NotificationSession(std::string account, std::string password, std::string presence,
                                         Endpoint server, PassportChoice passport)
    : account_(std::move(account)),
      password_(std::move(password)),
      presence_(std::move(presence)),
      server_(std::move(server)),
      passport_(std::move(passport)),
      md5Only_(passport_.nexus.empty()) {}

// Leaves an empty queue behind, so each action is handed out once, in the order it was queued.
std::vector<NsAction> NotificationSession::takeActions() { return std::exchange(actions_, {}); }

// Out of line: inlined into the log-in's file, the event's construction draws a
// false "may be used uninitialized" from the Windows cross compiler at -O2.
void NotificationSession::emit(Event event) { actions_.emplace_back(std::move(event)); }

// After 4294967295 the counter goes on at 1. 0 must not be given out for another reason too:
// requestSwitchboard() returns it for "not sent".
std::uint32_t NotificationSession::takeTrId() {
  std::uint32_t trId = nextTrId_++;
  if (nextTrId_ == 0) nextTrId_ = 1;  // 0 is the servers' own
  return trId;
}

// Puts the new number ahead of the given fields: {"SB"} sent as number 7 becomes the fields 7 and
// SB. The number is returned so that the caller can track the request.
std::uint32_t NotificationSession::send(std::string_view name, std::vector<std::string> fields) {
  std::uint32_t trId = takeTrId();
  fields.insert(fields.begin(), std::to_string(trId));
  actions_.emplace_back(SendToServer{formatLine(name, fields)});
  return trId;
}

// Also runs after a ReconnectTo, which sets the phase back to Connecting, so the new connection
// starts again with VER.
void NotificationSession::onConnected() {
  if (phase_ == Phase::Connecting) sendVersion();
}

// This ends the session in Connecting too, so the owner must not report the closing of the old
// connection during a ReconnectTo.
void NotificationSession::onDisconnected() {
  if (phase_ == Phase::Ended) return;
  log(LogLevel::Warning,
      phase_ == Phase::Online ? "disconnected from the server" : "connection lost during log-in");
  end(EndReason::Lost, true);
}

void NotificationSession::abandon(const std::string& why) {
  if (phase_ == Phase::Ended) return;
  log(LogLevel::Warning, why);
  end(EndReason::Lost, true);
}

void NotificationSession::onCommand(const Command& command) {
  // Drops lines still arriving from the old server after a transfer, or after the end.
  if (phase_ == Phase::Ended || phase_ == Phase::Connecting) return;
  if (command.isError()) return onError(command);
  if (phase_ == Phase::Sync && command.name == "SYN") {
    // Go online as soon as the sync reply begins: list lines come in too
    // many shapes to wait for "the last one".
    phase_ = Phase::Online;
    // The phase is already Online here, so requests the owner makes on seeing the event below are
    // sent, not ignored.
    sendPresence();
    log(LogLevel::Info, "online as " + account_);
    emit(SessionChanged{multichat::kSessionOnline});
    listSync_.emplace(command, kAskedListVersion);
    // If the reply alone completes the sync, no list line may follow to trigger this check.
    finishSyncWhenComplete();
    return;
  }
  // List lines and presence are taken during Sync as well; only our own requests wait for Online.
  if (phase_ == Phase::Sync || phase_ == Phase::Online) return onSessionCommand(command);
  onLoginCommand(command);
}

void NotificationSession::sendPresence() {
  // MSNP8 adds our client capabilities: none of the optional features.
  if (version_ >= 8) {
    send("CHG", {presence_, "0"});
  } else {
    send("CHG", {presence_});
  }
}

void NotificationSession::onSessionCommand(const Command& command) {
  // A view: each comparison below is then a length check first, not a
  // strlen and a compare, for every presence line.
  const std::string_view name = command.name;
  // ILN has one more field in front than NLN, hence the indexes one higher. FLN brings no name, so
  // the event uses the remembered one.
  if (name == "ILN") {
    onPresence(command.field(1), command.field(2), command.field(3));
  } else if (name == "NLN") {
    onPresence(command.field(0), command.field(1), command.field(2));
  } else if (name == "FLN") {
    onPresence("FLN", command.field(0), {});
  } else if (name == "ADD" || name == "REM") {
    onListChange(command, name == "ADD");
  } else if (name == "LST") {
    onListLine(command);
  } else if (name == "CHL") {
    std::string_view challenge = command.field(1);
    if (!isSafeField(challenge)) return log(LogLevel::Warning, "ignored a challenge without a value");
    // The answer carries a payload after its line, so it can't go through send() and takes its
    // number itself. It is not tracked.
    std::uint32_t trId = takeTrId();
    actions_.emplace_back(SendToServer{
        formatPayloadCommand("QRY", {std::to_string(trId), kChallengeClientId}, challengeAnswer(challenge))});
  } else if (name == "XFR") {
    auto trId = command.trId();
    auto request = trId ? pendingRequests_.find(*trId) : pendingRequests_.end();
    // Only a reply to a switchboard request still open counts; a repeated reply finds its entry
    // gone and is ignored.
    if (request == pendingRequests_.end() || request->second.command != "SB" || command.field(1) != "SB")
      return;
    // Closed before the address is read, so an unreadable reply ends the request too. The owner
    // then gets a refusal with code 0 in place of a server error.
    pendingRequests_.erase(request);
    auto endpoint = parseEndpoint(command.field(2));
    std::string_view cookie = command.field(4);
    if (!endpoint || !isSafeField(cookie)) {
      log(LogLevel::Warning, "unreadable switchboard address or cookie");
      actions_.emplace_back(SwitchboardRefused{*trId, 0});
      return;
    }
    actions_.emplace_back(SwitchboardGranted{*trId, *endpoint, std::string(cookie)});
  } else if (name == "RNG") {
    auto endpoint = parseEndpoint(command.field(1));
    std::string_view sessionId = command.field(0), cookie = command.field(3), caller = command.field(4);
    if (!endpoint || !isSafeField(sessionId) || !isSafeField(cookie) || !isValidHandle(caller))
      return log(LogLevel::Warning, "ignored an unreadable switchboard invitation");
    actions_.emplace_back(
        SwitchboardInvitation{std::string(sessionId), *endpoint, std::string(cookie), std::string(caller)});
  } else if (name == "OUT") {
    std::string_view reason = command.field(0);
    if (reason == "OTH") {
      log(LogLevel::Error, "logged out: the account logged in elsewhere; not logging in again");
      // Reports a lost connection as for other OUTs, but the reason Elsewhere lets the owner tell
      // it from a loss worth retrying.
      return end(EndReason::Elsewhere, true);
    }
    log(LogLevel::Warning,
        reason == "SSD" ? "logged out: the server is shutting down" : "logged out by the server");
    end(EndReason::Lost, true);
  } else if (name == "REA" || name == "CHG" || name == "QRY" || name == "QNG" || name == "GTC" ||
             name == "BLP" || name == "PRP" || name == "LSG" || name == "BPR" || name == "MSG" ||
             name == "NOT" || name == "IPG" || name == "SYN") {
    // These need no action beyond closing a request that may be filed under their number.
    if (auto trId = command.trId()) pendingRequests_.erase(*trId);
  } else {
    log(LogLevel::Debug, "ignored unknown command " + std::string(name));
  }
}

void NotificationSession::onPresence(std::string_view presence, std::string_view handle,
                                     std::string_view encodedName) {
  auto status = statusForPresence(presence);
  if (!status || !isValidHandle(handle)) return log(LogLevel::Debug, "ignored an unreadable presence line");
  // Stored before the lookup below, so the event already carries the new name. An empty name
  // leaves the old one in place.
  if (!encodedName.empty()) rememberName(handle, urlDecode(encodedName));
  auto known = names_.find(handle);
  emit(ContactStatusChanged{std::string(handle), known == names_.end() ? std::string() : known->second,
                            *status});
}

void NotificationSession::rememberName(std::string_view handle, std::string name) {
  auto [entry, inserted] = names_.try_emplace(std::string(handle));
  entry->second = std::move(name);
  // A known handle keeps its place in cachedOrder_, so the cache is ordered by when a handle was
  // first named, not by its last use.
  if (!inserted || onList(handle)) return;
  // Everyone else shares a small cache: a flood of strangers cannot grow it.
  cachedOrder_.push_back(entry->first);
  while (cachedOrder_.size() > kMaxCachedNames) {
    // A handle may have joined a list since it was queued; its name then stays and only its place
    // in the queue goes.
    if (!onList(cachedOrder_.front())) names_.erase(cachedOrder_.front());
    cachedOrder_.pop_front();
  }
}

void NotificationSession::onListMember(std::string_view list, std::string_view handle, bool added) {
  unsigned bit = listBit(list);
  auto entry = lists_.find(handle);
  if (added) {
    if (entry == lists_.end()) {
      // At the limit new handles are left out, while those already stored can still gain bits.
      if (lists_.size() >= kMaxListMembers) return;
      entry = lists_.emplace(std::string(handle), 0u).first;
    }
    entry->second |= bit;
  } else if (entry != lists_.end() && (entry->second &= ~bit) == 0) {
    // Reached when the last bit is cleared: 9 without FL is 8 and stays, 8 without RL is 0 and
    // goes. The handle is read again on the next line, so it must not be a view into this entry.
    lists_.erase(entry);
    if (auto name = names_.find(handle); name != names_.end()) names_.erase(name);  // a stranger again
  }
}

void NotificationSession::onListLine(const Command& command) {
  // Older lines: "LST id list ver a b handle name ..."; newer ones: "LST
  // handle name bits ...". Every line counts toward the sync, readable or not.
  bool old = isListName(command.field(1));
  // isListName has made sure that a bit is set, so countr_zero gives 0 to 3; BL, with bit 4, gives
  // 2.
  if (listSync_ && old) {
    listSync_->onNumberedLine(std::countr_zero(listBit(command.field(1))), command.field(3),
                              command.field(4));
  } else if (listSync_) {
    listSync_->onContactLine();
  }
  std::string_view handle = command.field(old ? 5 : 0);
  // A line rejected here has been counted above, so it cannot hold up the end of the sync.
  if (isValidHandle(handle) && handle.find('@') != std::string_view::npos) {
    if (old) {
      onListMember(command.field(1), handle, true);
    } else if (auto bits = parseUint32(command.field(2))) {
      // A bits value of 11 is 1 + 2 + 8 and puts the handle on FL, AL and RL.
      for (const char* list : {"FL", "AL", "BL", "RL"})
        if (*bits & listBit(list)) onListMember(list, handle, true);
    }
    // Comes after the list update, so that rememberName finds the handle on a list and keeps its
    // name out of the strangers' cache.
    rememberName(handle, urlDecode(command.field(old ? 6 : 1)));
  }
  finishSyncWhenComplete();
}

void NotificationSession::finishSyncWhenComplete() {
  if (!listSync_ || !listSync_->complete()) return;
  // Later list lines then no longer count, and ListsSynced cannot be reported twice.
  listSync_.reset();
  ListsSynced synced;
  // Bits 2 | 4 = 6. A handle with 8 (RL alone) or 9 (with FL) is pending; one with 10 (with AL) is
  // not.
  const unsigned answered = listBit("AL") | listBit("BL");
  for (const auto& [handle, bits] : lists_)
    if ((bits & listBit("RL")) && !(bits & answered)) synced.pending.push_back(handle);
  if (!synced.pending.empty())
    log(LogLevel::Info, "lists synced: " + std::to_string(synced.pending.size()) +
                            " contact(s) added this account and are on neither the allow nor the block list");
  // Queued even with nobody pending, since it also tells the owner that the lists are complete.
  actions_.emplace_back(std::move(synced));
}

void NotificationSession::onListChange(const Command& command, bool added) {
  // Done before the line is checked, so an unreadable reply closes its request as well.
  if (auto trId = command.trId()) pendingRequests_.erase(*trId);
  std::string_view list = command.field(1);
  // The list version is left out by some servers: a handle is never a number.
  std::size_t at = parseUint32(command.field(2)) ? 3 : 2;
  // With a version, as in "ADD 5 FL 12 handle name", the handle is field 3; without it, field 2.
  // The name follows directly in both cases.
  std::string_view handle = command.field(at);
  if (!isListName(list) || !isValidHandle(handle))
    return log(LogLevel::Debug, "ignored an unreadable list change");
  // lists_ changes before any action is queued, so isOn and owedAddBack already agree with the
  // change when the owner hears of it.
  onListMember(list, handle, added);
  if (added && list == "RL") {
    // Only someone adding us names themselves; our own ADD replies echo
    // the name we sent, which is just the handle.
    if (!command.field(at + 1).empty()) rememberName(handle, urlDecode(command.field(at + 1)));
    log(LogLevel::Info, std::string(handle) + " added this account");
    actions_.emplace_back(ReverseListChanged{std::string(handle), true});
  } else if (added) {
    // Ours answered, or one made elsewhere: either way they are on it now.
    if (list == "FL" || list == "AL")
      actions_.emplace_back(ListAddAnswered{std::string(list), std::string(handle), 0});
  } else if (list == "FL") {
    // Only leaving the forward list is reported as a removed contact; a REM for AL or BL just
    // updates lists_.
    emit(ContactRemoved{std::string(handle)});
  } else if (list == "RL") {
    log(LogLevel::Info, std::string(handle) + " removed this account");
    actions_.emplace_back(ReverseListChanged{std::string(handle), false});
  }
}

void NotificationSession::onError(const Command& command) {
  int code = command.errorCode();
  // Identify is shared by both log-ins, so the agreed version has to tell them apart.
  bool twn = phase_ == Phase::Cvr || (phase_ == Phase::Identify && version_ >= 8);
  // A server that takes MSNP8 but not its log-in still takes MD5 at a lower
  // version; a refused account is refused either way.
  if (twn && !md5Only_ && !isFinalRefusal(code)) return fallBackToMd5(code);
  // Before Sync an error ends the whole session; from there on it concerns one request and the
  // session goes on.
  if (phase_ != Phase::Online && phase_ != Phase::Sync) return refuse(code, "log-in refused");
  auto trId = command.trId();
  auto request = trId ? pendingRequests_.find(*trId) : pendingRequests_.end();
  std::string what = request == pendingRequests_.end() ? "a request" : request->second.describe();
  // A refused switchboard is answered with its own action alone, without the general server-error
  // event.
  if (request != pendingRequests_.end() && request->second.command == "SB") {
    actions_.emplace_back(SwitchboardRefused{*trId, code});
  } else {
    log(LogLevel::Warning, "server error " + std::to_string(code) + " for " + what);
    emit(SessionFailed{multichat::kFailureServerError, code});
    if (request != pendingRequests_.end() && request->second.command == "ADD")
      actions_.emplace_back(ListAddAnswered{request->second.list, request->second.handle, code});
  }
  // Erased last, because the branches above still read the entry.
  if (request != pendingRequests_.end()) pendingRequests_.erase(request);
}

// Code 0 stands for the session's own verdict, such as an unreadable transfer address, and is
// final like 911. Other codes end as Lost, which leaves the owner free to try again.
void NotificationSession::refuse(int code, std::string why) {
  bool final = isFinalRefusal(code);
  // An account that has only a Passport password is refused by MD5 alone;
  // the user can only tell from here which setting it needs.
  bool md5WithoutNexus = code == 911 && version_ < 8 && passport_.source == NexusSource::None;
  // A typo in the password is the likelier cause, so it is named first.
  log(LogLevel::Error,
      why + (code ? " by the server with error " + std::to_string(code) : "") +
          (code == 911 ? ", most likely a wrong account or password" : "") +
          (final ? "; not logging in again" : "") +
          (md5WithoutNexus ? std::string("; if the account is a Passport-only (TWN) one, set ") +
                                 kNexusSetting + " to this server's Passport service"
                           : ""));
  emit(SessionFailed{multichat::kFailureLoginRefused, code});
  // Passes false for lost, so that the refusal reported above is not followed by a connection-lost
  // failure.
  end(final ? EndReason::Refused : EndReason::Lost, false);
}

// The first reason given stands: later calls return at once, which keeps Disconnect and the
// offline event to one each.
void NotificationSession::end(EndReason reason, bool lost) {
  if (phase_ == Phase::Ended) return;
  phase_ = Phase::Ended;
  endReason_ = reason;
  // Open requests get no answer of their own here; the offline event is what tells the owner they
  // are over.
  pendingRequests_.clear();
  actions_.emplace_back(Disconnect{});
  if (lost) emit(SessionFailed{multichat::kFailureConnectionLost, 0});
  emit(SessionChanged{multichat::kSessionOffline});
}

// Before Online the value is only stored, and onCommand sends it once the sync reply begins.
void NotificationSession::setPresence(std::string_view presence) {
  presence_ = std::string(presence);
  if (phase_ == Phase::Online) sendPresence();
}

// The name goes into the line as given, so the caller must have encoded it already.
void NotificationSession::addToList(std::string_view list, std::string_view handle,
                                    std::string_view encodedName) {
  if (phase_ != Phase::Online) return;
  std::uint32_t trId = send("ADD", {std::string(list), std::string(handle), std::string(encodedName)});
  track(trId, {"ADD", std::string(list), std::string(handle)});
}

void NotificationSession::removeFromList(std::string_view list, std::string_view handle) {
  if (phase_ != Phase::Online) return;
  std::uint32_t trId = send("REM", {std::string(list), std::string(handle)});
  track(trId, {"REM", std::string(list), std::string(handle)});
}

// The number returned is the one that SwitchboardGranted or SwitchboardRefused will carry.
std::uint32_t NotificationSession::requestSwitchboard() {
  if (phase_ != Phase::Online) return 0;
  std::uint32_t trId = send("XFR", {"SB"});
  track(trId, {"SB", {}, {}});
  return trId;
}

bool NotificationSession::isOn(std::string_view list, std::string_view handle) const {
  auto entry = lists_.find(handle);
  // An unknown list name has bit 0 and so gives false.
  return entry != lists_.end() && (entry->second & listBit(list)) != 0;
}

void NotificationSession::track(std::uint32_t trId, PendingRequest request) {
  // Drops the lowest number, which is the oldest request until the numbers wrap. A late reply to
  // it no longer finds a request.
  if (pendingRequests_.size() >= kMaxPendingRequests) pendingRequests_.erase(pendingRequests_.begin());
  pendingRequests_[trId] = std::move(request);
}

bool NotificationSession::owedAddBack(std::string_view handle) const {
  auto entry = lists_.find(handle);
  if (entry == lists_.end()) return false;
  // The two bits make 3 and both are needed: 9 (FL and RL) is still owed, 11 is not, and 12 is
  // blocked. This is stricter than the sync's pending list, where being on AL alone counts as an
  // answer.
  const unsigned bits = entry->second, answered = listBit("FL") | listBit("AL");
  return (bits & listBit("RL")) && !(bits & listBit("BL")) && (bits & answered) != answered;
}

void NotificationSession::keepalive() {
  // PNG takes no transaction number, so no reply is tracked.
  if (phase_ == Phase::Online) actions_.emplace_back(SendToServer{formatLine("PNG", {})});
}

void NotificationSession::logout() {
  if (phase_ == Phase::Ended) return;
  // Queued before end() adds Disconnect, so that OUT goes out first. In Connecting there is no
  // log-in connection yet to send it on.
  if (phase_ != Phase::Connecting) actions_.emplace_back(SendToServer{formatLine("OUT", {})});
  log(LogLevel::Info, "logging out");
  end(EndReason::LoggedOut, false);
}

}  // namespace msnp

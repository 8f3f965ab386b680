/*
 * Runs log-in, retries, keepalive and contact presence on top of one notification session. Calls
 * that touch a session first settle() what a switchboard's last commands caused, then drive ns_
 * and pass its output through absorbNotification(), which turns it into entries in actions_ for
 * the owner to collect with takeActions(). Deadlines are compared with now_, which is moved by the
 * owner and not read from a clock. An nsId_ of 0 means the session has no connection, and wanted_
 * decides whether an ended session is followed by another.
 */
#include "Messenger.h"

#include <utility>

#include "MessagerInterface.h"
#include "Presence.h"
#include "UrlCodec.h"

namespace msnp {
namespace {

std::string secondsText(Duration wait) {
  // Cut to tenths, not rounded: 1,290 ms gives 12 tenths, shown as "1.2 s".
  auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() / 100;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10) + " s";
}

// FNV-1a: the same on every platform, unlike std::hash, and enough to tell
// one name from the next of the same contact.
std::uint64_t fingerprintOf(std::string_view text) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (unsigned char c : text) hash = (hash ^ c) * 0x100000001B3ull;
  return hash;
}

}  // namespace

std::vector<Action> Messenger::takeActions() {
  settle();
  return std::exchange(actions_, {});
}
void Messenger::takeActions(std::vector<Action>& into) {
  settle();
  // Emptied before the swap, or the caller's old actions would become pending here and be handed
  // out a second time.
  into.clear();
  into.swap(actions_);
}

// login() gives this to the session it creates, so a change counts from the next log-in; a refused
// handle leaves the earlier account in place.
bool Messenger::setAccount(std::string account) {
  if (!isValidHandle(account)) return false;
  account_ = std::move(account);
  return true;
}

bool Messenger::setPassword(std::string password) {
  if (password.empty()) return false;
  password_ = std::move(password);
  return true;
}

bool Messenger::setStatus(std::int32_t status, const Endpoint& server) {
  settle();
  if (status == multichat::kStatusOffline) {
    logout();
    return true;
  }
  auto presence = presenceForStatus(status);
  if (!presence) return false;
  if (ns_ && !ns_->ended()) {
    presence_ = *presence;
    ns_->setPresence(*presence);  // kept for going online when still logging in
    absorbNotification();
  } else if (wanted_) {
    presence_ = *presence;  // waiting to log in again: the next attempt goes online as this
  } else if (status == multichat::kStatusOnline) {
    // Reached only with no live session and no retry pending. The retries that follow reuse this
    // server_, since setStatus() leaves it alone while a session is live or wanted.
    server_ = server;
    backoff_.reset();
    if (passport_.source == NexusSource::None)
      log(LogLevel::Info, "Passport is off for " + toString(server) + ": logging in with MD5; set " +
                              kNexusSetting + " to its Passport service to turn it on");
    login();
  } else {
    log(LogLevel::Warning, "not logged in: status " + std::to_string(status) + " ignored");
  }
  return true;
}

void Messenger::login() {
  retryAt_.reset();
  if (account_.empty() || password_.empty()) {
    // Without credentials every retry would fail alike, so the wish to be online is dropped along
    // with the attempt.
    wanted_ = false;
    log(LogLevel::Error, "cannot log in: set the account and the password first");
    actions_.emplace_back(Event{SessionFailed{multichat::kFailureLoginRefused, 0}});
    return;
  }
  wanted_ = true;
  ns_.emplace(account_, password_, presence_, server_, passport_);
  // A response to the previous attempt's HTTPS request no longer matches and is ignored.
  passportRequest_ = 0;
  nsId_ = newId();
  // absorbNotification() sets a deadline only when the step changes. Without this reset, an
  // attempt beginning at the step where the last one ended would run with no deadline.
  loginStep_ = -1;
  log(LogLevel::Info, "connecting to " + toString(server_));
  actions_.emplace_back(Event{SessionChanged{multichat::kSessionConnecting}});
  actions_.emplace_back(OpenConnection{nsId_, server_});
  absorbNotification();  // starts the first step's deadline
}

void Messenger::logout() {
  // Cleared before the session is told to end, so that onSessionEnded() takes its final path and
  // schedules no retry.
  bool wasWanted = std::exchange(wanted_, false);
  retryAt_.reset();
  if (ns_ && !ns_->ended()) {
    leaveAllSwitchboards();
    ns_->logout();
    absorbNotification();
  } else if (wasWanted) {
    log(LogLevel::Info, "logged out: no more log-in attempts");
    // The session had already ended and will report nothing more, so the clean-up is called
    // directly; with wanted_ now false it is final even if the link was lost.
    onSessionEnded("logged out");
  }
}

bool Messenger::sendMessage(std::string_view to, std::string_view text) {
  if (!isValidHandle(to)) return false;
  settle();
  if (!wanted_) {
    log(LogLevel::Warning, "not logged in: reply to " + std::string(to) + " dropped");
    return true;
  }
  // The text is queued only when it could not go straight to a switchboard; pump() then tries to
  // move the queue on.
  if (sendDirectly(to, text)) return true;
  queuePieces(to, text);
  pump();
  return true;
}

bool Messenger::addUser(std::string_view handle) {
  if (!isValidHandle(handle)) return false;
  settle();
  // The later request wins: a removal still owed must not undo this add.
  if (auto found = removalsAwaited_.find(handle); found != removalsAwaited_.end())
    removalsAwaited_.erase(found);
  if (auto found = removalsOwed_.find(handle); found != removalsOwed_.end()) removalsOwed_.erase(found);
  // The removals above are cancelled even when the add has to wait, so the next sync cannot carry
  // one out before the deferred add runs.
  if (!online()) return defer(RequestKind::Add, handle);
  // The contact's own name is unknown here: its handle stands in for it.
  ns_->addToList("FL", handle, urlEncode(handle));
  ns_->addToList("AL", handle, urlEncode(handle));
  awaitAdds(handle);
  absorbNotification();
  return true;
}

bool Messenger::removeUser(std::string_view handle) {
  if (!isValidHandle(handle)) return false;
  settle();
  stopAwaitingAdds(handle);  // off our list as asked: no longer owed an add back
  if (!online()) return defer(RequestKind::Remove, handle);
  removeFromForwardList(handle);
  absorbNotification();
  return true;
}

void Messenger::removeFromForwardList(std::string_view handle) {
  ns_->removeFromList("FL", handle);
  // Past the cap the removal is still sent, but it is not tracked and so not repeated if the
  // session ends before the answer.
  if (removalsAwaited_.size() < kMaxDeferred) removalsAwaited_.emplace(handle);
  // The allow list is what keeps a removal across runs: someone who has us
  // on their list and is on neither ours (their add-back's adds never
  // arrived) would be told, and added, again at the next run's sync.
  if (ns_->isOn("RL", handle) && !ns_->isOn("AL", handle) && !ns_->isOn("BL", handle))
    ns_->addToList("AL", handle, urlEncode(handle));
}

void Messenger::carryOutOwedRemovals() {
  if (removalsOwed_.empty()) return;
  // The debt is emptied first; each removal sent is tracked in removalsAwaited_, from which
  // another loss makes it owed again. A contact no longer on the forward list needs nothing.
  for (const std::string& handle : std::exchange(removalsOwed_, {})) {
    if (ns_->isOn("FL", handle)) removeFromForwardList(handle);
  }
  absorbNotification();  // as addUser() does from runDeferred()
}

void Messenger::keepalive() {
  settle();
  if (!online()) return;
  ns_->keepalive();
  // The deadline belongs to the oldest unanswered PNG, so further ones must not push it back: with
  // PNGs at 0 s and 20 s it stays at 30 s.
  if (!pingAnswerDue_) pingAnswerDue_ = now_ + kPingAnswerTimeout;
  absorbNotification();
}

bool Messenger::defer(RequestKind kind, std::string_view handle) {
  if (!wanted_) {
    log(LogLevel::Warning, "not logged in: request for " + std::string(handle) + " dropped");
    return true;
  }
  if (deferred_.size() >= kMaxDeferred) {
    log(LogLevel::Warning,
        "too many requests while not online: request for " + std::string(handle) + " dropped");
    return true;
  }
  deferred_.push_back({kind, std::string(handle)});
  return true;
}

void Messenger::runDeferred() {
  // Works on a detached list: if the session ends on the way, addUser() and removeUser() may
  // append to deferred_ again, which would invalidate a loop over it.
  for (const Deferred& request : std::exchange(deferred_, {})) {
    if (request.kind == RequestKind::Add) {
      addUser(request.handle);
    } else {
      removeUser(request.handle);
    }
  }
}

void Messenger::onConnected(ConnectionId id) {
  settle();
  if (id == nsId_ && ns_) {
    ns_->onConnected();
    absorbNotification();
  } else if (auto found = findSwitchboard(id); found != switchboards_.end()) {
    found->second.session.advance(now_);
    found->second.session.onConnected();
    absorbSwitchboard(found);
  }
  pump();
}

void Messenger::onCommand(ConnectionId id, const Command& command) {
  // Commands in a row from one switchboard share a single absorption; a command from any other
  // connection first takes in what that switchboard caused, keeping effects in order.
  if (id != unabsorbed_) settle();
  if (id == nsId_ && ns_) {
    pingAnswerDue_.reset();  // any line shows the link alive
    ns_->onCommand(command);
    absorbNotification();
  } else if (auto found = findSwitchboard(id); found != switchboards_.end()) {
    found->second.times.active = now_;
    found->second.session.advance(now_);
    found->second.session.onCommand(command);
    unabsorbed_ = id;  // taken in by settle(), once for the commands of a read
    return;
  }
  pump();
}

// A read brings several commands from one switchboard: what they cause is
// taken from it once, after the last of them, at the next call of any kind
// (takeActions() among them). Until then the switchboard's session holds
// it, and nothing else has changed.
void Messenger::settle() {
  if (unabsorbed_ == 0) return;
  // The mark is cleared before absorbing, so a nested settle() returns at once.
  absorbSwitchboard(std::exchange(unabsorbed_, 0));
  pump();
}

void Messenger::onDisconnected(ConnectionId id) {
  settle();
  if (id == nsId_ && ns_) {
    // The connection is already gone: with the id at 0, absorbNotification() queues no bytes and
    // no close for it.
    nsId_ = 0;
    ns_->onDisconnected();
    absorbNotification();
  } else if (auto found = findSwitchboard(id); found != switchboards_.end()) {
    found->second.session.onDisconnected();
    absorbSwitchboard(found);
  }
  pump();
}

void Messenger::onHttpsResponse(RequestId id, const HttpsResponse& response) {
  settle();
  // Id 0 is refused explicitly because passportRequest_ is 0 when nothing is awaited and would
  // otherwise match.
  if (id == 0 || id != passportRequest_ || !ns_) return;
  passportRequest_ = 0;
  ns_->onPassportResponse(response);
  absorbNotification();
  pump();
}

void Messenger::advance(TimePoint now) {
  settle();
  if (now > now_) now_ = now;
  if (due(retryAt_)) {
    log(LogLevel::Info, "logging in again (attempt " + std::to_string(backoff_.attempts() + 1) + ")");
    login();
  }
  if (due(loginDeadline_) && loggingIn()) {
    ns_->abandon("no answer from the server within " + std::to_string(kLoginStepTimeout.count()) +
                 " s during log-in");
    absorbNotification();
  }
  if (due(pingAnswerDue_) && online()) {
    ns_->abandon("no answer to PNG within " + std::to_string(kPingAnswerTimeout.count()) +
                 " s: the link is dead");
    absorbNotification();
  }
  if (due(nextPing_) && online()) {
    // Counted from now_, not from the missed time, so a late wake-up sends one PNG and not a
    // series to catch up.
    nextPing_ = now_ + kPingInterval;
    keepalive();
  }
  if (due(resyncUntil_)) endResync();
  if (noticesWaiting()) raiseNotices();
  if (due(switchboardsDue_)) sweepSwitchboards();
  checkDeliveryDeadlines();
  pump();
}

// The conditions mirror those in advance(). A deadline reported here that advance() would not act
// on stays in the past and wakes the owner again and again.
std::optional<TimePoint> Messenger::wakeAt() const {
  std::optional<TimePoint> wake;
  auto consider = [&](const std::optional<TimePoint>& at) {
    if (at && (!wake || *at < *wake)) wake = at;
  };
  consider(retryAt_);
  if (loggingIn()) consider(loginDeadline_);
  if (online()) {
    consider(nextPing_);
    consider(pingAnswerDue_);
    if (noticesWaiting()) consider(noticePacer_.readyAt());
  }
  consider(resyncUntil_);
  addDeliveryWakes(wake);
  return wake;
}

void Messenger::absorbNotification() {
  if (!ns_) return;
  // Handlers below, such as runDeferred() and carryOutOwedRemovals(), call this method again, so
  // the actions they cause are taken in before the rest of this batch.
  for (NsAction& action : ns_->takeActions()) {
    if (auto* send = std::get_if<SendToServer>(&action)) {
      if (nsId_ != 0) actions_.emplace_back(SendBytes{nsId_, std::move(send->bytes)});
    } else if (std::holds_alternative<Disconnect>(action)) {
      if (nsId_ != 0) actions_.emplace_back(CloseConnection{nsId_});
      nsId_ = 0;
    } else if (auto* reconnect = std::get_if<ReconnectTo>(&action)) {
      if (nsId_ != 0) actions_.emplace_back(CloseConnection{nsId_});
      // A fresh id makes late events from the connection just closed match nothing.
      nsId_ = newId();
      log(LogLevel::Info, "connecting to " + toString(reconnect->endpoint));
      actions_.emplace_back(OpenConnection{nsId_, reconnect->endpoint});
    } else if (auto* event = std::get_if<Event>(&action)) {
      auto* session = std::get_if<SessionChanged>(event);
      if (session && session->event == multichat::kSessionOffline) {
        leaveAllSwitchboards();
        // Queued before onSessionEnded(), so the listener hears Offline ahead of the retry or
        // clean-up messages.
        actions_.emplace_back(std::move(*event));
        onSessionEnded();
      } else if (session && session->event == multichat::kSessionOnline) {
        onlineSince_ = now_;
        nextPing_ = now_ + kPingInterval;
        pingAnswerDue_.reset();
        // The first time online in a run has no earlier presence to confirm, so it opens no resync
        // window.
        if (std::exchange(everOnline_, true)) {
          // Back after a loss: whoever is online again says so now.
          resyncUntil_ = now_ + kResyncWindow;
          for (const auto& [handle, shown] : shown_)
            if (shown.status != multichat::kStatusOffline) unconfirmed_.insert(handle);
        }
        actions_.emplace_back(std::move(*event));
        // After the Online event, so the listener sees it before anything the waiting requests
        // cause.
        runDeferred();
      } else if (auto* status = std::get_if<ContactStatusChanged>(event)) {
        show(std::move(*status));
      } else {
        if (auto* removed = std::get_if<ContactRemoved>(event)) {
          // With the shown entry gone, a later status is raised even if it equals the last one;
          // the awaited removal counts as done.
          shown_.erase(removed->handle);
          removalsAwaited_.erase(removed->handle);
        }
        actions_.emplace_back(std::move(*event));
      }
    } else if (auto* diagnostic = std::get_if<Diagnostic>(&action)) {
      actions_.emplace_back(std::move(*diagnostic));
    } else if (auto* granted = std::get_if<SwitchboardGranted>(&action)) {
      onSwitchboardGranted(*granted);
    } else if (auto* refused = std::get_if<SwitchboardRefused>(&action)) {
      onSwitchboardRefused(*refused);
    } else if (auto* invitation = std::get_if<SwitchboardInvitation>(&action)) {
      onInvitation(*invitation);
    } else if (auto* change = std::get_if<ReverseListChanged>(&action)) {
      if (change->added) {
        queueNotice(change->handle, NoticeSource::Live);
        raiseNotices();
      } else {
        forgetNotice(change->handle);
      }
    } else if (auto* synced = std::get_if<ListsSynced>(&action)) {
      onListsSynced(std::move(synced->pending));
      // Needs the lists to be in, since it asks the session who is still on the forward list.
      carryOutOwedRemovals();
    } else if (auto* answer = std::get_if<ListAddAnswered>(&action)) {
      onAddAnswered(*answer);
    } else if (auto* passport = std::get_if<PassportRequest>(&action)) {
      passportRequest_ = nextRequestId_++;
      // Skips 0 when the counter wraps after 4294967295, because 0 stands for no request.
      if (nextRequestId_ == 0) nextRequestId_ = 1;
      actions_.emplace_back(HttpsGet{passportRequest_, std::move(passport->request)});
    }
  }
  // Each log-in step has its own deadline.
  if (loggingIn()) {
    // Only a change of step moves the deadline; lines that arrive within a step do not extend it.
    if (ns_->loginStep() != loginStep_) {
      loginStep_ = ns_->loginStep();
      loginDeadline_ = now_ + kLoginStepTimeout;
    }
  } else {
    loginDeadline_.reset();
  }
}

// Has two outcomes. A lost session that is still wanted schedules a retry and returns early,
// keeping shown contacts, told notices and deferred requests for the next one; any other end
// clears that state and gives up the waiting pieces.
void Messenger::onSessionEnded(const char* why) {
  using Reason = NotificationSession::EndReason;
  Reason reason = ns_ ? ns_->endReason() : Reason::LoggedOut;
  if (why == nullptr) why = reason == Reason::LoggedOut ? "logged out" : "log-in ended for good";
  requestedSwitchboards_.clear();
  dropQueuedNotices();
  // A removal unanswered when the link went may never have arrived.
  removalsOwed_.merge(removalsAwaited_);
  // merge() leaves behind handles that were already owed, hence the clear().
  removalsAwaited_.clear();
  keepAddsOwed();
  nextPing_.reset();
  pingAnswerDue_.reset();
  if (wanted_ && reason == Reason::Lost) {
    // Must come before next(): after 120 s or more online the wait starts small again, while a
    // shorter session, or one never online, lets it go on growing.
    if (onlineSince_ && now_ - *onlineSince_ >= kStableOnline) backoff_.reset();
    onlineSince_.reset();
    resyncUntil_.reset();  // the next session's own window starts when it is online
    Duration wait = backoff_.next();
    retryAt_ = now_ + wait;
    log(LogLevel::Warning, "logging in again in " + secondsText(wait));
    return;
  }
  wanted_ = false;
  onlineSince_.reset();
  everOnline_ = false;
  resyncUntil_.reset();
  unconfirmed_.clear();
  shown_.clear();
  noticed_.clear();
  addsOwed_.clear();
  if (!deferred_.empty())
    log(LogLevel::Warning, "logged out: " + std::to_string(deferred_.size()) + " list request(s) dropped");
  deferred_.clear();
  giveUpAll(why);
}

void Messenger::show(ContactStatusChanged status) {
  unconfirmed_.erase(status.handle);
  const bool member = ns_ && ns_->onList(status.handle);
  const std::uint64_t fingerprint = fingerprintOf(status.name);
  auto found = shown_.find(status.handle);
  if (found != shown_.end()) {
    Shown& shown = found->second;
    // Unchanged status and name are not raised again, which keeps a new log-in from repeating what
    // the listener already knows.
    if (shown.status == status.status && shown.nameFingerprint == fingerprint) {
      if (member && shown.name.empty()) shown.name = status.name;  // shown before they were on a list
      return;
    }
    shown = {member ? status.name : std::string(), fingerprint, status.status};
  } else if (shown_.size() < kMaxShown) {
    shown_.emplace(status.handle, Shown{member ? status.name : std::string(), fingerprint, status.status});
  }
  actions_.emplace_back(Event{std::move(status)});
}

std::size_t Messenger::namesKept() const {
  std::size_t kept = ns_ ? ns_->namesKept() : 0;
  for (const auto& entry : shown_) kept += entry.second.name.empty() ? 0 : 1;
  return kept;
}

void Messenger::endResync() {
  resyncUntil_.reset();
  // Detached first because show() erases from unconfirmed_, which would invalidate the iterator of
  // a loop over the set itself.
  for (const std::string& handle : std::exchange(unconfirmed_, {})) {
    auto found = shown_.find(handle);
    if (found == shown_.end()) continue;
    // Only names of list members are kept, so someone whose name was not kept goes offline with an
    // empty one.
    show(ContactStatusChanged{handle, found->second.name, multichat::kStatusOffline});
  }
}

}  // namespace msnp

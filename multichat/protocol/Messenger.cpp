#include "Messenger.h"

#include <utility>

#include "MessagerInterface.h"
#include "Presence.h"
#include "UrlCodec.h"

namespace msnp {

std::vector<Action> Messenger::takeActions() { return std::exchange(actions_, {}); }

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
  if (status == multichat::kStatusOffline) {
    logout();
    return true;
  }
  auto presence = presenceForStatus(status);
  if (!presence) return false;
  if (ns_ && !ns_->ended()) {
    ns_->setPresence(*presence);  // kept for going online when still logging in
    absorbNotification();
  } else if (status == multichat::kStatusOnline) {
    login(server);
  } else {
    log(LogLevel::Warning, "not logged in: status " + std::to_string(status) + " ignored");
  }
  return true;
}

void Messenger::login(const Endpoint& server) {
  if (account_.empty() || password_.empty()) {
    log(LogLevel::Error, "cannot log in: set the account and the password first");
    actions_.emplace_back(Event{SessionFailed{multichat::kFailureLoginRefused, 0}});
    return;
  }
  ns_.emplace(account_, password_, "NLN");
  nsId_ = newId();
  log(LogLevel::Info, "connecting to " + toString(server));
  actions_.emplace_back(Event{SessionChanged{multichat::kSessionConnecting}});
  actions_.emplace_back(OpenConnection{nsId_, server});
}

void Messenger::logout() {
  if (!ns_ || ns_->ended()) return;
  leaveAllSwitchboards();
  ns_->logout();
  absorbNotification();
}

bool Messenger::sendMessage(std::string_view to, std::string_view text) {
  if (!isValidHandle(to)) return false;
  if (!online()) return defer(RequestKind::Message, to, text);
  route(to, text);
  return true;
}

bool Messenger::addUser(std::string_view handle) {
  if (!isValidHandle(handle)) return false;
  if (!online()) return defer(RequestKind::Add, handle, {});
  // The contact's own name is unknown here: its handle stands in for it.
  ns_->addToList("FL", handle, urlEncode(handle));
  ns_->addToList("AL", handle, urlEncode(handle));
  absorbNotification();
  return true;
}

bool Messenger::removeUser(std::string_view handle) {
  if (!isValidHandle(handle)) return false;
  if (!online()) return defer(RequestKind::Remove, handle, {});
  ns_->removeFromList("FL", handle);
  absorbNotification();
  return true;
}

void Messenger::keepalive() {
  if (!online()) return;
  ns_->keepalive();
  absorbNotification();
}

bool Messenger::defer(RequestKind kind, std::string_view handle, std::string_view text) {
  if (!loggingIn()) {
    log(LogLevel::Warning, "not logged in: request for " + std::string(handle) + " dropped");
    return true;
  }
  if (deferred_.size() >= kMaxDeferred) {
    log(LogLevel::Warning,
        "too many requests during log-in: request for " + std::string(handle) + " dropped");
    return true;
  }
  deferred_.push_back({kind, std::string(handle), std::string(text)});
  return true;
}

void Messenger::runDeferred() {
  for (const Deferred& request : std::exchange(deferred_, {})) {
    switch (request.kind) {
      case RequestKind::Message:
        sendMessage(request.handle, request.text);
        break;
      case RequestKind::Add:
        addUser(request.handle);
        break;
      case RequestKind::Remove:
        removeUser(request.handle);
        break;
    }
  }
}

void Messenger::route(std::string_view to, std::string_view text) {
  auto reaches = [&](ConnectionId id) {
    auto found = switchboards_.find(id);
    return found != switchboards_.end() && !found->second.ended() &&
           (found->second.hasParticipant(to) || found->second.awaits(to));
  };
  // The switchboard the recipient last wrote from, else any they are in.
  ConnectionId target = 0;
  if (auto last = lastSwitchboard_.find(to); last != lastSwitchboard_.end() && reaches(last->second)) {
    target = last->second;
  } else {
    for (const auto& [id, session] : switchboards_) {
      if (reaches(id)) {
        target = id;
        break;
      }
    }
  }
  if (target != 0) {
    lastSwitchboard_[std::string(to)] = target;
    switchboards_.at(target).send(text);
    return absorbSwitchboard(target);
  }
  auto waiting = waitingTexts_.find(to);
  if (waiting == waitingTexts_.end()) {
    std::uint32_t trId = ns_->requestSwitchboard();
    absorbNotification();
    if (trId == 0) return;
    requestedSwitchboards_[trId] = std::string(to);
    waiting = waitingTexts_.emplace(std::string(to), std::vector<std::string>{}).first;
  }
  if (waiting->second.size() >= kMaxWaitingTexts)
    return log(LogLevel::Warning, "too many texts waiting: dropped one");
  waiting->second.emplace_back(text);
}

void Messenger::onConnected(ConnectionId id) {
  if (id == nsId_ && ns_) {
    ns_->onConnected();
    return absorbNotification();
  }
  if (auto found = switchboards_.find(id); found != switchboards_.end()) {
    found->second.onConnected();
    absorbSwitchboard(id);
  }
}

void Messenger::onCommand(ConnectionId id, const Command& command) {
  if (id == nsId_ && ns_) {
    ns_->onCommand(command);
    return absorbNotification();
  }
  if (auto found = switchboards_.find(id); found != switchboards_.end()) {
    found->second.onCommand(command);
    absorbSwitchboard(id);
  }
}

void Messenger::onDisconnected(ConnectionId id) {
  if (id == nsId_ && ns_) {
    nsId_ = 0;
    ns_->onDisconnected();
    return absorbNotification();
  }
  if (auto found = switchboards_.find(id); found != switchboards_.end()) {
    found->second.onDisconnected();
    absorbSwitchboard(id);
  }
}

void Messenger::absorbNotification() {
  if (!ns_) return;
  for (NsAction& action : ns_->takeActions()) {
    if (auto* send = std::get_if<SendToServer>(&action)) {
      if (nsId_ != 0) actions_.emplace_back(SendBytes{nsId_, std::move(send->bytes)});
    } else if (std::holds_alternative<Disconnect>(action)) {
      if (nsId_ != 0) actions_.emplace_back(CloseConnection{nsId_});
      nsId_ = 0;
    } else if (auto* reconnect = std::get_if<ReconnectTo>(&action)) {
      if (nsId_ != 0) actions_.emplace_back(CloseConnection{nsId_});
      nsId_ = newId();
      log(LogLevel::Info, "connecting to " + toString(reconnect->endpoint));
      actions_.emplace_back(OpenConnection{nsId_, reconnect->endpoint});
    } else if (auto* event = std::get_if<Event>(&action)) {
      auto* session = std::get_if<SessionChanged>(event);
      bool nowOnline = session && session->event == multichat::kSessionOnline;
      bool nowOffline = session && session->event == multichat::kSessionOffline;
      if (nowOffline) {
        leaveAllSwitchboards();
        deferred_.clear();
        requestedSwitchboards_.clear();
        waitingTexts_.clear();
      }
      actions_.emplace_back(std::move(*event));
      if (nowOnline) runDeferred();
    } else if (auto* diagnostic = std::get_if<Diagnostic>(&action)) {
      actions_.emplace_back(std::move(*diagnostic));
    } else if (auto* granted = std::get_if<SwitchboardGranted>(&action)) {
      onSwitchboardGranted(*granted);
    } else if (auto* refused = std::get_if<SwitchboardRefused>(&action)) {
      onSwitchboardRefused(*refused);
    } else if (auto* invitation = std::get_if<SwitchboardInvitation>(&action)) {
      onInvitation(*invitation);
    }
  }
}

void Messenger::absorbSwitchboard(ConnectionId id) {
  auto found = switchboards_.find(id);
  if (found == switchboards_.end()) return;
  for (SbAction& action : found->second.takeActions()) {
    if (auto* send = std::get_if<SendToServer>(&action)) {
      actions_.emplace_back(SendBytes{id, std::move(send->bytes)});
    } else if (std::holds_alternative<Disconnect>(action)) {
      actions_.emplace_back(CloseConnection{id});
    } else if (auto* event = std::get_if<Event>(&action)) {
      if (auto* message = std::get_if<MessageReceived>(event)) lastSwitchboard_[message->handle] = id;
      actions_.emplace_back(std::move(*event));
    } else if (auto* diagnostic = std::get_if<Diagnostic>(&action)) {
      actions_.emplace_back(std::move(*diagnostic));
    }
  }
  if (found->second.ended()) {
    switchboards_.erase(found);
    std::erase_if(lastSwitchboard_, [id](const auto& entry) { return entry.second == id; });
  }
}

void Messenger::leaveAllSwitchboards() {
  std::vector<ConnectionId> ids;
  for (const auto& entry : switchboards_) ids.push_back(entry.first);
  for (ConnectionId id : ids) {
    switchboards_.at(id).leave();
    absorbSwitchboard(id);
  }
}

void Messenger::onSwitchboardGranted(const SwitchboardGranted& granted) {
  auto request = requestedSwitchboards_.find(granted.trId);
  if (request == requestedSwitchboards_.end()) return;
  std::string callee = std::move(request->second);
  requestedSwitchboards_.erase(request);
  ConnectionId id = newId();
  auto& session =
      switchboards_.emplace(id, SwitchboardSession::calling(account_, granted.cookie, callee)).first->second;
  lastSwitchboard_[callee] = id;
  if (auto waiting = waitingTexts_.find(callee); waiting != waitingTexts_.end()) {
    for (const std::string& text : waiting->second) session.send(text);  // queued until JOI
    waitingTexts_.erase(waiting);
  }
  actions_.emplace_back(OpenConnection{id, granted.endpoint});
  absorbSwitchboard(id);
}

void Messenger::onSwitchboardRefused(const SwitchboardRefused& refused) {
  auto request = requestedSwitchboards_.find(refused.trId);
  if (request == requestedSwitchboards_.end()) return;
  log(LogLevel::Warning, "no switchboard for " + request->second + ": error " + std::to_string(refused.code));
  if (refused.code != 0)
    actions_.emplace_back(Event{SessionFailed{multichat::kFailureServerError, refused.code}});
  waitingTexts_.erase(request->second);
  requestedSwitchboards_.erase(request);
}

void Messenger::onInvitation(const SwitchboardInvitation& invitation) {
  if (switchboards_.size() >= kMaxSwitchboards) {
    log(LogLevel::Warning, "declined a switchboard invitation by " + invitation.caller + ": already in " +
                               std::to_string(switchboards_.size()));
    return;
  }
  ConnectionId id = newId();
  switchboards_.emplace(id, SwitchboardSession::answering(account_, invitation.sessionId, invitation.cookie));
  log(LogLevel::Info, "invited to a switchboard by " + invitation.caller);
  actions_.emplace_back(OpenConnection{id, invitation.endpoint});
}

}  // namespace msnp

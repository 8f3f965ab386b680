// The Messenger's switchboards and the reply pieces on their way: which
// switchboard a reply takes, when one is asked for, and what happens to a
// piece its switchboard could not deliver.
#include <algorithm>
#include <utility>

#include "MessagerInterface.h"
#include "Messenger.h"
#include "Mime.h"

namespace msnp {
namespace {

// Most replies are one short line, which the line-end conversion and the
// cutting into pieces would only copy: it is the one piece, as it is.
bool isOnePiece(std::string_view text) {
  // Two finds, not find_first_of("\r\n"), which looks each byte up in the set.
  return text.size() <= maxTextBodyBytes() && text.find('\n') == std::string_view::npos &&
         text.find('\r') == std::string_view::npos;
}

}  // namespace

std::size_t Messenger::piecesHeld() const { return outbox_.size() + heldOnSwitchboards_; }

void Messenger::queuePieces(std::string_view to, std::string_view text) {
  auto queue = [&](std::string body) {
    OutgoingPiece piece{std::string(to), std::move(body), nextSeq_++, now_, 0};
    if (piecesHeld() >= kMaxPieces) return giveUp(piece, "too many replies waiting");
    outbox_.push_back(std::move(piece));
  };
  if (isOnePiece(text)) {
    if (!text.empty()) queue(std::string(text));
    return;
  }
  for (std::string& body : splitUtf8(toCrlf(text), maxTextBodyBytes())) queue(std::move(body));
}

// The usual reply: one short line, nothing else waiting, and a switchboard
// that reaches the recipient and has room. It goes there as pump() would
// take it, without waiting in the outbox first; false leaves it to the
// outbox and pump().
bool Messenger::sendDirectly(std::string_view to, std::string_view text) {
  if (!online() || !outbox_.empty() || text.empty() || !isOnePiece(text) || piecesHeld() >= kMaxPieces)
    return false;
  bool remembered = false;
  auto target = switchboardFor(to, remembered);
  if (target == switchboards_.end() ||
      target->second.session.heldPieces() >= SwitchboardSession::kMaxHeldPieces)
    return false;
  handOver(target, remembered, OutgoingPiece{std::string(to), std::string(text), nextSeq_++, now_, 0});
  absorbSwitchboard(target);
  return true;
}

void Messenger::handOver(Switchboards::iterator target, bool remembered, OutgoingPiece&& piece) {
  if (!remembered) rememberSwitchboard(piece.to, target->first);
  target->second.times.active = now_;
  target->second.session.advance(now_);
  target->second.session.send(std::move(piece));
}

void Messenger::giveUp(const OutgoingPiece& piece, const std::string& why) {
  log(LogLevel::Warning, "reply to " + piece.to + " not delivered (" + why +
                             "): " + std::to_string(piece.body.size()) + " bytes");
}

void Messenger::giveUpAll(const std::string& why) {
  for (const OutgoingPiece& piece : std::exchange(outbox_, {})) giveUp(piece, why);
}

// A read's commands come from one connection, and a reply to a message goes
// back on its switchboard: the one found last is nearly always the one
// wanted again. Its iterator stays good until it is erased (below).
Messenger::Switchboards::iterator Messenger::findSwitchboard(ConnectionId id) {
  if (id != 0 && id == lastFound_) return lastFoundAt_;
  auto found = switchboards_.find(id);
  if (found != switchboards_.end()) {
    lastFound_ = id;
    lastFoundAt_ = found;
  }
  return found;
}

Messenger::LastSwitchboards::value_type* Messenger::lastSwitchboardOf(std::string_view handle) {
  if (lastEntry_ != nullptr && lastEntry_->first == handle) return lastEntry_;
  auto found = lastSwitchboard_.find(handle);
  if (found == lastSwitchboard_.end()) return nullptr;
  return lastEntry_ = &*found;
}

void Messenger::rememberSwitchboard(std::string_view handle, ConnectionId id) {
  LastSwitchboards::value_type* entry = lastSwitchboardOf(handle);
  if (entry == nullptr) entry = lastEntry_ = &*lastSwitchboard_.emplace(std::string(handle), id).first;
  entry->second = id;
}

Messenger::Switchboards::iterator Messenger::switchboardFor(std::string_view to, bool& remembered) {
  auto reaches = [&](const SwitchboardSession& session) {
    return !session.ended() && (session.hasParticipant(to) || session.awaits(to));
  };
  // The switchboard the recipient last wrote from, else any they are in.
  remembered = false;
  if (const auto* last = lastSwitchboardOf(to)) {
    auto found = findSwitchboard(last->second);
    if (found != switchboards_.end() && reaches(found->second.session)) {
      remembered = true;
      return found;
    }
  }
  for (auto it = switchboards_.begin(); it != switchboards_.end(); ++it)
    if (reaches(it->second.session)) return it;
  return switchboards_.end();
}

// Hands waiting pieces to switchboards, in order for each recipient, and
// asks for a switchboard for a recipient who has none.
void Messenger::pump() {
  if (!online() || outbox_.empty()) return;
  std::set<std::string, std::less<>> held;  // recipients whose earlier piece has to wait
  // Taken, not borrowed, so that a nested call could not clear it under us.
  std::vector<ConnectionId> touched = std::move(pumped_);
  touched.clear();
  for (auto it = outbox_.begin(); it != outbox_.end();) {
    if (held.count(it->to) == 0) {
      bool remembered = false;
      auto target = switchboardFor(it->to, remembered);
      if (target != switchboards_.end() &&
          target->second.session.heldPieces() < SwitchboardSession::kMaxHeldPieces) {
        const ConnectionId id = target->first;
        handOver(target, remembered, std::move(*it));
        if (std::find(touched.begin(), touched.end(), id) == touched.end()) touched.push_back(id);
        it = outbox_.erase(it);
        continue;
      }
      held.insert(it->to);
      if (target == switchboards_.end()) requestSwitchboard(it->to);
    }
    ++it;
  }
  std::sort(touched.begin(), touched.end());  // absorbed in the order of their ids, as ever
  for (ConnectionId id : touched) absorbSwitchboard(id);
  pumped_ = std::move(touched);
}

void Messenger::requestSwitchboard(const std::string& to) {
  for (const auto& entry : requestedSwitchboards_)
    if (entry.second.callee == to) return;
  // Bounded: pieces wait in the outbox until a request or a switchboard ends.
  if (requestedSwitchboards_.size() >= kMaxSwitchboardRequests) return;
  if (!makeRoomForSwitchboard("a switchboard for " + to)) return;
  std::uint32_t trId = ns_->requestSwitchboard();
  absorbNotification();
  if (trId != 0) requestedSwitchboards_[trId] = {to, now_};
}

void Messenger::requeue(ReturnedPiece returned) {
  OutgoingPiece& piece = returned.piece;
  if (returned.final) return giveUp(piece, returned.why);
  if (piece.attempts >= kMaxAttempts)
    return giveUp(piece, returned.why + ", tried on " + std::to_string(piece.attempts) + " switchboards");
  if (!wanted_) return giveUp(piece, "logged out");
  auto at = std::upper_bound(outbox_.begin(), outbox_.end(), piece.seq,
                             [](std::uint64_t seq, const OutgoingPiece& p) { return seq < p.seq; });
  outbox_.insert(at, std::move(piece));
}

void Messenger::absorbSwitchboard(ConnectionId id) {
  if (auto found = findSwitchboard(id); found != switchboards_.end()) absorbSwitchboard(found);
}

void Messenger::absorbSwitchboard(Switchboards::iterator found) {
  const ConnectionId id = found->first;
  SwitchboardSession& session = found->second.session;
  std::vector<SbAction> actions = std::move(absorbing_);  // taken, as for pumped_
  session.takeActions(actions);
  for (SbAction& action : actions) {
    if (auto* send = std::get_if<SendToServer>(&action)) {
      actions_.emplace_back(SendBytes{id, std::move(send->bytes)});
    } else if (std::holds_alternative<Disconnect>(action)) {
      actions_.emplace_back(CloseConnection{id});
    } else if (auto* event = std::get_if<Event>(&action)) {
      if (auto* message = std::get_if<MessageReceived>(event)) rememberSwitchboard(message->handle, id);
      actions_.emplace_back(std::move(*event));
    } else if (auto* diagnostic = std::get_if<Diagnostic>(&action)) {
      actions_.emplace_back(std::move(*diagnostic));
    }
  }
  actions.clear();
  absorbing_ = std::move(actions);
  for (ReturnedPiece& returned : session.takeReturned()) requeue(std::move(returned));
  // The oldest unacknowledged message has kAckTimeout from its sending or
  // from the last ACK, whichever is later.
  SwitchboardTimes& times = found->second.times;
  if (session.inFlight() == 0) {
    times.ackProgress.reset();
  } else if (!times.ackProgress || session.acknowledged() != times.acknowledged) {
    times.ackProgress = now_;
  }
  times.acknowledged = session.acknowledged();
  heldOnSwitchboards_ = heldOnSwitchboards_ - times.held + session.heldPieces();
  times.held = session.heldPieces();
  if (session.ended()) {
    if (lastFound_ == id) lastFound_ = 0;
    switchboards_.erase(found);
    std::erase_if(lastSwitchboard_, [id](const auto& entry) { return entry.second == id; });
    lastEntry_ = nullptr;
    return;
  }
  noteDue(dueOf(session, times));
}

void Messenger::addSwitchboard(ConnectionId id, SwitchboardSession session) {
  Switchboard& added =
      switchboards_.emplace(id, Switchboard{std::move(session), {now_, std::nullopt, 0, now_}}).first->second;
  if (!paced_) added.session.unpace();
  added.session.advance(now_);
  noteDue(dueOf(added.session, added.times));
}

// At the cap, the switchboard quiet the longest with nothing on its way
// gives way to a new one; when every one is busy, the new one waits or is
// declined.
bool Messenger::makeRoomForSwitchboard(const std::string& why) {
  if (switchboards_.size() + requestedSwitchboards_.size() < kMaxSwitchboards) return true;
  std::optional<Switchboards::iterator> idlest;
  for (auto it = switchboards_.begin(); it != switchboards_.end(); ++it) {
    if (it->second.session.heldPieces() != 0) continue;
    if (!idlest || it->second.times.active < (*idlest)->second.times.active) idlest = it;
  }
  if (!idlest) return false;
  log(LogLevel::Info,
      "leaving the idlest of " + std::to_string(switchboards_.size()) + " switchboards for " + why);
  (*idlest)->second.session.leave();
  absorbSwitchboard(*idlest);
  return true;
}

std::optional<TimePoint> Messenger::dueOf(const SwitchboardSession& session,
                                          const SwitchboardTimes& times) const {
  std::optional<TimePoint> due;
  auto consider = [&](TimePoint at) {
    if (!due || at < *due) due = at;
  };
  if (!session.established()) consider(times.opened + kSwitchboardTimeout);
  if (times.ackProgress) consider(*times.ackProgress + kAckTimeout);
  if (auto paced = session.nextSendAt()) consider(*paced);
  if (session.heldPieces() == 0) consider(times.active + kSwitchboardIdle);
  return due;
}

void Messenger::noteDue(std::optional<TimePoint> at) {
  if (at && (!switchboardsDue_ || *at < *switchboardsDue_)) switchboardsDue_ = at;
}

void Messenger::leaveAllSwitchboards() {
  std::vector<ConnectionId> ids;
  for (const auto& entry : switchboards_) ids.push_back(entry.first);
  for (ConnectionId id : ids) {
    switchboards_.at(id).session.leave();
    absorbSwitchboard(id);
  }
}

void Messenger::onSwitchboardGranted(const SwitchboardGranted& granted) {
  auto request = requestedSwitchboards_.find(granted.trId);
  if (request == requestedSwitchboards_.end()) return;
  std::string callee = std::move(request->second.callee);
  requestedSwitchboards_.erase(request);
  ConnectionId id = newId();
  addSwitchboard(id, SwitchboardSession::calling(account_, granted.cookie, callee));
  rememberSwitchboard(callee, id);
  actions_.emplace_back(OpenConnection{id, granted.endpoint});
  absorbSwitchboard(id);  // the waiting pieces follow in pump()
}

void Messenger::failRequest(std::uint32_t trId, const std::string& why, bool final) {
  auto request = requestedSwitchboards_.find(trId);
  if (request == requestedSwitchboards_.end()) return;
  std::string callee = std::move(request->second.callee);
  requestedSwitchboards_.erase(request);
  // A refusal ends what waits for it (asking again at once gets the same
  // answer); a request left unanswered counts as one try.
  for (auto it = outbox_.begin(); it != outbox_.end();) {
    if (it->to == callee && (final || ++it->attempts >= kMaxAttempts)) {
      giveUp(*it, why);
      it = outbox_.erase(it);
    } else {
      ++it;
    }
  }
}

void Messenger::onSwitchboardRefused(const SwitchboardRefused& refused) {
  auto request = requestedSwitchboards_.find(refused.trId);
  if (request == requestedSwitchboards_.end()) return;
  log(LogLevel::Warning,
      "no switchboard for " + request->second.callee + ": error " + std::to_string(refused.code));
  if (refused.code != 0)
    actions_.emplace_back(Event{SessionFailed{multichat::kFailureServerError, refused.code}});
  failRequest(refused.trId, "no switchboard: error " + std::to_string(refused.code), true);
}

void Messenger::onInvitation(const SwitchboardInvitation& invitation) {
  if (!makeRoomForSwitchboard("an invitation by " + invitation.caller)) {
    log(LogLevel::Warning, "declined a switchboard invitation by " + invitation.caller + ": already in " +
                               std::to_string(switchboards_.size()) + ", none of them idle");
    return;
  }
  ConnectionId id = newId();
  addSwitchboard(id, SwitchboardSession::answering(account_, invitation.sessionId, invitation.cookie));
  log(LogLevel::Info, "invited to a switchboard by " + invitation.caller);
  actions_.emplace_back(OpenConnection{id, invitation.endpoint});
}

// Everything due on the switchboards: the pace, the deadlines, leaving the
// idle ones; then when the next thing is due.
void Messenger::sweepSwitchboards() {
  switchboardsDue_.reset();
  std::vector<ConnectionId> ids;
  for (const auto& entry : switchboards_) ids.push_back(entry.first);
  for (ConnectionId id : ids) {
    auto found = switchboards_.find(id);
    if (found == switchboards_.end()) continue;
    SwitchboardSession& session = found->second.session;
    const SwitchboardTimes& times = found->second.times;
    session.advance(now_);
    if (!session.established() && now_ - times.opened >= kSwitchboardTimeout) {
      session.abandon("nobody joined within " + std::to_string(kSwitchboardTimeout.count()) + " s");
    } else if (times.ackProgress && now_ - *times.ackProgress >= kAckTimeout) {
      session.abandon("no acknowledgement within " + std::to_string(kAckTimeout.count()) + " s");
    } else if (session.heldPieces() == 0 && now_ - times.active >= kSwitchboardIdle) {
      log(LogLevel::Info, "leaving a switchboard quiet for " +
                              std::to_string(std::chrono::duration_cast<seconds>(kSwitchboardIdle).count()) +
                              " s");
      session.leave();
    }
    absorbSwitchboard(found);  // notes what is due next on it
  }
}

void Messenger::checkDeliveryDeadlines() {
  std::vector<std::uint32_t> late;
  for (const auto& [trId, request] : requestedSwitchboards_)
    if (now_ - request.at >= kSwitchboardTimeout) late.push_back(trId);
  for (std::uint32_t trId : late) {
    log(LogLevel::Warning, "no answer to a switchboard request for " + requestedSwitchboards_[trId].callee);
    failRequest(trId, "no answer to the switchboard request", false);
  }
  for (auto it = outbox_.begin(); it != outbox_.end();) {
    if (now_ - it->queuedAt >= kMaxPieceAge) {
      giveUp(*it, "waited too long");
      it = outbox_.erase(it);
    } else {
      ++it;
    }
  }
}

void Messenger::addDeliveryWakes(std::optional<TimePoint>& wake) const {
  auto consider = [&](TimePoint at) {
    if (!wake || at < *wake) wake = at;
  };
  for (const auto& entry : requestedSwitchboards_) consider(entry.second.at + kSwitchboardTimeout);
  if (switchboardsDue_) consider(*switchboardsDue_);
  if (!outbox_.empty()) {
    TimePoint oldest = outbox_.front().queuedAt;
    for (const auto& piece : outbox_) oldest = std::min(oldest, piece.queuedAt);
    consider(oldest + kMaxPieceAge);
  }
}

}  // namespace msnp

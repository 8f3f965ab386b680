#include "SwitchboardSession.h"

#include <utility>

#include "MessagerInterface.h"
#include "Mime.h"
#include "NotificationSession.h"

namespace msnp {

SwitchboardSession::SwitchboardSession(std::string account, std::string cookie)
    : account_(std::move(account)), cookie_(std::move(cookie)) {}

SwitchboardSession SwitchboardSession::answering(std::string account, std::string sessionId,
                                                 std::string cookie) {
  SwitchboardSession session(std::move(account), std::move(cookie));
  session.sessionId_ = std::move(sessionId);
  return session;
}

SwitchboardSession SwitchboardSession::calling(std::string account, std::string cookie, std::string callee) {
  SwitchboardSession session(std::move(account), std::move(cookie));
  session.callee_ = std::move(callee);
  return session;
}

std::vector<SbAction> SwitchboardSession::takeActions() { return std::exchange(actions_, {}); }

bool SwitchboardSession::awaits(std::string_view handle) const {
  return phase_ != Phase::Ended && !callee_.empty() && callee_ == handle && !everJoined_;
}

std::uint32_t SwitchboardSession::send(std::string_view name, std::vector<std::string> fields) {
  std::uint32_t trId = nextTrId_++;
  if (nextTrId_ == 0) nextTrId_ = 1;
  fields.insert(fields.begin(), std::to_string(trId));
  actions_.emplace_back(SendToServer{formatLine(name, fields)});
  return trId;
}

void SwitchboardSession::onConnected() {
  if (phase_ != Phase::Connecting) return;
  phase_ = Phase::Joining;
  if (callee_.empty()) {
    send("ANS", {account_, cookie_, sessionId_});
  } else {
    send("USR", {account_, cookie_});
  }
}

void SwitchboardSession::onCommand(const Command& command) {
  if (phase_ == Phase::Ended || phase_ == Phase::Connecting) return;
  const std::string& name = command.name;
  if (command.isError()) {
    onError(command);
  } else if (name == "MSG") {
    onMessage(command);
  } else if (name == "IRO") {
    join(command.field(3));  // IRO TrID idx total handle name
  } else if (name == "JOI") {
    join(command.field(0));
  } else if (name == "ANS" && command.field(1) == "OK" && phase_ == Phase::Joining) {
    phase_ = Phase::Ready;
    flush();
  } else if (name == "USR" && command.field(1) == "OK" && phase_ == Phase::Joining) {
    phase_ = Phase::Ready;
    callTrId_ = send("CAL", {callee_});
  } else if (name == "BYE") {
    auto left = participants_.find(command.field(0));
    if (left == participants_.end()) return;
    participants_.erase(left);
    // Alone on a switchboard nobody else can reach: leave it, and open a
    // fresh one next time.
    if (participants_.empty()) leave();
  } else if (name == "NAK") {
    log(LogLevel::Warning, "a message was not delivered");
  } else if (name == "OUT") {
    end();
  } else if (name != "ACK" && name != "CAL") {
    log(LogLevel::Debug, "ignored on a switchboard: " + name);
  }
}

void SwitchboardSession::join(std::string_view handle) {
  // Some servers name the answering side itself in a JOI: not a participant.
  if (!isValidHandle(handle) || handle == account_) return;
  participants_.emplace(handle);
  everJoined_ = true;
  flush();
}

void SwitchboardSession::onMessage(const Command& command) {
  std::string_view sender = command.field(0);
  if (!isValidHandle(sender)) return log(LogLevel::Debug, "ignored a message from an unreadable handle");
  ParsedMessage message = parseMessage(command.payload);
  if (message.kind != MessageKind::Text) return;  // typing notices, invitations, other types
  actions_.emplace_back(Event{MessageReceived{std::string(sender), std::move(message.text)}});
}

void SwitchboardSession::onError(const Command& command) {
  int code = command.errorCode();
  if (phase_ == Phase::Joining) {
    log(LogLevel::Warning, "switchboard refused us with error " + std::to_string(code));
    dropQueue("switchboard refused");
    return end();
  }
  if (command.trId() == callTrId_ && callTrId_ != 0) {
    log(LogLevel::Warning, "could not invite " + callee_ + ": error " + std::to_string(code));
    actions_.emplace_back(std::in_place_type<Event>, SessionFailed{multichat::kFailureServerError, code});
    dropQueue("invitation refused");
    if (participants_.empty()) leave();
    return;
  }
  log(LogLevel::Warning, "switchboard error " + std::to_string(code));
}

void SwitchboardSession::send(std::string_view text) {
  if (phase_ == Phase::Ended) return;
  for (std::string& piece : splitUtf8(toCrlf(text), maxTextBodyBytes())) {
    if (queue_.size() >= kMaxQueuedPieces) {
      log(LogLevel::Warning, "message queue full: dropped a message");
      return;
    }
    queue_.push_back(std::move(piece));
  }
  flush();
}

void SwitchboardSession::sendPiece(const std::string& piece) {
  std::uint32_t trId = nextTrId_++;
  if (nextTrId_ == 0) nextTrId_ = 1;
  actions_.emplace_back(
      SendToServer{formatPayloadCommand("MSG", {std::to_string(trId), "N"}, buildTextMessage(piece))});
}

void SwitchboardSession::flush() {
  if (phase_ != Phase::Ready || participants_.empty()) return;
  while (!queue_.empty()) {
    sendPiece(queue_.front());
    queue_.pop_front();
  }
}

void SwitchboardSession::dropQueue(const std::string& why) {
  if (queue_.empty()) return;
  log(LogLevel::Warning, why + ": " + std::to_string(queue_.size()) + " message part(s) not sent");
  queue_.clear();
}

void SwitchboardSession::leave() {
  if (phase_ == Phase::Ended) return;
  if (phase_ != Phase::Connecting) actions_.emplace_back(SendToServer{formatLine("OUT", {})});
  end();
}

void SwitchboardSession::onDisconnected() {
  if (phase_ == Phase::Ended) return;
  dropQueue("switchboard closed");
  end();
}

void SwitchboardSession::end() {
  if (phase_ == Phase::Ended) return;
  dropQueue("switchboard left");
  phase_ = Phase::Ended;
  actions_.emplace_back(Disconnect{});
}

}  // namespace msnp

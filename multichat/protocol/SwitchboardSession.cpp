#include "SwitchboardSession.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <utility>

#include "Identifier.h"
#include "MessagerInterface.h"
#include "Mime.h"
#include "NotificationSession.h"

namespace msnp {

namespace {

// A command's name is three letters.
bool isNamed(std::string_view name, const char (&code)[4]) {
  return name.size() == 3 && name[0] == code[0] && name[1] == code[1] && name[2] == code[2];
}

}  // namespace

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
void SwitchboardSession::takeActions(std::vector<SbAction>& into) {
  into.clear();
  into.swap(actions_);
}
std::vector<ReturnedPiece> SwitchboardSession::takeReturned() { return std::exchange(returned_, {}); }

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
  // This runs for every MSG and ACK, so they are looked for first, each
  // name compared in place.
  const std::string_view name = command.name;
  if (command.isError()) {
    onError(command);
  } else if (isNamed(name, "MSG")) {
    onMessage(command);
  } else if (const bool acknowledged = isNamed(name, "ACK"); acknowledged || name == "NAK") {
    auto trId = command.trId();
    auto piece = std::find_if(inFlight_.begin(), inFlight_.end(),
                              [&](const auto& entry) { return trId && entry.first == *trId; });
    if (piece == inFlight_.end()) return;
    if (acknowledged) {
      ++acknowledged_;
    } else {
      piece->second.attempts++;
      returned_.push_back({std::move(piece->second), false, "not accepted by the switchboard"});
    }
    // The last takes its place: nothing reads this list in order (pieces
    // given back are put in order by their seq), and nothing else moves.
    if (piece != std::prev(inFlight_.end())) *piece = std::move(inFlight_.back());
    inFlight_.pop_back();
    flush();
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
    // fresh one next time. What was not acknowledged goes back.
    if (participants_.empty()) leave();
  } else if (name == "OUT") {
    end();
  } else if (name != "CAL") {
    log(LogLevel::Debug, "ignored on a switchboard: " + std::string(name));
  }
}

void SwitchboardSession::join(std::string_view handle) {
  // Some servers name the answering side itself in a JOI: not a participant.
  if (!isValidHandle(handle) || handle == account_) return;
  if (participants_.size() >= kMaxParticipants && !hasParticipant(handle))
    return log(LogLevel::Debug, "ignored a participant past " + std::to_string(kMaxParticipants));
  participants_.emplace(handle);
  everJoined_ = true;
  flush();
}

void SwitchboardSession::onMessage(const Command& command) {
  std::string_view sender = command.field(0);
  if (!isValidHandle(sender)) return log(LogLevel::Debug, "ignored a message from an unreadable handle");
  ParsedMessage message = parseMessage(command.payload);
  if (message.kind != MessageKind::Text) return;  // typing notices, invitations, other types
  // The event is made where it is kept, and filled there: this runs for
  // every message, and each move of it on the way would move both texts.
  auto& received = std::get<MessageReceived>(
      std::get<Event>(actions_.emplace_back(std::in_place_type<Event>, std::in_place_type<MessageReceived>)));
  received.handle = sender;
  received.text = std::move(message.text);
}

void SwitchboardSession::onError(const Command& command) {
  int code = command.errorCode();
  if (phase_ == Phase::Joining) {
    log(LogLevel::Warning, "switchboard refused us with error " + std::to_string(code));
    return end();
  }
  if (command.trId() == callTrId_ && callTrId_ != 0) {
    log(LogLevel::Warning, "could not invite " + callee_ + ": error " + std::to_string(code));
    actions_.emplace_back(std::in_place_type<Event>, SessionFailed{multichat::kFailureServerError, code});
    // Offline, unknown or blocking us: another switchboard will not help.
    bool final = code == 208 || code == 216 || code == 217;
    giveBack(final, "invitation refused with error " + std::to_string(code));
    if (participants_.empty()) leave();
    return;
  }
  log(LogLevel::Warning, "switchboard error " + std::to_string(code));
}

bool SwitchboardSession::send(OutgoingPiece&& piece) {
  if (phase_ == Phase::Ended || heldPieces() >= kMaxHeldPieces) return false;
  // The usual reply, with nothing waiting ahead of it, goes out without
  // passing through the queue.
  if (queue_.empty() && maySend() && pacer_.take(now_)) {
    transmit(std::move(piece));
    return true;
  }
  queue_.push_back(std::move(piece));
  flush();
  return true;
}

void SwitchboardSession::advance(TimePoint now) {
  if (now > now_) now_ = now;
  flush();
}

std::optional<TimePoint> SwitchboardSession::nextSendAt() const {
  if (phase_ != Phase::Ready || participants_.empty() || queue_.empty() || inFlight_.size() >= kMaxInFlight)
    return std::nullopt;
  return pacer_.readyAt();
}

bool SwitchboardSession::maySend() const {
  return phase_ == Phase::Ready && !participants_.empty() && inFlight_.size() < kMaxInFlight;
}

void SwitchboardSession::flush() {
  while (!queue_.empty() && maySend() && pacer_.take(now_)) {
    transmit(std::move(queue_.front()));
    queue_.pop_front();
  }
}

void SwitchboardSession::transmit(OutgoingPiece&& piece) {
  std::uint32_t trId = nextTrId_++;
  if (nextTrId_ == 0) nextTrId_ = 1;
  actions_.emplace_back(SendToServer{textCommand(trId, piece.body)});
  inFlight_.emplace_back(trId, std::move(piece));
}

// "MSG trId A length" and the text payload, built in one string, the first
// line put together on the stack: this runs for every reply.
std::string SwitchboardSession::textCommand(std::uint32_t trId, std::string_view body) {
  const std::string_view headers = textMessageHeaders();
  // "MSG ", ten digits, " A ", twenty digits and "\r\n" at most.
  char line[4 + std::numeric_limits<std::uint32_t>::digits10 + 1 + 3 +
            std::numeric_limits<std::size_t>::digits10 + 1 + 2];
  char* end = std::copy_n("MSG ", 4, line);
  // Each number leaves room for what follows it, whatever to_chars returns.
  end = std::to_chars(end, std::end(line) - 5, trId).ptr;
  end = std::copy_n(" A ", 3, end);
  end = std::to_chars(end, std::end(line) - 2, headers.size() + body.size()).ptr;
  end = std::copy_n("\r\n", 2, end);
  const std::string_view first(line, static_cast<std::size_t>(end - line));
  std::string command;
  command.reserve(first.size() + headers.size() + body.size());
  command += first;
  command += headers;
  command += body;
  return command;
}

void SwitchboardSession::giveBack(bool final, const std::string& why) {
  // Oldest first, so the owner can keep each recipient's order.
  std::vector<OutgoingPiece> pieces;
  for (auto& entry : inFlight_) {
    entry.second.attempts++;  // sent, and maybe seen: counts as a try
    pieces.push_back(std::move(entry.second));
  }
  for (auto& piece : queue_) {
    if (!established()) piece.attempts++;  // this switchboard never worked
    pieces.push_back(std::move(piece));
  }
  inFlight_.clear();
  queue_.clear();
  std::sort(pieces.begin(), pieces.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
  for (auto& piece : pieces) returned_.push_back({std::move(piece), final, why});
}

void SwitchboardSession::leave() {
  if (phase_ == Phase::Ended) return;
  if (phase_ != Phase::Connecting) actions_.emplace_back(SendToServer{formatLine("OUT", {})});
  end();
}

void SwitchboardSession::abandon(const std::string& why) {
  if (phase_ == Phase::Ended) return;
  log(LogLevel::Warning, "leaving a switchboard: " + why);
  giveBack(false, why);
  leave();
}

void SwitchboardSession::onDisconnected() {
  if (phase_ == Phase::Ended) return;
  giveBack(false, "switchboard closed");
  end();
}

void SwitchboardSession::end() {
  if (phase_ == Phase::Ended) return;
  giveBack(false, "switchboard left");
  phase_ = Phase::Ended;
  actions_.emplace_back(Disconnect{});
}

}  // namespace msnp

/*
 * Runs a Messenger inside the simulation: network callbacks, posted work and timed wake-ups feed
 * it, and carryOut performs the actions it hands back. Entry points advance the Messenger's clock
 * first, then make their call, then run carryOut, so what was already due comes first and nothing
 * stays pending. Events are queued and answered by hear, which may send or post further work.
 * connections_ and links_ are two directions of one mapping and have to change together. What
 * happens along the way is reported to the Ledger, which also receives the violations found here.
 */
#include "Bot.h"

#include "Invariants.h"
#include "MessagerInterface.h"
#include "Plan.h"
#include "ServerModel.h"

namespace sim {
namespace {

const msnp::Endpoint kServer{kDispatchHost, 1863};

bool textBody(const std::string& payload, std::string& body) {
  const auto headersEnd = payload.find("\r\n\r\n");
  // npos is the largest size value, so one comparison refuses both a payload without "text/plain"
  // and one that has it just in its body.
  if (headersEnd == std::string::npos || payload.find("text/plain") > headersEnd) return false;
  body = payload.substr(headersEnd + 4);
  return true;
}

// Starts a fresh reader on each call, so a command is counted when it is complete within these
// bytes.
std::uint64_t messagesIn(std::string_view bytes) {
  msnp::CommandReader reader(msnp::Sender::Client);
  reader.feed(bytes);
  msnp::Command command;
  std::uint64_t count = 0;
  while (reader.next(command) == msnp::ReadResult::Command)
    if (command.name == "MSG") ++count;
  return count;
}

}  // namespace

Bot::Bot(Scheduler& scheduler, Network& network, Ledger& ledger, const ServerModel& server,
         std::uint64_t seed)
    : scheduler_(scheduler), network_(network), ledger_(ledger), server_(server), seed_(seed) {}

void Bot::start(bool wrongPassword) {
  // The old process is gone: its sockets close under the server.
  if (messenger_) ledger_.processEnded(server_);
  // gone needs each connection's counters, so it runs before the maps are cleared. forget would
  // not do here, as it erases from the map being walked.
  for (auto& [link, connection] : connections_) {
    gone(connection);
    network_.dropClient(link);
  }
  connections_.clear();
  links_.clear();
  events_.clear();
  messenger_ = std::make_unique<msnp::Messenger>();
  // Work posted or timed for the old Messenger compares this number and returns, so it cannot act
  // on the new one.
  ++incarnation_;
  wrongPassword_ = wrongPassword;
  ledger_.botStarted();
  note("the bot starts" + std::string(wrongPassword ? " with a wrong password" : ""));
  // Each restart gets other jitter, yet a seed replays exactly: seed 7 on its second start gives 7
  // * 1000003 + 2 = 7000023.
  messenger_->seedJitter(seed_ * 1000003 + static_cast<std::uint64_t>(incarnation_));
  messenger_->setPassport({});  // MD5: the simulated server has no Passport service
  messenger_->advance(now());
  messenger_->setAccount(kBotHandle);
  messenger_->setPassword(wrongPassword ? "not-" + kBotPassword : kBotPassword);
  login();
}

void Bot::login() {
  // Cleared before carryOut, which reports a log-in connection opened while this is set.
  retriesEnded_ = false;
  ++run_;
  ledger_.runStarted();
  messenger_->advance(now());
  messenger_->setStatus(multichat::kStatusOnline, kServer);
  carryOut();
}

void Bot::logout() {
  if (!messenger_) return;
  note("the bot logs out");
  // What fell due before the call (a log-in again, say) is carried out
  // first, as the io thread runs a due timer before a posted call.
  messenger_->advance(now());
  carryOut();
  messenger_->setStatus(multichat::kStatusOffline, kServer);
  // Set between the two carryOut calls: a log-in that was already due may still open its
  // connection, while one opened by going offline is a violation.
  retriesEnded_ = true;
  carryOut();
}

void Bot::note(const std::string& line) {
  recentLog_.push_back(clockText(scheduler_.now()) + "  " + line);
  if (recentLog_.size() > 2000) recentLog_.pop_front();
}

// Performs the pending actions in the order they were handed over, checks the Messenger's limits,
// then delivers events. It can be entered again from hear, when a keyword is answered.
void Bot::carryOut() {
  for (msnp::Action& action : messenger_->takeActions()) {
    if (auto* open = std::get_if<msnp::OpenConnection>(&action)) {
      const bool switchboard = open->endpoint.host == kSwitchboardHost;
      // Switchboards are exempt: a conversation may still open after the log-in retries have
      // ended.
      if (retriesEnded_ && !switchboard)
        ledger_.violate("log-in after the retries ended",
                        "the bot opens a connection to " + open->endpoint.host + " after its retries ended");
      const LinkId link = network_.open(*this, open->endpoint.host, true);
      Connection& connection = connections_[link];
      // The Messenger names a connection by its own id, the network by a link. Both maps are
      // filled here so that actions can find the link and callbacks the id.
      connection.id = open->id;
      connection.switchboard = switchboard;
      links_[open->id] = link;
    } else if (auto* send = std::get_if<msnp::SendBytes>(&action)) {
      auto found = links_.find(send->id);
      // The link may have been forgotten since the Messenger asked for this; the bytes are then
      // dropped.
      if (found == links_.end()) continue;
      Connection& connection = connections_[found->second];
      // Counted before the bytes are moved away below. gone later compares this total with the
      // ACKs and NAKs read.
      if (connection.switchboard) connection.sent += messagesIn(send->bytes);
      network_.send(found->second, std::move(send->bytes));
    } else if (auto* close = std::get_if<msnp::CloseConnection>(&action)) {
      auto found = links_.find(close->id);
      if (found == links_.end()) continue;
      network_.close(found->second);
      // With the entry gone, a later closed() for this link finds nothing, so the Messenger is not
      // told of a close it asked for itself.
      forget(found->second);
    } else if (auto* event = std::get_if<msnp::Event>(&action)) {
      events_.push_back(std::move(*event));
    } else if (auto* diagnostic = std::get_if<msnp::Diagnostic>(&action)) {
      note(diagnostic->text);
      const std::string& text = diagnostic->text;
      if (diagnostic->level == msnp::LogLevel::Warning && text.rfind("reply to ", 0) == 0) {
        ledger_.givenUp(text.substr(9, text.find(' ', 9) - 9));
      }
    } else if (std::get_if<msnp::HttpsGet>(&action)) {
      ledger_.violate("Passport request", "the bot asked for a Passport log-in from a server offering MD5");
    }
  }
  const std::size_t pieces = messenger_->waitingPieces();
  if (pieces > msnp::Messenger::kMaxPieces)
    ledger_.violate("bounds", std::to_string(pieces) + " pieces waiting");
  if (messenger_->switchboardCount() > msnp::Messenger::kMaxSwitchboards)
    ledger_.violate("bounds", std::to_string(messenger_->switchboardCount()) + " switchboards");
  // The listener hears events one at a time, outside any Messenger call; a
  // reply from inside one runs at once and its events queue behind.
  if (!delivering_) {
    delivering_ = true;
    while (!events_.empty()) {
      msnp::Event event = std::move(events_.front());
      events_.pop_front();
      hear(event);
    }
    delivering_ = false;
    // Left to the outermost call, once the queue is empty, so that wakeAt() already reflects the
    // replies made by hear.
    scheduleWake();
  }
}

void Bot::hear(const msnp::Event& event) {
  if (const auto* changed = std::get_if<msnp::SessionChanged>(&event)) {
    if (changed->event == multichat::kSessionOnline) {
      ledger_.loggedIn();
      note("online");
    }
  } else if (const auto* failed = std::get_if<msnp::SessionFailed>(&event)) {
    if (failed->failure == multichat::kFailureConnectionLost) ledger_.linkLost();
    note("failure " + std::to_string(failed->failure) + " " + std::to_string(failed->code));
  } else if (const auto* notice = std::get_if<msnp::ContactNotice>(&event)) {
    if (notice->text != multichat::kNoticeAddedBy) return;
    const msnserver::Account& bot = server_.account(kBotHandle);
    // Read while the notice is being heard, before the addUser posted below can change the lists:
    // answered means that the bot already has the contact on both.
    const bool answered = bot.isOn(msnserver::ListKind::Forward, notice->handle) &&
                          bot.isOn(msnserver::ListKind::Allow, notice->handle);
    note("notice " + notice->handle);
    ledger_.noticed(notice->handle, run_, answered);
    // Copied because the event is gone by the time the posted work runs.
    const std::string handle = notice->handle;
    post([this, handle] { messenger_->addUser(handle); });
  } else if (const auto* message = std::get_if<msnp::MessageReceived>(&event)) {
    ledger_.heard(message->handle, message->text);
    if (isKeyword(message->text)) {
      messenger_->moveClockTo(now());
      messenger_->sendMessage(message->handle, replyTo(message->text));
      carryOut();
    } else if (message->text == "removeuser") {
      note("removeuser from " + message->handle);
      const std::string handle = message->handle;
      post([this, handle] { messenger_->removeUser(handle); });
    }
  }
}

// Goes through the scheduler even with no delay, so the work makes its Messenger call apart from
// the event being heard.
void Bot::post(std::function<void()> work) {
  scheduler_.after(0, [this, incarnation = incarnation_, work = std::move(work)] {
    if (incarnation != incarnation_) return;  // the process it was posted in has gone
    messenger_->advance(now());
    work();
    carryOut();
  });
}

void Bot::scheduleWake() {
  const auto at = messenger_->wakeAt();
  if (!at) return;
  const auto since = *at - toTimePoint(0);
  // Rounded up, so the wake-up does not come early: something due at 1500.2 ms wakes at 1501,
  // whereas at 1500 it would not be due yet.
  Millis when = std::chrono::ceil<std::chrono::milliseconds>(since).count();
  if (when <= scheduler_.now()) {
    // Due already: once is right, a thousand times is a Messenger that
    // never gets done with what is due.
    if (lastWakeAt_ == scheduler_.now() && ++wakesAtOnce_ > 1000) {
      ledger_.violate("busy loop", "wakeAt() stays in the past");
      return;
    }
  } else {
    wakesAtOnce_ = 0;
  }
  lastWakeAt_ = scheduler_.now();
  // A newer wake-up replaces the older ones: after tokens 5 and 6 are given out, the callback
  // holding 5 returns without doing anything.
  const std::uint64_t token = ++wakeToken_;
  scheduler_.at(when, [this, token, incarnation = incarnation_] {
    if (token != wakeToken_ || incarnation != incarnation_) return;
    messenger_->advance(now());
    carryOut();
  });
}

void Bot::connected(LinkId link) {
  auto found = connections_.find(link);
  if (found == connections_.end()) return;
  messenger_->advance(now());
  messenger_->onConnected(found->second.id);
  carryOut();
}

void Bot::received(LinkId link, std::string_view bytes) {
  auto found = connections_.find(link);
  if (found == connections_.end()) return;
  Connection& connection = found->second;
  // Copied because forget destroys the connection before onDisconnected needs the id.
  const msnp::ConnectionId id = connection.id;
  messenger_->advance(now());
  connection.reader.feed(bytes);
  msnp::Command command;
  msnp::ReadResult result;
  // Actions wait until the whole read is handled. carryOut could forget this link, which would
  // leave the reference dangling in the middle of the loop.
  while ((result = connection.reader.next(command)) == msnp::ReadResult::Command) {
    if (!connection.switchboard) {
      // What ends the retries: the account refused, or logged in elsewhere.
      if ((command.name == "OUT" && command.field(0) == "OTH") ||
          (command.isError() && command.errorCode() == 911))
        retriesEnded_ = true;
    } else if (command.name == "JOI") {
      connection.contact = command.field(0);
    } else if (command.name == "IRO") {
      connection.contact = command.field(3);
    } else if (command.name == "ACK" || command.name == "NAK") {
      ++connection.answered;
    } else if (command.name == "MSG") {
      std::string body;
      if (textBody(command.payload, body)) ledger_.textDelivered(std::string(command.field(0)), body);
    }
    messenger_->onCommand(id, command);
  }
  if (result == msnp::ReadResult::Error) {
    // As the io service does: an unreadable stream ends the connection.
    network_.close(link);
    forget(link);
    messenger_->onDisconnected(id);
  }
  carryOut();
}

void Bot::closed(LinkId link) {
  auto found = connections_.find(link);
  if (found == connections_.end()) return;
  const msnp::ConnectionId id = found->second.id;
  forget(link);
  messenger_->advance(now());
  messenger_->onDisconnected(id);
  carryOut();
}

void Bot::gone(Connection& connection) {
  // With 3 messages sent and 1 answered, 2 are reported. If nobody joined there is no contact to
  // report them for.
  if (connection.switchboard && connection.sent > connection.answered && !connection.contact.empty())
    ledger_.unacknowledged(connection.contact, connection.sent - connection.answered);
}

void Bot::forget(LinkId link) {
  auto found = connections_.find(link);
  if (found == connections_.end()) return;
  // The order matters: gone reads the counters and the next line reads the id, both from the entry
  // erased last.
  gone(found->second);
  links_.erase(found->second.id);
  connections_.erase(found);
}

}  // namespace sim

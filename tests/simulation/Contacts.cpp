/*
 * Plays one contact of the bot: a client that logs in, edits its lists and chats with the bot on
 * switchboards. Planned steps enter through act and wait in queued_ until the log-in reaches
 * Online. A text goes to a switchboard where the bot is present, or waits on one, or in transfer_
 * while a new one is requested. Server replies drive the rest: onNotification moves the log-in
 * along and opens switchboards, and onSwitchboard brings the bot in and releases waiting texts.
 * The Ledger is told what was asked, delivered and lost.
 */
#include "Contacts.h"

#include <utility>

#include "Digest.h"
#include "Invariants.h"
#include "ServerModel.h"

namespace sim {
namespace {

std::string textMessage(const std::string& trId, const std::string& text) {
  return msnp::formatPayloadCommand(
      "MSG", {trId, "A"}, "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\n" + text);
}

// The body of a text/plain message, or nothing for typing notices and the like.
bool textBody(const std::string& payload, std::string& body) {
  const auto headersEnd = payload.find("\r\n\r\n");
  if (headersEnd == std::string::npos || payload.find("text/plain") > headersEnd) return false;
  // Skips the four characters of the blank line. A message with nothing after it still counts as
  // text, with an empty body.
  body = payload.substr(headersEnd + 4);
  return true;
}

}  // namespace

Contact::Contact(int index, Scheduler& scheduler, Network& network, Ledger& ledger, const ServerModel& server,
                 Prng& prng)
    : index_(index),
      handle_(contactHandle(index)),
      scheduler_(scheduler),
      network_(network),
      ledger_(ledger),
      server_(server),
      prng_(prng) {
  // Spreads the first log-ins over ten simulated seconds. The generator is passed in by reference,
  // so the order of draws affects the values a contact gets.
  scheduler_.after(prng_.between(0, 10'000), [this] { login(); });
}

void Contact::act(const Step& step) {
  if (quiet_) return;
  if (step.kind == StepKind::ContactLogout) return logout();
  // Any step but a logout means that the contact wants to be online, so closed() will log it in
  // again after a lost link.
  wantOnline_ = true;
  if (step.kind == StepKind::ContactLogin) return login();
  if (step.kind == StepKind::ContactLeave) return leaveSwitchboards();
  // Queued even when online, which keeps the steps in order. During a log-in, login() returns at
  // once and the step waits for the CHG reply.
  queued_.push_back(step);
  if (state_ == State::Online)
    runQueued();
  else
    login();
}

// Drops what is pending and leaves the chats, but brings the contact online, so it can still
// receive. From here on act ignores its steps.
void Contact::quieten() {
  quiet_ = true;
  queued_.clear();
  transfer_.clear();
  leaveSwitchboards();
  wantOnline_ = true;
  login();
}

void Contact::login() {
  // A step and the delayed retry can both ask for a log-in; the second one stops here.
  if (state_ != State::Offline) return;
  state_ = State::LoggingIn;
  // A new reader, so that half a command left from the last link cannot run into the new stream.
  nsReader_ = std::make_unique<msnp::CommandReader>(msnp::Sender::Server);
  ns_ = network_.open(*this, kNotificationHost, false);
}

void Contact::logout() {
  wantOnline_ = false;
  queued_.clear();
  leaveSwitchboards();
  if (state_ == State::Offline) return;
  network_.send(ns_, "OUT\r\n");
  // With ns_ at zero, closed() no longer takes the old link for the current one, so this logout is
  // not recorded as a lost link and starts no retry.
  ns_ = 0;  // the server closes it; nothing more is read there
  state_ = State::Offline;
  transferAsked_ = false;
  transfer_.clear();
}

void Contact::runQueued() {
  while (state_ == State::Online && !queued_.empty()) {
    Step step = queued_.front();
    queued_.pop_front();
    perform(step);
  }
}

void Contact::perform(const Step& step) {
  switch (step.kind) {
    case StepKind::ContactAdd:
      if (!botOnList_) {
        const msnserver::Account& bot = server_.account(kBotHandle);
        const bool allowed = bot.isOn(msnserver::ListKind::Allow, handle_);
        const bool forward = bot.isOn(msnserver::ListKind::Forward, handle_);
        // The lists are read before the ADD goes out, while they show the earlier state. A bot
        // that has the contact on Allow but not on Forward gives true, false, false.
        ledger_.contactAdded(handle_, allowed && !forward, allowed && forward, forward);
      }
      botOnList_ = true;
      return sendNs("ADD " + trId() + " FL " + kBotHandle + " Auto%20Bot");
    case StepKind::ContactRemove:
      botOnList_ = false;  // recorded as the server answers: a restart may lose it
      ledger_.contactRemoving(handle_);
      return sendNs("REM " + trId() + " FL " + kBotHandle);
    case StepKind::ContactBlock:
      ledger_.contactBlocked(handle_);
      sendNs("REM " + trId() + " AL " + kBotHandle);
      return sendNs("ADD " + trId() + " BL " + kBotHandle + " Auto%20Bot");
    case StepKind::ContactUnblock:
      return sendNs("REM " + trId() + " BL " + kBotHandle);
    case StepKind::ContactWrite:
      return write(kTexts[step.a]);
    default:
      return;
  }
}

void Contact::sendNs(const std::string& line) { network_.send(ns_, line + "\r\n"); }

// Prefers a switchboard with the bot on it, then one still being set up, and asks for a new one
// last. Those being left are passed over, since their OUT has already been sent.
void Contact::write(const std::string& text) {
  for (auto& [link, board] : switchboards_) {
    if (board.botHere && !board.leaving) return sendText(link, text);
  }
  for (auto& [link, board] : switchboards_) {
    if (!board.leaving) {
      board.waiting.push_back(text);
      return;
    }
  }
  // One XFR serves all the texts written before its answer: two in a row both wait here and go to
  // the same switchboard.
  transfer_.push_back(text);
  if (!transferAsked_) {
    transferAsked_ = true;
    sendNs("XFR " + trId() + " SB");
  }
}

void Contact::sendText(LinkId link, const std::string& text) {
  if (text == "removeuser") ledger_.removeuserSent(handle_);
  network_.send(link, textMessage(trId(), text));
}

void Contact::leave(LinkId link) {
  // As a client does: OUT, then read on until the server closes, so a reply
  // the server relayed before it read the OUT is still seen.
  auto found = switchboards_.find(link);
  // The flag keeps OUT from being sent twice. The entry itself stays until closed(), so its reader
  // can go on.
  if (found == switchboards_.end() || found->second.leaving) return;
  found->second.leaving = true;
  found->second.botHere = false;
  found->second.waiting.clear();
  network_.send(link, "OUT\r\n");
}

void Contact::leaveSwitchboards() {
  for (auto& [link, board] : switchboards_) {
    if (board.leaving) continue;
    board.leaving = true;
    board.botHere = false;
    board.waiting.clear();
    network_.send(link, "OUT\r\n");
  }
}

void Contact::connected(LinkId link) {
  if (link == ns_) {
    sendNs("VER " + trId() + " MSNP7 CVR0");
    return;
  }
  auto found = switchboards_.find(link);
  // The greeting was prepared when the link was opened: USR on a switchboard this contact asked
  // for, ANS on one it was called to.
  if (found != switchboards_.end()) network_.send(link, found->second.greeting + "\r\n");
}

void Contact::received(LinkId link, std::string_view bytes) {
  msnp::Command command;
  if (link == ns_) {
    // The link is compared again before each command, so reading stops once ns_ no longer names
    // it.
    nsReader_->feed(bytes);
    while (link == ns_ && nsReader_->next(command) == msnp::ReadResult::Command) onNotification(command);
    return;
  }
  auto found = switchboards_.find(link);
  if (found == switchboards_.end()) return;
  found->second.reader.feed(bytes);
  while (true) {
    // Looked up afresh for each command, because an iterator kept from before would dangle if the
    // entry had been erased meanwhile.
    found = switchboards_.find(link);
    if (found == switchboards_.end() || found->second.reader.next(command) != msnp::ReadResult::Command)
      return;
    onSwitchboard(link, found->second, command);
  }
}

// Each log-in reply triggers the next request: VER, INF, USR with the handle, USR with the digest,
// then CHG. Field 0 is the transaction id, so in "USR 4 OK" field 1 is "OK".
void Contact::onNotification(const msnp::Command& command) {
  const std::string& name = command.name;
  const std::string field1(command.field(1));
  if (name == "VER") {
    sendNs("INF " + trId());
  } else if (name == "INF") {
    sendNs("USR " + trId() + " MD5 I " + handle_);
  } else if (name == "USR" && command.field(2) == "S") {
    sendNs("USR " + trId() + " MD5 S " + msnp::loginDigest(command.field(3), contactPassword(index_)));
  } else if (name == "USR" && field1 == "OK") {
    sendNs("CHG " + trId() + " NLN");
  } else if (name == "CHG" && state_ == State::LoggingIn) {
    // Set before runQueued, which sends nothing in any other state. Later CHG replies do not match
    // this branch.
    state_ = State::Online;
    // What the server holds, in case a restart lost one of our commands.
    botOnList_ = server_.account(handle_).isOn(msnserver::ListKind::Forward, kBotHandle);
    runQueued();
    // A queued text may have asked for a switchboard just above; the flag then prevents a second
    // request.
    if (!transfer_.empty() && !transferAsked_) {
      transferAsked_ = true;
      sendNs("XFR " + trId() + " SB");
    }
  } else if (name == "CHL") {
    const std::string answer = msnp::challengeAnswer(command.field(1));
    network_.send(ns_, msnp::formatPayloadCommand("QRY", {trId(), msnp::kChallengeClientId}, answer));
  } else if (name == "REM" && command.field(0) != "0" && field1 == "FL") {
    // Transaction id 0 marks a change pushed by the server, not the answer to this contact's own
    // REM.
    ledger_.contactRemoved(handle_);
  } else if (name == "XFR") {
    transferAsked_ = false;
    const LinkId link = network_.open(*this, kSwitchboardHost, false);
    Switchboard& board = switchboards_[link];
    // In "XFR 9 SB address CKI ticket" the ticket is field 4. The texts move to the switchboard
    // and wait there until the bot joins.
    board.greeting = "USR " + trId() + " " + handle_ + " " + std::string(command.field(4));
    board.waiting = std::move(transfer_);
    transfer_.clear();
  } else if (name == "RNG") {
    const LinkId link = network_.open(*this, kSwitchboardHost, false);
    // RNG has the session in field 0 and the ticket in field 3; ANS wants them the other way
    // round.
    switchboards_[link].greeting = "ANS " + trId() + " " + handle_ + " " + std::string(command.field(3)) +
                                   " " + std::string(command.field(0));
  } else if (command.isError() && transferAsked_) {
    // A refused XFR: what waited for it is not sent.
    transferAsked_ = false;
    transfer_.clear();
  }
}

void Contact::onSwitchboard(LinkId link, Switchboard& board, const msnp::Command& command) {
  const std::string& name = command.name;
  auto botArrived = [&] {
    if (board.leaving) return;
    board.botHere = true;
    // exchange empties the list before the first send, so a later arrival of the bot does not send
    // the same texts again.
    for (const auto& text : std::exchange(board.waiting, {})) sendText(link, text);
  };
  if (name == "USR" && command.field(1) == "OK") {
    // The switchboard starts out empty, so the bot has to be called; its JOI then releases the
    // waiting texts.
    network_.send(link, "CAL " + trId() + " " + kBotHandle + "\r\n");
  } else if (name == "JOI" && command.field(0) == kBotHandle) {
    botArrived();
  } else if (name == "IRO" && command.field(3) == kBotHandle) {
    // The roster comes before "ANS OK". The bot is just noted here, and texts wait until the join
    // is complete.
    board.botHere = true;
  } else if (name == "ANS" && command.field(1) == "OK" && board.botHere) {
    botArrived();
  } else if (name == "BYE") {
    leave(link);  // the bot went: its next reply or our next text opens another
  } else if (name == "MSG") {
    std::string body;
    if (textBody(command.payload, body)) ledger_.replyReceived(handle_, body);
  } else if (command.isError()) {
    leave(link);  // CAL refused (the bot is offline): those texts are not sent
  }
}

void Contact::lost(LinkId link, std::string_view bytes) {
  // The switchboard relayed a reply (and ACKed it to the bot) but went down
  // before it reached us: delivered as far as the bot can know.
  auto found = switchboards_.find(link);
  if (found == switchboards_.end()) return;
  // Uses the switchboard's own reader, so a reply whose first half had already arrived is
  // completed by these bytes.
  found->second.reader.feed(bytes);
  msnp::Command command;
  while (found->second.reader.next(command) == msnp::ReadResult::Command) {
    std::string body;
    if (command.name == "MSG" && textBody(command.payload, body)) ledger_.replyLost(handle_, body);
  }
}

// Recorded when the server reads the ADD, not when it is sent, since a command on its way can be
// lost with its link.
void Contact::serverRead(LinkId, const msnp::Command& command) {
  if (command.name == "ADD" && command.field(1) == "FL" && command.field(2) == kBotHandle)
    ledger_.addArrived(handle_);
}

void Contact::closed(LinkId link) {
  if (link == ns_) {
    ns_ = 0;
    // login() requires Offline, so this comes before the retry. Steps in queued_ are kept for the
    // next log-in, while texts waiting for a switchboard are dropped.
    state_ = State::Offline;
    ledger_.contactLinkLost(handle_);
    transferAsked_ = false;
    transfer_.clear();
    // A client logs in again by itself after a while.
    if (wantOnline_) scheduler_.after(prng_.between(1'000, 60'000), [this] { login(); });
    return;
  }
  // Texts still waiting on this switchboard go with it.
  switchboards_.erase(link);
}

}  // namespace sim

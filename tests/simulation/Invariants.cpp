#include "Invariants.h"

#include <utility>

#include "Plan.h"
#include "ServerModel.h"

namespace sim {

void Counts::add(const Counts& other) {
  logins += other.logins;
  linkLosses += other.linkLosses;
  adds += other.adds;
  addBacks += other.addBacks;
  removals += other.removals;
  replies += other.replies;
  botRuns += other.botRuns;
}

bool isKeyword(const std::string& text) {
  for (int i = 0; i < 4; ++i)
    if (text == kTexts[i]) return true;
  return false;
}

std::string replyTo(const std::string& keyword) { return "reply to " + keyword; }

void Ledger::violate(std::string kind, std::string text) {
  violations_.push_back({std::move(kind), clockText(scheduler_.now()) + " " + std::move(text)});
}

void Ledger::contactAdded(const std::string& handle, bool ambiguous, bool alreadyAnswered, bool onForward) {
  Contact& c = contacts_[handle];
  // A removeuser the bot heard and has not carried out yet (the server has
  // read no REM FL since) crosses this add: if the add's ADD RL and the removal's REM FL are
  // both lost with a link, the next sync shows the same lists as after the
  // removal alone, so either may win.
  const bool crossesRemoval = onForward && c.removalOutstanding;
  c.addNeedsNotice = !alreadyAnswered;
  ++c.addsSent;
  ++c.addEpoch;
  c.added = true;
  c.ambiguousAdd = ambiguous || crossesRemoval;
  c.blockedSinceAdd = false;
  c.lastAddAt = scheduler_.now();
  c.addInFlight = true;
  c.crossedRemoveuser = false;
  ++counts_.adds;
}

void Ledger::addArrived(const std::string& handle) {
  Contact& c = contacts_[handle];
  if (std::exchange(c.addInFlight, false)) c.addArrivedAt = scheduler_.now();
}

void Ledger::removeuserSent(const std::string& handle) {
  contacts_[handle].removeuserSentAt = scheduler_.now();
}

void Ledger::contactRemoving(const std::string& handle) { ++contacts_[handle].removalsSent; }

void Ledger::contactLinkLost(const std::string& handle) { contacts_[handle].removalsSent = 0; }

void Ledger::contactRemoved(const std::string& handle) {
  Contact& c = contacts_[handle];
  if (c.removalsSent > 0) --c.removalsSent;
  ++c.addEpoch;
  c.added = false;
}

void Ledger::runStarted() {
  for (auto& [handle, c] : contacts_) {
    c.addsBeforeRun = c.addsSent;
    c.runNotices = 0;
  }
}

void Ledger::contactBlocked(const std::string& handle) { contacts_[handle].blockedSinceAdd = true; }

void Ledger::replyReceived(const std::string& handle, const std::string& text) {
  for (int i = 0; i < 4; ++i)
    if (text == replyTo(kTexts[i])) ++contacts_[handle].replied[kTexts[i]];
}

void Ledger::replyLost(const std::string& handle, const std::string& text) {
  for (int i = 0; i < 4; ++i)
    if (text == replyTo(kTexts[i])) ++contacts_[handle].repliesLost[kTexts[i]];
}

void Ledger::botCommand(const std::string& host, const msnp::Command& command) {
  if (host != kNotificationHost || (command.name != "ADD" && command.name != "REM")) return;
  Contact& c = contacts_[std::string(command.field(2))];
  if (command.field(1) == "FL") c.removalOutstanding = false;  // carried out, or overtaken by an add
  if (command.name != "ADD") return;
  std::uint64_t* sent = command.field(1) == "FL"   ? &c.botAddsForward
                        : command.field(1) == "AL" ? &c.botAddsAllow
                                                   : nullptr;
  if (!sent) return;
  // The listener adds once per notice: more adds than notices is one
  // notice's add written twice. A removal may add to the allow list too,
  // where the add-back's entry never arrived.
  const std::uint64_t allowed = c.notices + (sent == &c.botAddsAllow ? c.removeusers : 0);
  if (++*sent > allowed)
    violate("added twice by one notice",
            "the bot's ADD " + std::string(command.field(1)) + " " + std::string(command.field(2)) +
                " number " + std::to_string(*sent) + " after " + std::to_string(c.notices) + " notices");
}

void Ledger::textDelivered(const std::string& handle, const std::string& text) {
  ++contacts_[handle].delivered[text];
}

void Ledger::unacknowledged(const std::string& handle, std::uint64_t pieces) {
  contacts_[handle].unknownFate += pieces;
}

void Ledger::noticed(const std::string& handle, int run, bool answered) {
  Contact& c = contacts_[handle];
  ++c.notices;
  ++counts_.addBacks;
  // More notices in a run than adds the contact made (and one for an add
  // from before the run), though the adds they were answered with took
  // effect (the contact is on the FL and the AL): one add told twice.
  // One raised while the contact is not on both lists yet answers an add
  // still open: the run's earlier notices did not take (their adds were lost
  // with a link) and were rightly told again.
  if (!answered) c.runNotices = 0;
  ++c.runNotices;
  if (answered && c.runNotices > c.addsSent - c.addsBeforeRun + 1)
    violate("notice twice for one add", handle + " told " + std::to_string(c.runNotices) + " times in run " +
                                            std::to_string(run) + " for " +
                                            std::to_string(c.addsSent - c.addsBeforeRun) + " adds in it");
  // Told of an add sent before a removeuser it has heard since: the bot
  // learnt of the two in the other order.
  if (c.lastAddAt >= 0 && c.removeuserHeardAt > c.lastAddAt) c.crossedRemoveuser = true;
  c.noticeRun = run;
  c.noticeEpoch = c.addEpoch;
}

void Ledger::heard(const std::string& handle, const std::string& text) {
  Contact& c = contacts_[handle];
  ++c.heard[text];
  if (text == "removeuser") {
    ++c.removeusers;
    c.removeuserHeardAt = scheduler_.now();
    c.removalOutstanding = true;
  }
  // Sent before the add was read, and heard after the add was sent: the
  // two crossed on their different connections.
  if (text == "removeuser" && c.lastAddAt >= 0 && c.lastAddAt < scheduler_.now() && c.removeuserSentAt >= 0 &&
      (c.addInFlight || c.addArrivedAt > c.removeuserSentAt)) {
    c.crossedRemoveuser = true;
  }
  if (text == "removeuser" && (c.noticeEpoch == c.addEpoch || !c.addNeedsNotice)) {
    c.removeuserAt = scheduler_.now();
    c.removalMayBeLost = false;
    ++counts_.removals;
  }
}

void Ledger::processEnded(const ServerModel& server) {
  const msnserver::Account& bot = server.account(kBotHandle);
  for (auto& [handle, c] : contacts_) {
    // Its REM FL may still be on its way (a dead process's written bytes
    // are still sent) or never written: it may land or not.
    if (c.removeuserAt >= 0 && bot.isOn(msnserver::ListKind::Forward, handle)) c.removalMayBeLost = true;
    for (const auto& [text, heard] : c.heard) {
      const std::uint64_t accounted = c.replied[text] + c.lostWithProcess[text];
      if (isKeyword(text) && heard > accounted) c.lostWithProcess[text] += heard - accounted;
    }
  }
}

void Ledger::givenUp(const std::string& handle) { ++contacts_[handle].givenUp; }

void Ledger::checkLists(const ServerModel& server, int contacts) {
  const msnserver::Account& bot = server.account(kBotHandle);
  for (int i = 0; i < contacts; ++i) {
    const std::string handle = contactHandle(i);
    const Contact& c = contacts_[handle];
    const bool theyHaveUs = server.account(handle).isOn(msnserver::ListKind::Forward, kBotHandle);
    const bool removedSince = c.removeuserAt > c.lastAddAt;
    const bool onForward = bot.isOn(msnserver::ListKind::Forward, handle);
    const bool onAllow = bot.isOn(msnserver::ListKind::Allow, handle);
    // A re-add by someone the bot removed looks, in a sync, like the
    // removal itself (allow list, no forward list): only a live add tells
    // them apart, so such an add is not held to this.
    if (theyHaveUs && c.lastAddAt >= 0 && !c.blockedSinceAdd && !removedSince && !c.ambiguousAdd &&
        !c.crossedRemoveuser && !(onForward && onAllow))
      violate("added but not added back", handle + " added the bot at " + clockText(c.lastAddAt) +
                                              " and is " + (onForward ? "" : "not ") + "on its FL, " +
                                              (onAllow ? "" : "not ") + "on its AL");
    if (removedSince && onForward && !c.crossedRemoveuser && !c.removalMayBeLost)
      violate("removeuser but on the forward list",
              handle + " wrote removeuser at " + clockText(c.removeuserAt) + " and is on the bot's FL");
  }
}

void Ledger::checkIdle(std::size_t switchboards, std::size_t pieces) {
  if (switchboards != 0)
    violate("switchboards left when idle", std::to_string(switchboards) + " switchboards open");
  if (pieces != 0) violate("pieces left when idle", std::to_string(pieces) + " pieces waiting");
}

void Ledger::checkReplies() {
  for (const auto& [handle, c] : contacts_) {
    for (int i = 0; i < kTextCount; ++i) {
      const std::string text = kTexts[i];
      auto count = [&](const std::map<std::string, std::uint64_t>& m) {
        auto found = m.find(text);
        return found == m.end() ? std::uint64_t{0} : found->second;
      };
      const std::uint64_t delivered = count(c.delivered), heard = count(c.heard), replied = count(c.replied),
                          lost = count(c.lostWithProcess) + count(c.repliesLost);
      if (heard != delivered)
        violate("text not heard once", handle + " \"" + text + "\": " + std::to_string(delivered) +
                                           " reached the Messenger, the listener heard " +
                                           std::to_string(heard));
      if (!isKeyword(text)) continue;
      counts_.replies += heard;
      if (replied + c.givenUp + lost < heard)
        violate("keyword unanswered", handle + " \"" + text + "\": heard " + std::to_string(heard) +
                                          ", answered " + std::to_string(replied) + ", " +
                                          std::to_string(c.givenUp) + " given up and logged, " +
                                          std::to_string(lost) + " lost with a process or a server");
      if (replied > heard + c.unknownFate)
        violate("keyword answered twice", handle + " \"" + text + "\": heard " + std::to_string(heard) +
                                              ", answered " + std::to_string(replied) + ", " +
                                              std::to_string(c.unknownFate) + " of unknown fate");
    }
  }
}

}  // namespace sim

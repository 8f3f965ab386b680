/*
 * Puts the dispatch, notification and switchboard services behind three host names and wraps them
 * in faults. accept finds the service for a host; intercept sees the bot's commands first, answers
 * a few itself and leaves the rest to the service. refuseNext and latePings arm faults that later
 * commands use up, while restart and outOther act at once through the network, so attach has to
 * come before them.
 */
#include "ServerModel.h"

#include "Invariants.h"

namespace sim {
namespace {

std::vector<msnserver::AccountEntry> accountsFor(int contacts) {
  std::vector<msnserver::AccountEntry> accounts = {{kBotHandle, kBotPassword, "Auto Bot"}};
  for (int i = 0; i < contacts; ++i)
    accounts.push_back({contactHandle(i), contactPassword(i), "Contact " + std::to_string(i)});
  return accounts;
}

std::string address(const std::string& host) { return host + ":1863"; }

}  // namespace

std::string contactHandle(int index) { return "c" + std::to_string(index) + "@sim.test"; }
std::string contactPassword(int index) { return "pw" + std::to_string(index); }

ServerModel::ServerModel(Scheduler& scheduler, std::uint64_t seed, int contacts, Ledger& ledger)
    : scheduler_(scheduler), ledger_(ledger), directory_(accountsFor(contacts)), random_(seed) {
  startServices(false);
}

// The notification service is built from *switchboard_, so it goes before the switchboards are
// replaced and comes back after. Keeping them needs a service from an earlier call, hence the
// false in the constructor.
void ServerModel::startServices(bool keepSwitchboards) {
  // MSNP7 at most: the MD5 log-in, without a Passport service to simulate.
  dispatch_.reset();
  notification_.reset();
  if (!keepSwitchboards)
    switchboard_ = std::make_unique<msnserver::SwitchboardService>(directory_, online_, random_,
                                                                   address(kSwitchboardHost));
  notification_ = std::make_unique<msnserver::NotificationService>(
      directory_, online_, *switchboard_, random_, msnserver::NotificationOptions{true, 7, nullptr});
  dispatch_ =
      std::make_unique<msnserver::DispatchService>(address(kDispatchHost), address(kNotificationHost), 7);
}

msnserver::CommandHandler* ServerModel::accept(const std::string& host) {
  const Millis now = scheduler_.now();
  if (host == kDispatchHost) return now < downUntil_ ? nullptr : dispatch_.get();
  if (host == kNotificationHost) return now < downUntil_ ? nullptr : notification_.get();
  // The switchboards have a deadline of their own, so a restart that keeps them does not make them
  // unreachable while the other two are down.
  if (host == kSwitchboardHost) return now < switchboardDownUntil_ ? nullptr : switchboard_.get();
  return nullptr;
}

bool ServerModel::intercept(LinkId link, const std::string& host, msnserver::Peer& peer,
                            const msnp::Command& command) {
  ledger_.botCommand(host, command);
  const bool loginStart = command.name == "USR" && command.field(2) == "I";
  // The host is not checked, so the next log-in to start takes the refusal, at dispatch or at
  // notification. With 500 armed, "USR 3 MD5 I ..." is answered by 500 with the id 3, and the link
  // closes.
  if (loginStart && refuseLogin_) {
    peer.send(msnp::formatLine(std::to_string(*refuseLogin_), {std::string(command.field(0))}));
    peer.close();
    refuseLogin_.reset();
    return true;
  }
  if (host == kNotificationHost && command.name == "XFR" && refuseTransfer_) {
    peer.send(msnp::formatLine(std::to_string(*refuseTransfer_), {std::string(command.field(0))}));
    refuseTransfer_.reset();
    return true;
  }
  if (host == kNotificationHost && command.name == "PNG" && latePings_ > 0) {
    --latePings_;
    // Holds the link's id and not the peer, since the link may be gone when the answer is due; the
    // send then does nothing.
    scheduler_.after(lateBy_, [this, link] { network_->serverSendTo(link, "QNG\r\n"); });
    return true;
  }
  return false;
}

// Links hold plain pointers to the services, so they are dropped before startServices destroys
// what they point to. The new services exist at once, but accept hides them until the time down is
// over.
void ServerModel::restart(bool keepSwitchboards, Millis down) {
  // Every service in the process ends with it; the lists stay.
  network_->dropHost(kDispatchHost);
  network_->dropHost(kNotificationHost);
  if (!keepSwitchboards) network_->dropHost(kSwitchboardHost);
  startServices(keepSwitchboards);
  downUntil_ = scheduler_.now() + down;
  if (!keepSwitchboards) switchboardDownUntil_ = downUntil_;
}

void ServerModel::refuseNext(int code, bool switchboardRequest) {
  (switchboardRequest ? refuseTransfer_ : refuseLogin_) = code;
}

void ServerModel::latePings(int count, Millis late) {
  latePings_ = count;
  lateBy_ = late;
}

// Late answers already scheduled still go out, and a restart's time down runs on.
void ServerModel::clearFaults() {
  refuseLogin_.reset();
  refuseTransfer_.reset();
  latePings_ = 0;
}

void ServerModel::outOther() {
  // The account logged in elsewhere: the server tells the session that is
  // logged in, and closes it.
  const msnserver::OnlineUser* session = online_.find(kBotHandle);
  if (!session) return;
  // The list is a copy, so closing a link inside the loop does not disturb it.
  for (LinkId link : network_->faultyLinks()) {
    if (network_->serverPeerOf(link) == session->peer) {
      network_->serverSendTo(link, "OUT OTH\r\n");
      network_->serverCloseOf(link);
    }
  }
}

}  // namespace sim

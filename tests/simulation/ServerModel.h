// The loopback server's own services (dispatch, notification, switchboard)
// over one in-memory directory, run on the simulated network, with the
// server's faults around them: restarts that keep or lose the
// switchboards, refusals for now (500, 600), OUT OTH, late ping answers.
// The directory outlives restarts: lists are the network's, not a process's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Accounts.h"
#include "Directory.h"
#include "DispatchService.h"
#include "Network.h"
#include "NotificationService.h"
#include "OnlineUsers.h"
#include "Random.h"
#include "SwitchboardService.h"

namespace sim {

class Ledger;

inline const std::string kDispatchHost = "ds.sim";
inline const std::string kNotificationHost = "ns.sim";
inline const std::string kSwitchboardHost = "sb.sim";
inline const std::string kBotHandle = "bot@sim.test";
inline const std::string kBotPassword = "bot-secret";
std::string contactHandle(int index);
std::string contactPassword(int index);

class ServerModel final : public ServerSide {
 public:
  ServerModel(Scheduler& scheduler, std::uint64_t seed, int contacts, Ledger& ledger);
  void attach(Network& network) { network_ = &network; }

  msnserver::CommandHandler* accept(const std::string& host) override;
  bool intercept(LinkId link, const std::string& host, msnserver::Peer& peer,
                 const msnp::Command& command) override;

  void restart(bool keepSwitchboards, Millis down);
  void refuseNext(int code, bool switchboardRequest);
  void latePings(int count, Millis late);
  void outOther();
  void clearFaults();

  const msnserver::Account& account(const std::string& handle) const { return *directory_.find(handle); }

 private:
  void startServices(bool keepSwitchboards);

  Scheduler& scheduler_;
  Ledger& ledger_;
  Network* network_ = nullptr;
  msnserver::Directory directory_;
  msnserver::OnlineUsers online_;
  msnserver::Random random_;
  std::unique_ptr<msnserver::SwitchboardService> switchboard_;
  std::unique_ptr<msnserver::NotificationService> notification_;
  std::unique_ptr<msnserver::DispatchService> dispatch_;
  Millis downUntil_ = 0;
  Millis switchboardDownUntil_ = 0;
  std::optional<int> refuseLogin_;
  std::optional<int> refuseTransfer_;
  int latePings_ = 0;
  Millis lateBy_ = 0;
};

}  // namespace sim

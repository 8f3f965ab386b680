// A contact's client: logs in by MD5 to the notification service, changes
// its lists, opens switchboards to the bot, writes, answers the bot's
// invitations and reads its replies. Its links only delay: the faults
// under test are the bot's.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CommandReader.h"
#include "Network.h"
#include "Plan.h"

namespace sim {

class Ledger;
class ServerModel;

class Contact final : public LinkClient {
 public:
  Contact(int index, Scheduler& scheduler, Network& network, Ledger& ledger, const ServerModel& server,
          Prng& prng);

  void act(const Step& step);
  // The eventful part is over: nothing new is written or changed, its
  // switchboards are left; it still answers the bot.
  void quieten();

  void connected(LinkId link) override;
  void received(LinkId link, std::string_view bytes) override;
  void closed(LinkId link) override;
  void lost(LinkId link, std::string_view bytes) override;
  void serverRead(LinkId link, const msnp::Command& command) override;

 private:
  enum class State { Offline, LoggingIn, Online };
  struct Switchboard {
    msnp::CommandReader reader{msnp::Sender::Server};
    std::string greeting;  // USR or ANS, sent once connected
    bool botHere = false;
    std::vector<std::string> waiting;  // texts until the bot has joined
    bool leaving = false;              // OUT sent: read on until the server closes
  };

  void login();
  void logout();
  void runQueued();
  void perform(const Step& step);
  void write(const std::string& text);
  void sendText(LinkId link, const std::string& text);
  void leaveSwitchboards();
  void leave(LinkId link);
  void onNotification(const msnp::Command& command);
  void onSwitchboard(LinkId link, Switchboard& board, const msnp::Command& command);
  void sendNs(const std::string& line);
  std::string trId() { return std::to_string(nextTrId_++); }

  int index_;
  std::string handle_;
  Scheduler& scheduler_;
  Network& network_;
  Ledger& ledger_;
  const ServerModel& server_;
  Prng& prng_;
  State state_ = State::Offline;
  bool wantOnline_ = true;
  bool quiet_ = false;
  LinkId ns_ = 0;
  std::unique_ptr<msnp::CommandReader> nsReader_;
  std::uint32_t nextTrId_ = 1;
  std::deque<Step> queued_;            // steps waiting for the log-in
  std::vector<std::string> transfer_;  // texts waiting for an XFR SB answer
  bool transferAsked_ = false;
  // Whether the bot is on our forward list, as our own commands made it:
  // the add is news from the moment the server reads it, which may be
  // before our reply comes back, so it is recorded as it is sent.
  bool botOnList_ = false;
  std::map<LinkId, Switchboard> switchboards_;
};

}  // namespace sim

// The bot: the real msnp::Messenger, driven as the library's io service
// drives it (each read's commands, then the actions; a wake-up at
// wakeAt()), with a recording stand-in for the bot's listener that answers
// as the bot does: a notice with addUser, "removeuser" with removeUser
// (both posted, as from the listener they are), a keyword with its reply
// (sent at once, from inside the listener operation).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "CommandReader.h"
#include "Messenger.h"
#include "Network.h"

namespace sim {

class Ledger;
class ServerModel;

class Bot final : public LinkClient {
 public:
  Bot(Scheduler& scheduler, Network& network, Ledger& ledger, const ServerModel& server, std::uint64_t seed);

  // A new process: a new Messenger and a new run; the old one's links die
  // with it.
  void start(bool wrongPassword);
  void logout();  // setStatus(3)
  void login();   // setStatus(5) again, on the same Messenger
  // Whether the operator must step in: retries ended, logged out, or a
  // wrong password that keeps it from logging in.
  bool needsOperator() const { return retriesEnded_ || wrongPassword_; }
  std::size_t switchboards() const { return messenger_ ? messenger_->switchboardCount() : 0; }
  std::size_t pieces() const { return messenger_ ? messenger_->waitingPieces() : 0; }
  bool online() const { return messenger_ && messenger_->online(); }
  // The latest lines the Messenger logged, for a failed seed's history.
  const std::deque<std::string>& recentLog() const { return recentLog_; }

  void connected(LinkId link) override;
  void received(LinkId link, std::string_view bytes) override;
  void closed(LinkId link) override;

 private:
  struct Connection {
    msnp::ConnectionId id = 0;
    bool switchboard = false;
    msnp::CommandReader reader{msnp::Sender::Server};
    std::string contact;  // on a switchboard, who joined it
    std::uint64_t sent = 0;
    std::uint64_t answered = 0;  // ACK or NAK read
  };

  void carryOut();
  void hear(const msnp::Event& event);
  void post(std::function<void()> work);
  void scheduleWake();
  void gone(Connection& connection);
  void forget(LinkId link);
  void note(const std::string& line);
  msnp::TimePoint now() const { return toTimePoint(scheduler_.now()); }

  Scheduler& scheduler_;
  Network& network_;
  Ledger& ledger_;
  const ServerModel& server_;
  std::uint64_t seed_;
  std::unique_ptr<msnp::Messenger> messenger_;
  int incarnation_ = 0;
  int run_ = 0;
  bool wrongPassword_ = false;
  bool retriesEnded_ = false;  // a refusal, OUT OTH or setStatus(3) read or made
  bool delivering_ = false;
  std::deque<msnp::Event> events_;
  std::map<LinkId, Connection> connections_;
  std::map<msnp::ConnectionId, LinkId> links_;
  std::uint64_t wakeToken_ = 0;
  Millis lastWakeAt_ = -1;
  int wakesAtOnce_ = 0;
  std::deque<std::string> recentLog_;
};

}  // namespace sim

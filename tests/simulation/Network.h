// The simulated network between clients (the bot's Messenger, the contacts)
// and the server's services. Each link carries two byte streams that keep
// their order; reads are split and joined at random, delayed, and a bot's
// link can be cut between any two bytes, or silently (the server side goes,
// the bot hears nothing). The server side is a msnserver::Peer, so the
// loopback server's own services run on it unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CommandReader.h"
#include "Peer.h"
#include "Prng.h"
#include "Scheduler.h"

namespace sim {

using LinkId = std::uint64_t;

// The client's side of links. Calls come from scheduled events only, never
// from inside a call the client made.
class LinkClient {
 public:
  virtual void connected(LinkId link) = 0;
  virtual void received(LinkId link, std::string_view bytes) = 0;
  // The link is gone: refused, reset, or closed by the server.
  virtual void closed(LinkId link) = 0;
  // Bytes on their way to the client that the link's end lost: a server that
  // restarts takes what it had sent, acknowledged or not, with it.
  virtual void lost(LinkId /*link*/, std::string_view /*bytes*/) {}
  // The server has read one of the client's commands (contacts' links only).
  virtual void serverRead(LinkId /*link*/, const msnp::Command& /*command*/) {}

 protected:
  ~LinkClient() = default;
};

// What the server offers the network: a service per host, and a look at the
// bot's commands before its service sees them (for the server's faults).
class ServerSide {
 public:
  // The service behind `host`, or null when it is down or unknown.
  virtual msnserver::CommandHandler* accept(const std::string& host) = 0;
  // True when the command was answered by a fault instead of the service.
  virtual bool intercept(LinkId link, const std::string& host, msnserver::Peer& peer,
                         const msnp::Command& command) = 0;

 protected:
  ~ServerSide() = default;
};

struct NetworkCounts {
  std::uint64_t linksCut = 0;
  std::uint64_t bytesToBot = 0;
};

class Network {
 public:
  Network(Scheduler& scheduler, Prng& prng, ServerSide& server)
      : scheduler_(scheduler), prng_(prng), server_(server) {}
  ~Network();

  // `faulty` links (the bot's) suffer the faults; contacts' links only delay.
  LinkId open(LinkClient& client, const std::string& host, bool faulty);
  void send(LinkId link, std::string bytes);
  // The client closes once what it sent has gone; it hears nothing more.
  void close(LinkId link);

  // Faults on the bot's links, in the order they were opened and still open.
  std::vector<LinkId> faultyLinks() const;
  void cut(LinkId link, bool towardClient, std::size_t afterBytes, bool silent);
  void delay(LinkId link, Millis extra, Millis until);
  // Every link to these hosts ends at once, as when the server's process
  // dies: both sides hear of it.
  void dropHost(const std::string& host);
  // The client's side ends without a word to the server's (a process that
  // died): the server notices as its socket closes.
  void dropClient(LinkId link);
  // The server writes to, or closes, a link it still has (for answers sent
  // late, and OUT OTH); nothing when it has gone.
  void serverSendTo(LinkId link, std::string bytes);
  void serverCloseOf(LinkId link);
  const std::string* hostOf(LinkId link) const;
  // The service's view of a link, or null once it has gone.
  const msnserver::Peer* serverPeerOf(LinkId link) const;
  bool isOpen(LinkId link) const;
  const NetworkCounts& counts() const { return counts_; }

 private:
  struct Pipe {
    std::string bytes;
    bool readScheduled = false;
    Millis lastAt = 0;
    std::optional<std::size_t> cutAfter;
  };
  struct Link;
  // The server's side of one link, as the services see it.
  class ServerEnd final : public msnserver::Peer {
   public:
    ServerEnd(Network& network, Link& link) : network_(network), link_(link) {}
    void send(std::string command) override { network_.serverSend(link_, std::move(command)); }
    void close() override { network_.serverClose(link_); }
    void setLabel(std::string) override {}

   private:
    Network& network_;
    Link& link_;
  };
  struct Link {
    LinkId id = 0;
    LinkClient* client = nullptr;
    std::string host;
    bool faulty = false;
    bool connected = false;
    bool clientOpen = true;  // the client still has it
    bool clientClosing = false;
    bool serverOpen = false;  // the service has it and has not been told it ended
    bool serverClosing = false;
    bool silentCut = false;  // cut without a word: the client writes into the void
    bool cutSilently = false;
    msnserver::CommandHandler* handler = nullptr;
    std::unique_ptr<ServerEnd> end;
    std::unique_ptr<msnp::CommandReader> reader;  // what the server reads
    Pipe up;                                      // client to server
    Pipe down;                                    // server to client
    Millis extraDelay = 0;
    Millis extraUntil = 0;
  };

  Link* find(LinkId id);
  void serverSend(Link& link, std::string bytes);
  void serverClose(Link& link);
  void schedule(Link& link, bool downward);
  void readUp(LinkId id);
  void readDown(LinkId id);
  std::size_t chunkOf(Pipe& pipe);
  Millis latency(const Link& link);
  void kill(Link& link, bool silent);
  void endServer(Link& link);
  void endClient(Link& link, bool tell);
  void forgetIfDone(LinkId id);

  Scheduler& scheduler_;
  Prng& prng_;
  ServerSide& server_;
  std::map<LinkId, std::unique_ptr<Link>> links_;
  LinkId nextId_ = 1;
  NetworkCounts counts_;
};

}  // namespace sim

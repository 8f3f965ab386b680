// The seam between the protocol services and the sockets: a service sees a
// connection only as a Peer, and the network layer sees a service only as a
// CommandHandler. Everything runs on the server's one io thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Command.h"

namespace msnserver {

class Peer {
 public:
  // Queues one whole command for writing. Never calls back into a service.
  virtual void send(std::string command) = 0;
  // Writes what is queued, then closes. Later sends are dropped, and no more
  // commands are delivered. The close itself happens later, never inside
  // this call, so a service may call it while handling a command.
  virtual void close() = 0;
  // Names the connection in the trace, e.g. by its handle once logged in.
  virtual void setLabel(std::string label) = 0;

 protected:
  ~Peer() = default;
};

class CommandHandler {
 public:
  virtual void onCommand(Peer& peer, const msnp::Command& command) = 0;
  // Exactly once per connection, after its last command. The handler must
  // drop every reference to `peer` before returning.
  virtual void onDisconnect(Peer& peer) = 0;

 protected:
  ~CommandHandler() = default;
};

inline void sendLine(Peer& peer, std::string_view name, const std::vector<std::string>& fields) {
  peer.send(msnp::formatLine(name, fields));
}

inline void sendError(Peer& peer, int code, std::string_view trId) {
  peer.send(msnp::formatLine(std::to_string(code), {std::string(trId)}));
}

// Commands that carry no TrID from a client.
inline bool hasNoTrId(std::string_view name) { return name == "PNG" || name == "OUT"; }

}  // namespace msnserver

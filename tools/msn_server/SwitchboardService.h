// Switchboards: conversations, each a set of connections. Io thread only.
//
// A connection starts Waiting and joins a session in one of two ways:
//   USR t handle cookie          (cookie from XFR SB)  -> USR t OK; a new session
//   ANS t handle cookie sessid   (cookie from RNG)     -> IRO..., ANS t OK; JOI to the others
// In a session: CAL t handle -> CAL t RINGING sessid and RNG to the callee's
// notification connection; MSG t U|N|A len -> relayed to every other member,
// with ACK/NAK as the mode asks; OUT leaves. Leaving (OUT or socket close)
// sends BYE to the others; a session ends with its last member, and its
// open invitations with it. Anything else while Waiting closes the socket.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Directory.h"
#include "OnlineUsers.h"
#include "Peer.h"
#include "Random.h"

namespace msnserver {

struct SwitchboardLimits {
  std::size_t maxPayloadBytes = 1664;  // larger messages are refused (NAK)
  std::size_t maxMembers = 16;         // members and invitations per session (713 beyond)
  std::size_t maxCookies = 4096;       // unused XFR SB cookies kept; the oldest go first
};

class SwitchboardService : public CommandHandler {
 public:
  SwitchboardService(Directory& directory, OnlineUsers& online, Random& random, std::string ownAddress,
                     SwitchboardLimits limits = {});

  const std::string& address() const { return ownAddress_; }
  // A one-use ticket for "USR t handle cookie", handed out by XFR SB.
  std::string issueCookie(const std::string& handle);

  void onCommand(Peer& peer, const msnp::Command& command) override;
  void onDisconnect(Peer& peer) override;

 private:
  struct Invitation {
    std::string handle;
    std::string cookie;
  };
  struct Session {
    std::string id;
    std::vector<Peer*> members;
    std::vector<Invitation> invitations;
  };
  struct Member {
    std::string handle;
    Session* session = nullptr;
    bool closed = false;
  };

  void startSession(Peer& peer, Member& member, const msnp::Command& command, const std::string& trId);
  void joinSession(Peer& peer, Member& member, const msnp::Command& command, const std::string& trId);
  void call(Peer& peer, Member& member, const msnp::Command& command, const std::string& trId);
  void relay(Peer& peer, Member& member, const msnp::Command& command, const std::string& trId);
  // Takes the connection out of its session (BYE to the others) and closes it.
  void leave(Peer& peer, Member& member);
  std::string encodedNameOf(const std::string& handle) const;

  Directory& directory_;
  OnlineUsers& online_;
  Random& random_;
  std::string ownAddress_;
  SwitchboardLimits limits_;
  std::unordered_map<Peer*, Member> members_;
  std::map<std::string, std::unique_ptr<Session>, std::less<>> sessions_;
  std::map<std::string, std::string, std::less<>> cookies_;  // cookie -> handle
  std::deque<std::string> cookieOrder_;                      // oldest first
  std::uint64_t nextSessionId_;
};

}  // namespace msnserver

// The notification service: log-in with a real MD5 password check, list
// synchronisation and changes, presence, and the way into switchboards.
// Io thread only.
//
// A connection goes through:
//   Handshake --USR MD5 I--> Challenged --USR MD5 S (right digest)--> LoggedIn
//   Handshake --USR TWN I--> Challenged (policy sent) --USR TWN S (a ticket
//     issued to that account)--> LoggedIn                          (MSNP8)
//        any stage --OUT, socket close, 911, protocol violation--> Closed
// Once logged in it is in OnlineUsers with status "FLN" until its first CHG;
// only then does it show to watchers, get ILN for its forward list, get
// NLN/FLN pushes and (MSNP6+) a CHL.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>

#include "Directory.h"
#include "Handshake.h"
#include "OnlineUsers.h"
#include "PassportService.h"
#include "Peer.h"
#include "Random.h"

namespace msnserver {

class SwitchboardService;

struct NotificationOptions {
  // Send "CHL 0 n" after the first CHG of MSNP6+ clients and check the QRY.
  bool sendChallenge = true;
  // The highest MSNP version answered to VER: 8 only with a Passport service.
  int highestVersion = kHighestMd5Version;
  Tickets* tickets = nullptr;  // the Passport service's, for MSNP8
};

class NotificationService : public CommandHandler {
 public:
  NotificationService(Directory& directory, OnlineUsers& online, SwitchboardService& switchboard,
                      Random& random, NotificationOptions options);

  void onCommand(Peer& peer, const msnp::Command& command) override;
  void onDisconnect(Peer& peer) override;

 private:
  enum class Stage { Handshake, Challenged, LoggedIn, Closed };
  struct Session {
    int version = 0;
    Stage stage = Stage::Handshake;
    std::string handle;            // from USR I; proven once LoggedIn
    std::string challenge;         // of USR MD5 S
    std::string pendingChallenge;  // CHL sent, QRY not yet seen
  };

  void logIn(Peer& peer, Session& session, const msnp::Command& command, const std::string& trId);
  void serve(Peer& peer, Session& session, Account& me, const msnp::Command& command,
             const std::string& trId);
  void changeStatus(Peer& peer, Session& session, Account& me, const msnp::Command& command,
                    const std::string& trId);
  void transferToSwitchboard(Peer& peer, const Account& me, const msnp::Command& command,
                             const std::string& trId);
  void answerChallenge(Peer& peer, Session& session, const msnp::Command& command, const std::string& trId);
  // Ends the session: closes the peer and, if it was the account's live
  // session, takes the account offline for its watchers.
  void endSession(Peer& peer, Session& session);

  // Lists and settings (NotificationLists.cpp).
  void synchronize(Peer& peer, const Session& session, const Account& me, const msnp::Command& command,
                   const std::string& trId);
  void synchronizeMsnp8(Peer& peer, const Account& me, const msnp::Command& command, const std::string& trId);
  void addToList(Peer& peer, Session& session, Account& me, const msnp::Command& command,
                 const std::string& trId);
  void removeFromList(Peer& peer, Session& session, Account& me, const msnp::Command& command,
                      const std::string& trId);
  void setPrivacy(Peer& peer, Account& me, const msnp::Command& command, const std::string& trId);
  void rename(Peer& peer, Account& me, const msnp::Command& command, const std::string& trId);

  // Runs `change` (to owner's presence, privacy or name), then tells each
  // watcher (an online account with owner on its FL) whose view of owner
  // changed; with `nameChanged`, every watcher that sees owner online.
  void updateWatchers(Account& owner, const std::function<void()>& change, bool nameChanged = false);
  // Sends `command` to the account's notification connection, if logged in.
  void pushTo(std::string_view handle, std::string command);

  Directory& directory_;
  OnlineUsers& online_;
  SwitchboardService& switchboard_;
  Random& random_;
  NotificationOptions options_;
  std::unordered_map<Peer*, Session> sessions_;
};

}  // namespace msnserver

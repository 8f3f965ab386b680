// The dispatch service: negotiates the version, then redirects every log-in
// to the notification service with XFR NS and closes. Io thread only.
//
//   VER -> INF -> USR MD5 I handle -> XFR NS (field shape per version), close
#pragma once

#include <string>
#include <unordered_map>

#include "Peer.h"

namespace msnserver {

class DispatchService : public CommandHandler {
 public:
  // `highestVersion`: the highest MSNP version answered to VER.
  DispatchService(std::string ownAddress, std::string notificationAddress, int highestVersion);

  void onCommand(Peer& peer, const msnp::Command& command) override;
  void onDisconnect(Peer& peer) override;

 private:
  std::string ownAddress_;
  std::string notificationAddress_;
  int highestVersion_;
  std::unordered_map<Peer*, int> versions_;
};

// "XFR t NS addr" for MSNP2, "... 0" from 3, "... 0 dispatch-addr" from 7.
std::vector<std::string> notificationRedirect(int version, const std::string& trId,
                                              const std::string& notificationAddress,
                                              const std::string& dispatchAddress);

}  // namespace msnserver

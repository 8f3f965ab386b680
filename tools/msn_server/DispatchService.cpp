/*
 * Sends clients on to the notification server. A peer first settles its protocol version in the
 * handshake; its USR is then answered with a redirect or an error, and the connection is closed
 * either way. No account is looked up here.
 */
#include "DispatchService.h"

#include "Handshake.h"

namespace msnserver {

std::vector<std::string> notificationRedirect(int version, const std::string& trId,
                                              const std::string& notificationAddress,
                                              const std::string& dispatchAddress) {
  // Version 2 gets three fields, version 3 gets four, and version 8 gets all five.
  std::vector<std::string> fields = {trId, "NS", notificationAddress};
  if (version >= 3) fields.push_back("0");
  if (version >= 7) fields.push_back(dispatchAddress);
  return fields;
}

DispatchService::DispatchService(std::string ownAddress, std::string notificationAddress, int highestVersion)
    : ownAddress_(std::move(ownAddress)),
      notificationAddress_(std::move(notificationAddress)),
      highestVersion_(highestVersion) {}

void DispatchService::onCommand(Peer& peer, const msnp::Command& command) {
  // A new peer starts at 0, meaning no version agreed, and USR is not served until that changes.
  int& version = versions_[&peer];
  if (answerHandshake(peer, command, version, highestVersion_) != HandshakeStep::NotHandshake) return;

  if (command.name == "USR" && version != 0) {
    auto trId = requireTrId(peer, command);
    if (!trId) return;
    const std::string_view scheme = version >= 8 ? "TWN" : "MD5";
    if (command.field(1) != scheme || command.field(2) != "I" || command.field(3).empty()) {
      sendError(peer, 911, *trId);
    } else {
      sendLine(peer, "XFR", notificationRedirect(version, *trId, notificationAddress_, ownAddress_));
    }
    // What was just sent still goes out, as Connection::close() writes its queue first.
    peer.close();
    return;
  }
  if (command.name == "PNG") {
    peer.send("QNG\r\n");
    return;
  }
  // OUT, or anything a dispatch server does not serve.
  peer.close();
}

// The key is an address that a later peer may reuse; a leftover entry would give that peer the old
// version.
void DispatchService::onDisconnect(Peer& peer) { versions_.erase(&peer); }

}  // namespace msnserver

/*
 * Answers the opening commands for the connection's owner. The negotiated version lives in the
 * caller's variable, where 0 means that no VER has succeeded yet, and the returned step tells the
 * caller whether anything is left to do. A command without a usable TrID gets no reply, just a
 * close.
 */
#include "Handshake.h"

namespace msnserver {

int pickVersion(const msnp::Command& ver, int highest) {
  int best = 0;
  for (std::size_t i = 1; i < ver.fields.size(); ++i) {
    std::string_view offered = ver.fields[i];
    // One digit is all that fits, so "MSNP10" is skipped for its length. With `highest` 7, the
    // offer "MSNP8 MSNP7 CVR0" gives 7: 8 is over the limit and CVR0 is too short.
    if (offered.size() != 5 || offered.substr(0, 4) != "MSNP") continue;
    int number = offered[4] - '0';
    if (number >= kLowestVersion && number <= highest && number > best) best = number;
  }
  return best;
}

std::optional<std::string> requireTrId(Peer& peer, const msnp::Command& command) {
  if (!command.trId()) {
    peer.close();
    return std::nullopt;
  }
  return std::string(command.field(0));
}

HandshakeStep answerHandshake(Peer& peer, const msnp::Command& command, int& version, int highest) {
  const std::string& name = command.name;
  if (name != "VER" && name != "INF" && name != "CVR") return HandshakeStep::NotHandshake;
  auto trId = requireTrId(peer, command);
  if (!trId) return HandshakeStep::Closed;

  if (name == "VER") {
    version = pickVersion(command, highest);
    if (version == 0) {
      sendLine(peer, "VER", {*trId, "0"});
      peer.close();
      return HandshakeStep::Closed;
    }
    sendLine(peer, "VER", {*trId, "MSNP" + std::to_string(version)});
    return HandshakeStep::Answered;
  }
  if (version == 0 || (name == "INF" && version >= 8)) {  // before any version, or INF in MSNP8
    peer.close();
    return HandshakeStep::Closed;
  }
  if (name == "INF") {
    sendLine(peer, "INF", {*trId, "MD5"});
  } else {
    const std::string url = "http://127.0.0.1/";
    sendLine(peer, "CVR", {*trId, "1.0.0000", "1.0.0000", "1.0.0000", url, url});
  }
  return HandshakeStep::Answered;
}

}  // namespace msnserver

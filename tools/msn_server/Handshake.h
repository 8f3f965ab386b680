// The start every dispatch and notification connection shares: VER picks the
// protocol version, INF names the MD5 scheme, CVR is answered for clients
// that send it although MSNP2-7 do not need it.
#pragma once

#include "Peer.h"

namespace msnserver {

inline constexpr int kLowestVersion = 2;
inline constexpr int kHighestVersion = 7;

// The highest of MSNP2..MSNP7 among the offered fields, or 0 for none.
int pickVersion(const msnp::Command& ver);

enum class HandshakeStep {
  NotHandshake,  // not VER, INF or CVR: the caller handles it
  Answered,
  Closed,  // no common version: answered and closing
};

// Answers VER, INF and CVR; `version` is set by a successful VER.
HandshakeStep answerHandshake(Peer& peer, const msnp::Command& command, int& version);

// The TrID of a command that needs one; a command without a numeric TrID
// closes the connection, as real servers do, and yields nullopt.
std::optional<std::string> requireTrId(Peer& peer, const msnp::Command& command);

}  // namespace msnserver

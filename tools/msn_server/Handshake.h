// The start every dispatch and notification connection shares: VER picks the
// protocol version, INF names the MD5 scheme (MSNP2-7; MSNP8 has no INF and
// a client sending it is disconnected), CVR is answered for clients that
// send it, which MSNP8 requires and MSNP2-7 do not need.
#pragma once

#include "Peer.h"

namespace msnserver {

inline constexpr int kLowestVersion = 2;
inline constexpr int kHighestMd5Version = 7;
inline constexpr int kHighestVersion = 8;  // with the Passport (TWN) log-in

// The highest of MSNP2..`highest` among the offered fields, or 0 for none.
int pickVersion(const msnp::Command& ver, int highest);

enum class HandshakeStep {
  NotHandshake,  // not VER, INF or CVR: the caller handles it
  Answered,
  Closed,  // no common version: answered and closing
};

// Answers VER, INF and CVR; `version` is set by a successful VER, at most
// `highest`.
HandshakeStep answerHandshake(Peer& peer, const msnp::Command& command, int& version, int highest);

// The TrID of a command that needs one; a command without a numeric TrID
// closes the connection, as real servers do, and yields nullopt.
std::optional<std::string> requireTrId(Peer& peer, const msnp::Command& command);

}  // namespace msnserver

// Presence codes on the wire and the status codes of the contract.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace msnp {

// A contact's presence ("NLN", "AWY", ... "FLN") as a contract status code.
// HDN reads as offline. Nullopt for a code we do not know.
std::optional<std::int32_t> statusForPresence(std::string_view presence);

// The presence to send for an own status code: 5 NLN, 6 BRB, 7 BSY, 64 AWY,
// and the listener-only codes 65 IDL, 66 PHN, 67 LUN. Nullopt for others
// (3, offline, is a log-out, not a presence).
std::optional<std::string_view> presenceForStatus(std::int32_t status);

}  // namespace msnp

/*
 * Translates presence codes to contract statuses and back by scanning one table, so a row added
 * there serves both directions. Codes must match exactly, case included.
 */
#include "Presence.h"

#include <array>
#include <utility>

#include "MessagerInterface.h"

namespace msnp {
namespace {

constexpr std::array<std::pair<std::string_view, std::int32_t>, 8> kOwnPresences{{
    {"NLN", multichat::kStatusOnline},
    {"BRB", multichat::kStatusBeRightBack},
    {"BSY", multichat::kStatusBusy},
    {"AWY", multichat::kStatusAway},
    {"IDL", multichat::kStatusIdle},
    {"PHN", multichat::kStatusOnThePhone},
    {"LUN", multichat::kStatusOutToLunch},
    {"FLN", multichat::kStatusOffline},
}};

}  // namespace

std::optional<std::int32_t> statusForPresence(std::string_view presence) {
  // Kept out of the table because it shares its status with FLN.
  if (presence == "HDN") return multichat::kStatusOffline;
  for (const auto& [code, status] : kOwnPresences) {
    if (code == presence) return status;
  }
  return std::nullopt;
}

std::optional<std::string_view> presenceForStatus(std::int32_t status) {
  // Must come before the scan: the FLN row would match and be returned as a presence to send.
  if (status == multichat::kStatusOffline) return std::nullopt;
  for (const auto& [code, known] : kOwnPresences) {
    if (known == status) return code;
  }
  return std::nullopt;
}

}  // namespace msnp

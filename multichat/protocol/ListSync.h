// Whether a sync's lists have all arrived. Servers count them in two
// shapes:
//
//   MSNP2..7  SYN t ver, then "LST t FL|AL|BL|RL ver a b handle name ..."
//             per entry, a and b its index and the list's total in either
//             order, "LST t L ver 0 0" for an empty list
//   MSNP8     SYN t ver nusers ngroups, then nusers "LST handle name bits"
//   either    only "SYN t ver" when ver is the one asked with: no list
//             has changed, and with 0 asked for, none holds anyone
//
// Lines come in any order, with other lines between them; the lists are
// complete once every list (or every counted contact) has arrived, and
// only then. An unreadable count leaves them incomplete.
//
// Pure; one per sync, owned by the notification session.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Command.h"

namespace msnp {

class ListSync {
 public:
  // The SYN reply, to a SYN that gave `askedVersion`.
  ListSync(const Command& reply, std::string_view askedVersion);

  // "LST t LIST ver a b ...", its list's index 0..3 (FL, AL, BL, RL).
  void onNumberedLine(std::size_t list, std::string_view a, std::string_view b);
  // "LST handle name bits ...".
  void onContactLine() { ++contactLines_; }

  bool complete() const;

 private:
  struct Count {
    std::optional<std::uint32_t> total;
    std::uint32_t seen = 0;
  };
  bool unchanged_ = false;
  std::optional<std::uint32_t> contacts_;  // MSNP8's nusers
  std::uint32_t contactLines_ = 0;
  std::array<Count, 4> lists_{};
};

}  // namespace msnp

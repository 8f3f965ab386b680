/*
 * Decides completeness from the SYN reply's version or contact count, else from per-list totals;
 * the constructor picks the shape and later lines only raise counters.
 */
#include "ListSync.h"

#include <algorithm>

namespace msnp {

ListSync::ListSync(const Command& reply, std::string_view askedVersion)
    : contacts_(parseUint32(reply.field(2))) {
  unchanged_ = !contacts_ && reply.field(1) == askedVersion;
}

void ListSync::onNumberedLine(std::size_t list, std::string_view a, std::string_view b) {
  auto first = parseUint32(a), second = parseUint32(b);
  if (list >= lists_.size() || !first || !second) return;
  Count& count = lists_[list];
  // The index never exceeds the total, whichever comes first.
  count.total = std::max({count.total.value_or(0), *first, *second});
  // An empty list's "0 0" sets total 0 and leaves seen at 0, which complete() accepts; "1 3" and
  // "3 1" both give total 3.
  if (*count.total > 0) ++count.seen;
}

bool ListSync::complete() const {
  if (unchanged_ || (contacts_ && contactLines_ >= *contacts_)) return true;
  return std::all_of(lists_.begin(), lists_.end(),
                     [](const Count& count) { return count.total && count.seen >= *count.total; });
}

}  // namespace msnp

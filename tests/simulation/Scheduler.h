// The simulated clock: events run in time order, those due at the same
// millisecond in the order they were scheduled, so a run depends on the
// seed alone.
#pragma once

#include <cstdint>
#include <functional>
#include <queue>
#include <vector>

#include "Events.h"

namespace sim {

using Millis = std::int64_t;

// The Messenger's clock starts a day in, so no deadline sits at zero.
inline msnp::TimePoint toTimePoint(Millis at) {
  return msnp::TimePoint{} + std::chrono::hours(24) + std::chrono::milliseconds(at);
}

class Scheduler {
 public:
  Millis now() const { return now_; }
  void at(Millis when, std::function<void()> work) {
    queue_.push(Entry{when < now_ ? now_ : when, nextOrder_++, std::move(work)});
  }
  void after(Millis delay, std::function<void()> work) { at(now_ + delay, std::move(work)); }
  // The time of the next event, or -1 when there is none.
  Millis nextAt() const { return queue_.empty() ? -1 : queue_.top().when; }
  // Runs the next event; the clock moves to its time.
  void runNext() {
    Entry entry = queue_.top();
    queue_.pop();
    now_ = entry.when;
    entry.work();
  }
  void moveTo(Millis when) {
    if (when > now_) now_ = when;
  }

 private:
  struct Entry {
    Millis when;
    std::uint64_t order;
    std::function<void()> work;
    bool operator>(const Entry& other) const {
      return when != other.when ? when > other.when : order > other.order;
    }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
  Millis now_ = 0;
  std::uint64_t nextOrder_ = 0;
};

}  // namespace sim

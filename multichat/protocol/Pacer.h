// A token bucket: up to `burst` sends at once, then one more each
// `interval`. A bucket that stays full earns nothing more, so a quiet
// spell never allows more than `burst` in a row. Pure: the owner says what
// time it is, and never turns the clock back.
#pragma once

#include <cstddef>

#include "Events.h"

namespace msnp {

class Pacer {
 public:
  Pacer(std::size_t burst, Duration interval) : burst_(burst), interval_(interval), tokens_(burst) {}
  // Never holds anything back.
  static Pacer unlimited() { return Pacer(0, Duration::zero()); }

  // Takes a token if one is there at `now`.
  bool take(TimePoint now);
  // When the next token is there (`now` or earlier once one is).
  TimePoint readyAt() const { return tokens_ > 0 ? since_ : since_ + interval_; }

 private:
  void refill(TimePoint now);

  std::size_t burst_;  // 0: unlimited
  Duration interval_;
  std::size_t tokens_;
  TimePoint since_{};  // the last token earned, while not full
};

}  // namespace msnp

// Waits between log-in attempts: exponential back-off with full jitter.
// The n-th wait in a row is uniform in [0, min(cap, start * 2^n)], so many
// clients cut off at once do not come back in step. reset() after a stable
// period starts again from `start`. Deterministic for a given seed, so the
// tests can pin the waits; the net layer seeds it from a random device.
#pragma once

#include <cstdint>

#include "Events.h"

namespace msnp {

class Backoff {
 public:
  Backoff(Duration start, Duration cap, std::uint64_t seed) : start_(start), cap_(cap), state_(seed) {}

  Duration next();
  void reset() { attempts_ = 0; }
  void seed(std::uint64_t seed) { state_ = seed; }
  int attempts() const { return attempts_; }
  // The upper end of the next wait.
  Duration ceiling() const;

 private:
  std::uint64_t random();

  Duration start_;
  Duration cap_;
  std::uint64_t state_;
  int attempts_ = 0;
};

}  // namespace msnp

#include "Backoff.h"

namespace msnp {

Duration Backoff::ceiling() const {
  Duration ceiling = start_;
  for (int i = 0; i < attempts_ && ceiling < cap_; ++i) ceiling *= 2;
  return ceiling < cap_ ? ceiling : cap_;
}

Duration Backoff::next() {
  const Duration top = ceiling();
  ++attempts_;
  const auto span = static_cast<std::uint64_t>(top.count()) + 1;
  return Duration(static_cast<Duration::rep>(random() % span));
}

// splitmix64: small, fast and the same on every platform, unlike the
// standard distributions.
std::uint64_t Backoff::random() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

}  // namespace msnp

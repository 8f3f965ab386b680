/*
 * Tokens are earned lazily: take() first credits the whole intervals passed since since_, then
 * spends one.
 */
#include "Pacer.h"

#include <algorithm>

namespace msnp {

void Pacer::refill(TimePoint now) {
  if (tokens_ >= burst_ || now < since_) return;
  const auto earned = static_cast<std::size_t>((now - since_) / interval_);
  if (earned == 0) return;
  tokens_ = std::min(burst_, tokens_ + earned);
  // Whole intervals only, so the remainder counts later: 1200 ms at 500 ms earns two and keeps
  // 200.
  since_ += interval_ * static_cast<Duration::rep>(earned);
}

bool Pacer::take(TimePoint now) {
  if (burst_ == 0) return true;
  refill(now);
  if (tokens_ == 0) return false;
  if (tokens_ == burst_) since_ = now;  // earning starts with the first token spent
  --tokens_;
  return true;
}

}  // namespace msnp

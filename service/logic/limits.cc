/*
 * Keeps one token bucket per sender, refilled from the elapsed time when Allow is called, while
 * Sweep drops idle ones.
 */
#include "service/logic/limits.h"

#include <algorithm>
#include <limits>

namespace pzservice {
namespace {

// How often idle buckets are dropped.
constexpr Millis kSweepMs = Millis{60} * 1000;

}  // namespace

RateLimits::RateLimits(double per_second, double burst)
    : per_second_(per_second), burst_(burst) {}

bool RateLimits::Allow(const std::string& sender, Millis now) {
  auto [it, inserted] = buckets_.try_emplace(sender);
  Bucket& bucket = it->second;
  if (inserted) {
    bucket.tokens = burst_;
    bucket.last = now;
    // The first bucket starts the sweep interval, so NextDeadline does not count from a long-past
    // sweep.
    if (buckets_.size() == 1) last_sweep_ = now;
  }
  // A clock that steps back adds no tokens, and last keeps the latest time seen, so no span is
  // credited twice.
  Millis elapsed = std::max<Millis>(0, now - bucket.last);
  bucket.last = std::max(bucket.last, now);
  bucket.tokens =
      std::min(burst_, bucket.tokens +
                           static_cast<double>(elapsed) * per_second_ / 1000.0);
  if (bucket.tokens < 1.0) return false;
  bucket.tokens -= 1.0;
  return true;
}

void RateLimits::Sweep(Millis now) {
  if (now - last_sweep_ < kSweepMs) return;
  last_sweep_ = now;
  // Time for an empty bucket to fill: burst 10 at 2 per second gives 5000 ms. Dropping one idle
  // that long loses nothing, as a new bucket starts full; without refill none is dropped.
  double refill_ms = per_second_ > 0 ? burst_ / per_second_ * 1000.0
                                     : std::numeric_limits<double>::infinity();
  for (auto it = buckets_.begin(); it != buckets_.end();) {
    if (static_cast<double>(now - it->second.last) >= refill_ms) {
      it = buckets_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<Millis> RateLimits::NextDeadline() const {
  if (buckets_.empty()) return std::nullopt;
  return last_sweep_ + kSweepMs;
}

void RateLimits::SetRates(double per_second, double burst) {
  per_second_ = per_second;
  burst_ = burst;
}

void RateLimits::Clear() { buckets_.clear(); }

}  // namespace pzservice

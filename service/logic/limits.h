// The token bucket per sender (bare JID) that limits inbound requests.
//
// Thread safety: as QueueLogic (one thread owns it).
#ifndef PZQUEUE_SERVICE_LOGIC_LIMITS_H_
#define PZQUEUE_SERVICE_LOGIC_LIMITS_H_

#include <optional>
#include <string>
#include <unordered_map>

#include "service/logic/queue_logic.h"

namespace pzservice {

class RateLimits {
 public:
  // `per_second`: refill rate; `burst`: capacity, and a new sender's fill.
  RateLimits(double per_second, double burst);
  RateLimits(const RateLimits&) = delete;
  RateLimits& operator=(const RateLimits&) = delete;

  // Takes a token from `sender`'s bucket; false when it has none.
  bool Allow(const std::string& sender, Millis now);

  // Drops the buckets that have been full for a while (at most once per
  // sweep interval), so that senders who went quiet cost nothing.
  void Sweep(Millis now);

  // When Sweep next has work, if any bucket is held.
  std::optional<Millis> NextDeadline() const;

  // New rates for every bucket; a bucket over the new burst is cut to it
  // at its next request.
  void SetRates(double per_second, double burst);

  void Clear();

 private:
  struct Bucket {
    double tokens = 0;
    Millis last = 0;
  };

  double per_second_;
  double burst_;
  std::unordered_map<std::string, Bucket> buckets_;
  Millis last_sweep_ = 0;
};

}  // namespace pzservice

#endif  // PZQUEUE_SERVICE_LOGIC_LIMITS_H_

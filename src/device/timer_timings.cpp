#include "device/timer_timings.h"

#include <limits>

#include "base/rand.h"

namespace device {

static_assert(kRejectAfterMessages == 18446744073709543423ull);
static_assert(kRekeyAfterMessages == 1152921504606846976ull);
// The largest sum formed below (hi + pick of two 32-bit second counts, plus
// jitter) still fits a signed 64-bit nanosecond count.
static_assert(2 * SecondsToNanos(std::numeric_limits<uint32_t>::max()) + kMaxTimerJitterMs * kNanosPerMilli <
              std::numeric_limits<int64_t>::max());

namespace {

UintRange orDefault(UintRange v, uint32_t def) {
  return v.IsZero() ? UintRange(def, def) : v;
}

UintRange rekeyTimeout(const Timings& t) { return orDefault(t.rekeyTimeoutSec, kDefaultRekeyTimeoutSec); }
UintRange keepaliveTimeout(const Timings& t) {
  return orDefault(t.keepaliveTimeoutSec, kDefaultKeepaliveTimeoutSec);
}
UintRange rejectAfterTime(const Timings& t) {
  return orDefault(t.rejectAfterTimeSec, kDefaultRejectAfterTimeSec);
}

}  // namespace

int64_t retransmitHandshakeTimeout(const Timings& t) { return SecondsToNanos(rekeyTimeout(t).PickOne()); }

int64_t sendKeepaliveTimeout(const Timings& t) { return SecondsToNanos(keepaliveTimeout(t).PickOne()); }

int64_t newHandshakeTimeout(const Timings& t) {
  // Allows for the longest keepalive delay: a range of 8 to 12 with a rekey draw of 5 gives 17 s.
  return SecondsToNanos(keepaliveTimeout(t).Hi()) + SecondsToNanos(rekeyTimeout(t).PickOne());
}

int64_t keyRefreshTimeoutSending(const Timings& t) {
  return SecondsToNanos(orDefault(t.rekeyAfterTimeSec, kDefaultRekeyAfterTimeSec).PickOne());
}

int64_t keyRefreshTimeoutReceiving(const Timings& t) {
  const int64_t d = SecondsToNanos(rejectAfterTime(t).PickOne()) - SecondsToNanos(keepaliveTimeout(t).Lo()) -
                    SecondsToNanos(rekeyTimeout(t).Lo());
  // A short reject time goes negative: 10 - 10 - 5 is -5 s, returned as 0.
  return d < 0 ? 0 : d;
}

uint32_t maxHandshakeAttemps(const Timings& t) {
  return orDefault(t.maxHandshakeAttemps, kDefaultMaxHandshakeAttempts).PickOne();
}

int64_t rekeyMinTimeout(const Timings& t) { return SecondsToNanos(rekeyTimeout(t).Lo()); }

int64_t keychainExpireTime(const Timings& t) { return SecondsToNanos(rejectAfterTime(t).Hi()); }

int64_t zeroKeyMaterialTimeout(const Timings& t) {
  const int64_t e = keychainExpireTime(t);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // Compared before multiplying, because signed overflow is undefined. The largest bound,
  // 4294967295 s, is above kMax / 3 and so saturates.
  return e > kMax / 3 ? kMax : 3 * e;
}

int64_t handshakeResendAge(const Timings& t) { return rekeyMinTimeout(t) + kNanosPerSecond; }

int64_t timerJitter() {
  return static_cast<int64_t>(base::FastRandN(kMaxTimerJitterMs + 1)) * kNanosPerMilli;
}

}  // namespace device

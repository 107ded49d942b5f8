// The protocol's times and counts. Five of them are device settings given as
// ranges (whole seconds, or a count for the attempt limit); an unset range
// selects the built-in default for its own term only. Every derived time draws
// afresh from its ranges at each call, so intervals vary from one arming to
// the next and a configuration change applies at the next use.
//
// All durations are signed 64-bit nanoseconds. Drawn values are formed in
// unsigned 32-bit arithmetic first, then converted.
#pragma once

#include <cstdint>

#include "device/uintrange.h"

namespace device {

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;
inline constexpr int64_t kNanosPerMilli = 1'000'000;

inline constexpr uint32_t kDefaultRekeyAfterTimeSec = 120;
inline constexpr uint32_t kDefaultRekeyTimeoutSec = 5;
inline constexpr uint32_t kDefaultRejectAfterTimeSec = 180;
inline constexpr uint32_t kDefaultKeepaliveTimeoutSec = 10;
inline constexpr uint32_t kDefaultMaxHandshakeAttempts = 18;

// The send path starts a new handshake once the send counter exceeds this.
inline constexpr uint64_t kRekeyAfterMessages = uint64_t{1} << 60;
// No counter at or above this is sent or accepted: 2^64 - 2^13 - 1.
inline constexpr uint64_t kRejectAfterMessages = ~uint64_t{0} - (uint64_t{1} << 13);
// Jitter added to the retransmit and new-handshake timers: 0 to this, whole ms.
inline constexpr uint32_t kMaxTimerJitterMs = 333;
inline constexpr int64_t kHandshakeFloodInterval = 20 * kNanosPerMilli;
inline constexpr int64_t kCookieLifetime = 120 * kNanosPerSecond;

// The device's timing settings (part of its WireProfile); zero (unset) means
// the default above.
struct Timings {
  UintRange rekeyAfterTimeSec;
  UintRange rekeyTimeoutSec;
  UintRange rejectAfterTimeSec;
  UintRange keepaliveTimeoutSec;
  UintRange maxHandshakeAttemps;
};

// pick(rekeyTimeoutSec) s [5 s]
int64_t retransmitHandshakeTimeout(const Timings& t);
// pick(keepaliveTimeoutSec) s [10 s]
int64_t sendKeepaliveTimeout(const Timings& t);
// hi(keepaliveTimeoutSec) s + pick(rekeyTimeoutSec) s [15 s]
int64_t newHandshakeTimeout(const Timings& t);
// pick(rekeyAfterTimeSec) s [120 s]
int64_t keyRefreshTimeoutSending(const Timings& t);
// pick(rejectAfterTimeSec) s - lo(keepaliveTimeoutSec) s - lo(rekeyTimeoutSec) s,
// not below 0 [165 s]
int64_t keyRefreshTimeoutReceiving(const Timings& t);
// pick(maxHandshakeAttemps) [18]
uint32_t maxHandshakeAttemps(const Timings& t);
// lo(rekeyTimeoutSec) s [5 s]: the least interval between two initiations.
int64_t rekeyMinTimeout(const Timings& t);
// hi(rejectAfterTimeSec) s [180 s]: the age at which a keypair is retired.
int64_t keychainExpireTime(const Timings& t);
// 3 x keychainExpireTime [540 s], the wait before unrenewed keys are wiped.
// Saturates at the largest duration instead of overflowing for huge settings.
int64_t zeroKeyMaterialTimeout(const Timings& t);
// The back-dating of lastSentHandshake at peer start and key expiry, so the
// next initiation is not held back: lo(rekeyTimeoutSec) s + 1 s [6 s].
int64_t handshakeResendAge(const Timings& t);

// A uniform whole number of milliseconds from 0 to 333, in nanoseconds.
int64_t timerJitter();

// A duration of `seconds` whole seconds.
constexpr int64_t SecondsToNanos(uint32_t seconds) { return int64_t{seconds} * kNanosPerSecond; }

}  // namespace device

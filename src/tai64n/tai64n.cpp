/*
 * Turns clock readings into 12-byte timestamps and timestamps back into local text. The
 * clock-based constructors reduce their input to nanoseconds, split it into seconds and remainder,
 * and end in the two-argument Stamp. Its big-endian layout makes byte order agree with time order.
 * String reverses the layout and accepts any bytes, since FromBytes copies without checking.
 */
#include "tai64n/tai64n.h"

#include <ctime>
#include <mutex>

#include "base/format.h"
#include "base/wire.h"

namespace tai64n {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, putting the leap day last; January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080; 584388 + 135080 - 719468
  // gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

Timestamp Timestamp::FromBytes(std::span<const uint8_t, TimestampSize> b) {
  Timestamp t;
  std::copy(b.begin(), b.end(), t.bytes.begin());
  return t;
}

Timestamp Stamp(int64_t unix_seconds, uint32_t nanoseconds) {
  unix_seconds += nanoseconds / 1000000000u;
  nanoseconds %= 1000000000u;
  // Unsigned addition lets negative seconds wrap to the right label: -1 gives 0x4000000000000009.
  const uint64_t secs = taiBase + static_cast<uint64_t>(unix_seconds);
  // Readings within one step of 2^24 ns give equal stamps, so neither is After the other.
  const uint32_t nano = nanoseconds & ~whitenerMask;
  Timestamp t;
  base::WireWriter w(t.bytes);
  w.BE64(secs);
  w.BE32(nano);
  return t;
}

namespace {

Timestamp stampNanos(int64_t ns) {
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division truncates towards zero, so -1 ns first gives 0 s and -1 ns; this makes it -1 s and
  // 999999999 ns.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return Stamp(secs, static_cast<uint32_t>(rem));
}

}  // namespace

Timestamp Stamp(std::chrono::system_clock::time_point t) {
  return stampNanos(std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

Timestamp Now() { return Stamp(std::chrono::system_clock::now()); }

Timestamp Now(const base::Clock& clock) { return stampNanos(clock.UnixNano()); }

std::string Timestamp::String() const {
  const std::span<const uint8_t, TimestampSize> b(bytes);
  int64_t secs = static_cast<int64_t>(base::LoadBE64(b.first<8>()) - taiBase);
  uint64_t nanos = base::LoadBE32(b.subspan<8, 4>());
  // A received timestamp may carry any bits: normalise as a clock reading would be.
  secs += static_cast<int64_t>(nanos / 1000000000);
  nanos %= 1000000000;

  std::tm tm{};
  bool ok = false;
  char zone[64] = "";
  const std::time_t tt = static_cast<std::time_t>(secs);
  // If time_t cannot hold the seconds, the raw "@seconds.nanoseconds" form is returned.
  if (static_cast<int64_t>(tt) == secs) {
    // localtime shares one buffer per process; the lock keeps our own calls from tearing it.
    static std::mutex mu;
    std::lock_guard lk(mu);
    if (const std::tm* p = std::localtime(&tt)) {
      tm = *p;
      ok = true;
      std::strftime(zone, sizeof zone, "%Z", &tm);
    }
  }
  if (!ok) return base::Sprintf("@%d.%09d", secs, nanos);

  // Reading the local fields as if they were UTC and subtracting the true seconds leaves the zone
  // offset: 10800 s becomes 180 minutes, printed as +0300.
  const int64_t local = DaysFromCivil(static_cast<int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                      static_cast<unsigned>(tm.tm_mday)) * 86400 +
                        tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  const int64_t offset = (local - secs) / 60;  // minutes east of UTC
  // The sign is printed separately; dividing -210 directly would put a minus on both the hours and
  // the minutes.
  const int64_t off_abs = offset < 0 ? -offset : offset;

  std::string frac;
  // Nonzero nanos hold a nonzero digit, which stops the trimming: 500000000 becomes ".5".
  if (nanos) {
    frac = base::Sprintf(".%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  std::string out = base::Sprintf("%04d-%02d-%02d %02d:%02d:%02d%s %s%02d%02d", static_cast<int64_t>(tm.tm_year) + 1900,
                                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac,
                                  offset < 0 ? "-" : "+", off_abs / 60, off_abs % 60);
  if (zone[0]) {
    out += ' ';
    out += zone;
  }
  return out;
}

}  // namespace tai64n

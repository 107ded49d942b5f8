#include "tai64n/tai64n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "base/encoding.h"
#include "fakes/wine.h"

namespace {

using namespace std::chrono;
using tai64n::Stamp;
using tai64n::Timestamp;

std::string Hex(const Timestamp& t) { return base::HexEncode(t.bytes); }

TEST(Tai64n, Layout) {
  struct Case {
    int64_t sec;
    uint32_t nsec;
    const char* hex;
  } cases[] = {
      {0, 0, "400000000000000a00000000"},
      {1, 999999999, "400000000000000b3b000000"},  // only byte 8 of the nanoseconds survives
      {1700000000, 500000000, "400000006553f10a1d000000"},
      {-1, 0, "400000000000000900000000"},
      {0, 16777215, "400000000000000a00000000"},  // below 2^24 ns: whitened to zero
      {0, 16777216, "400000000000000a01000000"},
      {0, 1000000005, "400000000000000b00000000"},  // nanoseconds carry into seconds
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Stamp(c.sec, c.nsec)), c.hex) << c.sec << "." << c.nsec;
  EXPECT_EQ(Hex(Stamp(system_clock::time_point(nanoseconds(-1)))), "4000000000000009" "3b000000");
}

TEST(Tai64n, NowIsWhitenedAndFollowsTheClock) {
  for (int i = 0; i < 100; ++i) {
    Timestamp t = tai64n::Now();
    EXPECT_EQ(t.bytes[9], 0);
    EXPECT_EQ(t.bytes[10], 0);
    EXPECT_EQ(t.bytes[11], 0);
    EXPECT_LE(t.bytes[8], 0x3B);
  }
  const base::ManualClock at(1, 1'700'000'000'500'000'000);
  EXPECT_EQ(tai64n::Now(at), Stamp(1700000000, 500000000));
  // The wall clock is later than this test was written.
  EXPECT_TRUE(tai64n::Now().After(Stamp(1700000000, 0)));
}

TEST(Tai64n, StrictlyLater) {
  struct Case {
    Timestamp a, b;
    bool a_after_b;
  } cases[] = {
      {Stamp(100, 0), Stamp(100, 0), false},
      {Stamp(101, 0), Stamp(100, 999999999), true},
      {Stamp(100, 999999999), Stamp(101, 0), false},
      {Stamp(100, 16777216), Stamp(100, 16777215), true},  // across a granule boundary
      {Stamp(100, 10000000), Stamp(100, 0), false},         // 10 ms apart, same granule: equal
      {Stamp(256, 0), Stamp(255, 0), true},                 // carries into a higher byte
      {Stamp(1700000000, 0), Stamp(-1, 0), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.After(c.b), c.a_after_b) << Hex(c.a) << " vs " << Hex(c.b);
    if (c.a_after_b) {
      EXPECT_FALSE(c.b.After(c.a));
    }
  }
  // Readings less than one granule apart compare equal, so the second is not later.
  base::ManualClock t0(1, 1'700'000'000'016'777'216);
  Timestamp first = tai64n::Now(t0);
  t0.Advance(16'000'000);
  Timestamp second = tai64n::Now(t0);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(second.After(first));
  t0.Advance(1'000'000);
  EXPECT_TRUE(tai64n::Now(t0).After(first));

  uint8_t raw[12] = {0x40, 0, 0, 0, 0, 0, 0, 0x0a, 0, 0, 0, 0};
  EXPECT_EQ(Timestamp::FromBytes(raw), Stamp(0, 0));
}

// The C library reads TZ at tzset; msvcrt has no setenv.
void setZone(const char* tz) {
#if defined(_WIN32)
  _putenv_s("TZ", tz ? tz : "");
  _tzset();
#else
  if (tz) {
    setenv("TZ", tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
#endif
}

class Tai64nString : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) saved_ = tz;
  }
  void TearDown() override {
    setZone(had_tz_ ? saved_.c_str() : nullptr);
  }
  static void UseZone(const char* tz) { setZone(tz); }

 private:
  bool had_tz_ = false;
  std::string saved_;
};

TEST_F(Tai64nString, LocalDateTimeWithZone) {
  struct Case {
    const char* tz;
    int64_t sec;
    uint32_t nsec;
    const char* want;
  } cases[] = {
      {"UTC0", 0, 0, "1970-01-01 00:00:00 +0000 UTC"},
      {"UTC0", 1700000000, 500000000, "2023-11-14 22:13:20.486539264 +0000 UTC"},
      {"MSK-3", 1700000000, 0, "2023-11-15 01:13:20 +0300 MSK"},
      {"EST5", 0, 16777216 * 16, "1969-12-31 19:00:00.268435456 -0500 EST"},
  };
  // Wine's msvcrt keeps only two letters of a TZ zone name ("MS" for MSK-3); date, time and offset still hold.
  const bool shortZoneNames = fakes::UnderWine();
  for (const auto& c : cases) {
    UseZone(c.tz);
    const std::string got = Stamp(c.sec, c.nsec).String();
    const std::string want = c.want;
    if (shortZoneNames) {
      EXPECT_EQ(got.substr(0, got.rfind(' ')), want.substr(0, want.rfind(' '))) << c.tz;
    } else {
      EXPECT_EQ(got, want) << c.tz;
    }
  }
  // A received timestamp can hold any bits; its text form must still come out.
  UseZone("UTC0");
  Timestamp junk;
  junk.bytes.fill(0xff);
  EXPECT_FALSE(junk.String().empty());
  if (shortZoneNames) GTEST_SKIP() << "zone names unchecked: Wine's msvcrt cuts TZ zone names to two letters";
}

}  // namespace

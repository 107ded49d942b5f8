#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>

#include "device/obf_padding.h"

namespace device {
namespace {

// Smallest and largest of many draws.
template <class F>
std::pair<int64_t, int64_t> span(F draw) {
  // Starting from the opposite extremes makes the first draw set both ends. With 1868 equally
  // likely values, 50000 draws miss a given end with a chance of about 2 in a million million.
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  for (int i = 0; i < 50000; ++i) {  // enough to reach both ends of ~2000 values
    int64_t v = draw();
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  return {lo, hi};
}

TEST(RandomPaddingAddition, Table) {
  UintRange range;
  EXPECT_EQ(RandomPaddingAddition(range, 100, 1420), -1);  // unset (0-0) is off
  struct Case {
    UintRange r;
    uint32_t length;
    int32_t mtu;
    int64_t lo, hi;
  } cases[] = {
      {{100, 100}, 1400, 1420, 20, 20},   // capped by what is left of the MTU
      {{100, 100}, 64, 1420, 100, 100},
      {{100, 100}, 1420, 1420, 0, 0},
      {{100, 100}, 1430, 1420, 100, 100},  // beyond one MTU: length mod MTU = 10
      {{100, 100}, 2835, 1420, 5, 5},     // 2835 mod 1420 = 1415
      {{100, 100}, 5000, 0, 100, 100},    // no MTU, no cap
      {{100, 100}, 5000, -1, 100, 100},
      {{0, 50}, 10, 1420, 0, 50},
      {{5, 9}, 10, 1420, 5, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.r.ToString() << " len " << c.length << " mtu " << c.mtu);
    range = c.r;
    auto [lo, hi] = span([&] { return RandomPaddingAddition(range, c.length, c.mtu); });
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
}

TEST(RandomTrailer, PeerAndDevice) {
  EXPECT_EQ(PeerRandomTrailer(false, 500, 148), -1);
  EXPECT_EQ(DeviceRandomTrailer(false, 64), -1);
  // The trailer keeps the datagram strictly below the window, so 500 with 148 used leaves 0 to
  // 351. The device variant takes no window and behaves as with 500. Sizes at or past the limit
  // give 0 instead of going negative.
  struct Case {
    const char* name;
    std::function<int64_t()> draw;
    int64_t lo, hi;
  } cases[] = {
      {"peer 500/148", [] { return PeerRandomTrailer(true, 500, 148); }, 0, 351},  // datagram 148..499
      {"peer 1000/148", [] { return PeerRandomTrailer(true, 1000, 148); }, 0, 851},
      {"peer equal", [] { return PeerRandomTrailer(true, 500, 500); }, 0, 0},
      {"peer below", [] { return PeerRandomTrailer(true, 500, 501); }, 0, 0},
      {"peer window capped", [] { return PeerRandomTrailer(true, 100000, 148); }, 0, 2016 - 148 - 1},
      {"peer size past cap", [] { return PeerRandomTrailer(true, 100000, 3000); }, 0, 0},
      {"device 64", [] { return DeviceRandomTrailer(true, 64); }, 0, 435},  // datagram 64..499
      {"device 500", [] { return DeviceRandomTrailer(true, 500); }, 0, 0},
      {"device 504", [] { return DeviceRandomTrailer(true, 504); }, 0, 0},
  };
  for (const auto& c : cases) {
    auto [lo, hi] = span(c.draw);
    EXPECT_EQ(lo, c.lo) << c.name;
    EXPECT_EQ(hi, c.hi) << c.name;
  }
}

// A cookie reply is never longer than the datagram it answers.
TEST(CookieReplyTrailer, CutToTheTriggerOrNoReply) {
  struct Case {
    bool trailers;
    uint64_t prefix, trigger;
    int64_t lo, hi;  // -1: no reply
  } cases[] = {
      {true, 0, 148, 0, 84},      // would be 0..435 without the cut
      {true, 0, 1000, 0, 435},    // the device bound (below 500) is the tighter one
      {true, 84, 148, 0, 0},      // exactly the trigger's length
      {true, 85, 148, -1, -1},    // the bare reply is already longer
      {true, 1400, 148, -1, -1},  // a large prefix does not amplify either
      {true, 436, 1000, 0, 0},    // 500 bytes: no device trailer
      {false, 0, 148, 0, 0},
      {false, 84, 148, 0, 0},
      {false, 85, 148, -1, -1},
      {false, 0, 63, -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "trailers " << c.trailers << " prefix " << c.prefix << " trigger " << c.trigger);
    auto [lo, hi] = span([&] {
      const auto t = CookieReplyTrailer(c.trailers, c.prefix, c.trigger);
      return t ? int64_t{*t} : int64_t{-1};
    });
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
}

TEST(RaiseUdpWindow, OnlyRaises) {
  std::atomic<uint32_t> w{kDefaultUdpWindow};
  RaiseUdpWindow(w, 300);
  EXPECT_EQ(w.load(), 500u);
  RaiseUdpWindow(w, 1000);
  EXPECT_EQ(w.load(), 1000u);
  RaiseUdpWindow(w, 999);
  EXPECT_EQ(w.load(), 1000u);
}

TEST(ContentPaddingLength, RulesInOrder) {
  UintRange cpa;
  std::atomic<uint32_t> window{kDefaultUdpWindow};
  // Standard padding: a 1-byte packet becomes 16 bytes of plaintext.
  EXPECT_EQ(ContentPaddingLength(1, 1420, 0, cpa, false, window), 15u);
  EXPECT_EQ(ContentPaddingLength(16, 1420, 0, cpa, false, window), 0u);
  EXPECT_EQ(ContentPaddingLength(1415, 1420, 0, cpa, false, window), 5u);  // 1424 lowered to the MTU
  EXPECT_EQ(ContentPaddingLength(1, 0, 0, cpa, false, window), 15u);
  EXPECT_EQ(window.load(), 1415u + 32);  // raised to the size before padding

  // Trailers replace the standard padding: datagram stays below the window.
  window = kDefaultUdpWindow;
  for (int i = 0; i < 500; ++i) {
    uint32_t m = ContentPaddingLength(100, 1420, 10, cpa, true, window);
    ASSERT_LT(100 + 10 + 32 + m, 500u);
  }
  // A configured content padding wins over trailers.
  cpa = {100, 100};
  EXPECT_EQ(ContentPaddingLength(1400, 1420, 0, cpa, true, window), 20u);
  EXPECT_EQ(ContentPaddingLength(64, 1420, 0, cpa, true, window), 100u);
}

TEST(ContentPaddingLength, NeverOverflowsTheBuffer) {
  UintRange cpa;
  cpa = {1000, 1000};
  std::atomic<uint32_t> window{kDefaultUdpWindow};
  struct Case {
    uint32_t length, s4;
    int32_t mtu;
  } cases[] = {
      {900, 1000, 0}, {984, 1000, 0}, {1984, 0, 0}, {1000, 0, 1984}, {1, 1983, 1420}, {5, 1984, 1420}, {10, 5000, 0},
  };
  for (const auto& c : cases) {
    uint32_t m = ContentPaddingLength(c.length, c.mtu, c.s4, cpa, false, window);
    uint64_t total = uint64_t{c.s4} + 32 + c.length + m;
    if (c.length >= TransportPayloadRoom(c.s4)) {
      EXPECT_EQ(m, 0u) << c.length << "/" << c.s4;
    } else {
      EXPECT_LE(total, MaxMessageSize) << c.length << "/" << c.s4;
    }
  }
  // The clamp leaves the packet exactly filling the datagram.
  EXPECT_EQ(ContentPaddingLength(900, 0, 1000, cpa, false, window), 84u);
}

}  // namespace
}  // namespace device

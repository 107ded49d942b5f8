// The inner-packet checks on their own: every verdict, the lengths at each bound, and where the
// source address is taken from.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/innerpacket.h"

namespace device {
namespace {

// A payload of `size` bytes whose first byte is `first` and whose 16-bit length field (at `at`,
// big-endian) is `field`; the other bytes count up, so a source taken from the wrong offset shows.
std::vector<uint8_t> payload(size_t size, uint8_t first, size_t at, uint16_t field) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i);
  if (size > 0) p[0] = first;
  if (at + 1 < size) {
    p[at] = static_cast<uint8_t>(field >> 8);
    p[at + 1] = static_cast<uint8_t>(field);
  }
  return p;
}

TEST(CheckInnerPacket, Table) {
  struct Case {
    const char* name;
    std::vector<uint8_t> pt;
    InnerPacket::Verdict verdict;
    size_t length;
    size_t sourceAt, sourceSize;
  } cases[] = {
      {"empty", {}, InnerPacket::kKeepalive, 0, 0, 0},
      {"zero first byte", payload(64, 0x00, 2, 64), InnerPacket::kKeepalive, 0, 0, 0},
      {"version 5", payload(64, 0x50, 2, 64), InnerPacket::kBadVersion, 0, 0, 0},
      {"version 1", {0x10}, InnerPacket::kBadVersion, 0, 0, 0},
      {"v4 whole", payload(60, 0x45, 2, 60), InnerPacket::kData, 60, 12, 4},
      {"v4 padded", payload(64, 0x45, 2, 41), InnerPacket::kData, 41, 12, 4},
      {"v4 header only", payload(20, 0x45, 2, 20), InnerPacket::kData, 20, 12, 4},
      {"v4 total below its header", payload(64, 0x45, 2, 19), InnerPacket::kMalformed, 0, 0, 0},
      {"v4 total beyond the payload", payload(64, 0x45, 2, 65), InnerPacket::kMalformed, 0, 0, 0},
      {"v4 shorter than its header", payload(19, 0x45, 2, 19), InnerPacket::kMalformed, 0, 0, 0},
      {"v4 one byte", {0x45}, InnerPacket::kMalformed, 0, 0, 0},
      {"v6 whole", payload(100, 0x60, 4, 60), InnerPacket::kData, 100, 8, 16},
      {"v6 padded", payload(112, 0x60, 4, 60), InnerPacket::kData, 100, 8, 16},
      {"v6 header only", payload(40, 0x60, 4, 0), InnerPacket::kData, 40, 8, 16},
      {"v6 payload beyond", payload(100, 0x60, 4, 61), InnerPacket::kMalformed, 0, 0, 0},
      {"v6 largest field", payload(100, 0x60, 4, 0xffff), InnerPacket::kMalformed, 0, 0, 0},
      {"v6 shorter than its header", payload(39, 0x60, 4, 0), InnerPacket::kMalformed, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const InnerPacket got = CheckInnerPacket(c.pt);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.length, c.length);
    ASSERT_EQ(got.source.size(), c.sourceSize);
    if (c.sourceSize) {
      EXPECT_EQ(got.source.data(), c.pt.data() + c.sourceAt);
    }
  }
}

}  // namespace
}  // namespace device

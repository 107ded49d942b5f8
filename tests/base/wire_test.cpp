/*
 * Pins down how fixed-width integers are laid out in bytes and how bounded reads and writes behave
 * at the edge of a buffer. Loads and stores are compared with spelled-out byte arrays; the reader,
 * the writer and the offset-based reads are driven until a field no longer fits.
 */
#include "base/wire.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

TEST(Wire, LoadsAndStoresInBothByteOrders) {
  const std::array<uint8_t, 8> b = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
  const std::span<const uint8_t, 8> s(b);
  EXPECT_EQ(base::LoadLE16(s.first<2>()), 0x0201u);
  EXPECT_EQ(base::LoadBE16(s.first<2>()), 0x0102u);
  EXPECT_EQ(base::LoadLE32(s.first<4>()), 0x04030201u);
  EXPECT_EQ(base::LoadBE32(s.first<4>()), 0x01020304u);
  EXPECT_EQ(base::LoadLE64(s), 0x0807060504030201u);
  EXPECT_EQ(base::LoadBE64(s), 0x0102030405060708u);

  std::array<uint8_t, 8> out{};
  const std::span<uint8_t, 8> o(out);
  base::StoreLE64(o, 0x0807060504030201u);
  EXPECT_EQ(out, b);
  base::StoreBE64(o, 0x0102030405060708u);
  EXPECT_EQ(out, b);
  out = {};
  base::StoreLE32(o.first<4>(), 0x04030201u);
  base::StoreBE32(o.last<4>(), 0x05060708u);
  EXPECT_EQ(out, (std::array<uint8_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  // These overwrite the outer pairs alone: 0xBBAA low byte first gives AA BB, 0xCCDD high byte
  // first gives CC DD, and the values 3 to 6 between them stay.
  base::StoreLE16(o.first<2>(), 0xBBAA);
  base::StoreBE16(o.last<2>(), 0xCCDD);
  EXPECT_EQ(out, (std::array<uint8_t, 8>{0xAA, 0xBB, 3, 4, 5, 6, 0xCC, 0xDD}));
}

TEST(Wire, ReaderTakesWholeFieldsOrNothing) {
  const std::vector<uint8_t> data = {0x2A, 0, 0, 0, 0xAA, 0xBB, 0xCC};
  base::WireReader r(data);
  uint32_t v = 0;
  ASSERT_TRUE(r.LE32(&v));
  EXPECT_EQ(v, 42u);
  EXPECT_FALSE(r.LE32(&v)) << "three bytes left";
  EXPECT_EQ(v, 42u) << "a failed take writes nothing";
  EXPECT_EQ(r.Remaining(), 3u) << "and consumes nothing";
  EXPECT_FALSE(r.Done()) << "trailing bytes";
  std::array<uint8_t, 3> tail{};
  ASSERT_TRUE(r.Copy(std::span(tail)));
  EXPECT_EQ(tail, (std::array<uint8_t, 3>{0xAA, 0xBB, 0xCC}));
  EXPECT_TRUE(r.Done());
  EXPECT_FALSE(r.Skip(1));
  EXPECT_TRUE(r.Skip(0));

  uint16_t be = 0;
  // The data has seven bytes: two bytes from offset 5 end exactly at its end, while offset 6 would
  // need an eighth byte.
  EXPECT_TRUE(base::BE16At(data, 5, &be));
  EXPECT_EQ(be, 0xBBCC);
  EXPECT_FALSE(base::BE16At(data, 6, &be)) << "a field that runs past the end";
  // SIZE_MAX plus four wraps round to 3, so a bounds check that simply adds offset and width would
  // accept this offset.
  EXPECT_FALSE(base::LE32At(data, SIZE_MAX, &v)) << "an offset past the end";
  uint64_t wide = 0;
  EXPECT_FALSE(base::LE64At(data, 0, &wide));
}

TEST(Wire, WriterRefusesWhatDoesNotFit) {
  std::array<uint8_t, 6> out{};
  base::WireWriter w(out);
  ASSERT_TRUE(w.BE32(0x01020304));
  EXPECT_FALSE(w.LE32(7)) << "two bytes of room";
  const std::array<uint8_t, 3> three = {9, 9, 9};
  EXPECT_FALSE(w.Put(three));
  EXPECT_EQ(w.Written(), 4u);
  EXPECT_FALSE(w.Done());
  const std::array<uint8_t, 2> two = {5, 6};
  // The refused writes left the position at 4, so these two bytes land directly behind the first
  // field and fill the buffer.
  ASSERT_TRUE(w.Put(two));
  EXPECT_TRUE(w.Done());
  EXPECT_EQ(out, (std::array<uint8_t, 6>{1, 2, 3, 4, 5, 6}));
}

}  // namespace

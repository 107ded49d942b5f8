// The settings snapshot: what a reader's view hands out, and what publishing does to it.
#include <gtest/gtest.h>

#include <memory>

#include "device/wireprofile.h"

namespace device {
namespace {

std::shared_ptr<WireProfile> withPrefix(const WireProfileCell& cell, uint32_t s4) {
  auto p = std::make_shared<WireProfile>(*cell.Load());
  p->paddings.transport = s4;
  return p;
}

TEST(WireProfileView, SameProfileUntilPublishedThenTheNewOne) {
  WireProfileCell cell;
  WireProfileView view;
  const WireProfile* first = &view.Refresh(cell);
  EXPECT_EQ(first, cell.Load().get());
  EXPECT_EQ(&view.Refresh(cell), first);

  // A reader that took the old profile keeps it whole after the swap.
  const std::shared_ptr<const WireProfile> held = cell.Load();
  cell.Publish(withPrefix(cell, 24));
  const WireProfile& second = view.Refresh(cell);
  EXPECT_NE(&second, first);
  EXPECT_EQ(second.paddings.transport, 24u);
  EXPECT_EQ(held->paddings.transport, 0u);
  EXPECT_EQ(held.get(), first);
}

TEST(WireProfileView, OneViewOverTwoCellsReadsEachCellsOwn) {
  WireProfileCell a, b;
  a.Publish(withPrefix(a, 16));
  b.Publish(withPrefix(b, 32));
  WireProfileView view;
  EXPECT_EQ(view.Refresh(a).paddings.transport, 16u);
  EXPECT_EQ(view.Refresh(b).paddings.transport, 32u);
  EXPECT_EQ(view.Refresh(a).paddings.transport, 16u);
}

TEST(WireProfile, CopyHoldsTheSameKeyInItsOwnStore) {
  WireProfile p;
  HeaderCipherKey k;
  k.bytes.fill(0x5c);
  p.headerProtection.Store(k);
  WireProfile copy = p;
  EXPECT_TRUE(copy.headerProtection.Load().Equals(k));
  p.headerProtection.Store(HeaderCipherKey());
  EXPECT_TRUE(copy.headerProtection.Load().Equals(k));
  EXPECT_TRUE(p.headerProtection.Load().IsZero());
}

}  // namespace
}  // namespace device

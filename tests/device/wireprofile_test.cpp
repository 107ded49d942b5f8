// The settings snapshot: what a reader's view hands out, and what publishing does to it.
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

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

// Threads that come and go, each alternating between two cells while they publish: every read
// is that cell's current profile, and threads end cleanly (their views stay with the cells).
TEST(WireProfileCell, ThreadViewsFollowEachCellAcrossThreadsThatEnd) {
  WireProfileCell a, b;
  for (uint32_t round = 1; round <= 20; ++round) {
    a.Publish(withPrefix(a, round));
    b.Publish(withPrefix(b, 100 + round));
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (size_t t = 0; t < wrong.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          if (a.ThreadView().paddings.transport != round) ++wrong[t];
          if (b.ThreadView().paddings.transport != 100 + round) ++wrong[t];
        }
      });
    }
    for (auto& th : threads) th.join();
    for (size_t t = 0; t < wrong.size(); ++t) EXPECT_EQ(wrong[t], 0) << "round " << round << " thread " << t;
  }
  // This thread's view moves on with a publish, and a cell made later is not mistaken for one gone.
  EXPECT_EQ(a.ThreadView().paddings.transport, 20u);
  a.Publish(withPrefix(a, 7));
  EXPECT_EQ(a.ThreadView().paddings.transport, 7u);
  auto c = std::make_unique<WireProfileCell>();
  EXPECT_EQ(c->ThreadView().paddings.transport, 0u);
  c.reset();
  WireProfileCell d;
  d.Publish(withPrefix(d, 9));
  EXPECT_EQ(d.ThreadView().paddings.transport, 9u);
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

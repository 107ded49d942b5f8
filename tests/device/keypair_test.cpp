#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <thread>
#include <vector>

#include "device/indextable.h"
#include "device/keypair.h"
#include "device/noise-protocol.h"

namespace {

using namespace device;

// Peers are opaque to the table; a distinct address stands in for one.
std::shared_ptr<Peer> FakePeer(const std::shared_ptr<int>& owner) {
  // The aliasing constructor shares owner's reference count while pointing at an int, so the
  // result must never be dereferenced as a Peer. Lifetime checks can then watch owner alone.
  return std::shared_ptr<Peer>(owner, reinterpret_cast<Peer*>(owner.get()));
}

// Hands out the values in order, then fails. The queue sits behind a shared_ptr so that copies of
// the returned function go on drawing from one sequence.
IndexTable::IndexSource Scripted(std::deque<uint32_t> values) {
  auto q = std::make_shared<std::deque<uint32_t>>(std::move(values));
  return [q]() -> base::Result<uint32_t> {
    if (q->empty()) return {0, base::Error::New("random source exhausted")};
    uint32_t v = q->front();
    q->pop_front();
    return {v, {}};
  };
}

TEST(IndexTable, IssueLookupSwapDelete) {
  IndexTable table(Scripted({0, 7, 0, 7, 3, 0x80000000}));
  Handshake h1, h2, h3;
  auto owner = std::make_shared<int>(1);
  auto peer = FakePeer(owner);

  // 0 means "no index" and is never issued; a drawn index already in use is drawn again.
  auto a = table.NewIndexForHandshake(peer, &h1);
  auto b = table.NewIndexForHandshake(peer, &h2);
  auto c = table.NewIndexForHandshake(peer, &h3);
  ASSERT_FALSE(a.err || b.err || c.err);
  EXPECT_EQ(a.value, 7u);
  EXPECT_EQ(b.value, 3u);
  EXPECT_EQ(c.value, 0x80000000u);
  EXPECT_EQ(table.Size(), 3u);

  IndexTableEntry e = table.Lookup(7);
  EXPECT_EQ(e.peer, peer);
  EXPECT_EQ(e.handshake, &h1);
  EXPECT_EQ(e.keypair, nullptr);

  auto kp = std::make_shared<Keypair>(std::array<uint8_t, 32>{}, std::array<uint8_t, 32>{});
  kp->localIndex = 7;
  table.SwapIndexForKeypair(7, kp);
  e = table.Lookup(7);
  EXPECT_EQ(e.peer, peer);
  EXPECT_EQ(e.handshake, nullptr);
  EXPECT_EQ(e.keypair, kp);

  // Misses, deleted or never issued, are all-empty entries; a swap there creates nothing.
  table.Delete(3);
  table.Delete(12345);
  table.Delete(0);
  for (uint32_t idx : {0u, 3u, 12345u}) {
    e = table.Lookup(idx);
    EXPECT_TRUE(e.peer == nullptr && e.handshake == nullptr && e.keypair == nullptr) << idx;
  }
  table.SwapIndexForKeypair(3, kp);
  table.SwapIndexForKeypair(0, kp);
  EXPECT_EQ(table.Lookup(3).keypair, nullptr);
  EXPECT_EQ(table.Lookup(0).keypair, nullptr);
  EXPECT_EQ(table.Size(), 2u);

  // The random source's failure is returned.
  auto d = table.NewIndexForHandshake(peer, &h1);
  EXPECT_EQ(d.err.Message(), "random source exhausted");

  // The table keeps the peer alive while it names it.
  std::weak_ptr<int> weak = owner;
  owner.reset();
  peer.reset();
  e = {};
  EXPECT_FALSE(weak.expired());
  table.Init();
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(table.Size(), 0u);
}

TEST(IndexTable, DeleteKeypairSparesAReissuedIndex) {
  // Drawing 9 a second time succeeds only if the first DeleteKeypair freed it; otherwise the
  // script would run out.
  IndexTable table(Scripted({9, 9}));
  Handshake h1, h2;
  auto kp = std::make_shared<Keypair>(std::array<uint8_t, 32>{}, std::array<uint8_t, 32>{});
  ASSERT_EQ(table.NewIndexForHandshake(nullptr, &h1).value, 9u);
  kp->localIndex = 9;
  table.SwapIndexForKeypair(9, kp);
  table.DeleteKeypair(kp);
  EXPECT_EQ(table.Lookup(9).keypair, nullptr);

  // Index 9 now belongs to a new handshake; the old keypair may not take it away.
  ASSERT_EQ(table.NewIndexForHandshake(nullptr, &h2).value, 9u);
  table.DeleteKeypair(kp);
  table.DeleteKeypair(nullptr);
  EXPECT_EQ(table.Lookup(9).handshake, &h2);
}

// A table and keypairs registered in it, as sessions leave them.
struct Slots {
  IndexTable table;
  Keypairs keypairs;
  // A placeholder for every issued index; Make swaps it out of the entry at once.
  Handshake hs;

  std::shared_ptr<Keypair> Make(bool initiator) {
    auto kp = std::make_shared<Keypair>(std::array<uint8_t, 32>{}, std::array<uint8_t, 32>{});
    kp->isInitiator = initiator;
    kp->localIndex = table.NewIndexForHandshake(nullptr, &hs).value;
    table.SwapIndexForKeypair(kp->localIndex, kp);
    return kp;
  }
  // Compares the keypair itself, so an index that has passed to another owner counts as not
  // indexed.
  bool Indexed(const std::shared_ptr<Keypair>& kp) const { return table.Lookup(kp->localIndex).keypair == kp; }
  // Fills the slots directly, without Install's rules, to give a test its starting state. The
  // Locked setter needs the mutex held.
  void Set(std::shared_ptr<Keypair> previous, std::shared_ptr<Keypair> current, std::shared_ptr<Keypair> next) {
    std::unique_lock lock(keypairs.mutex);
    keypairs.previous = std::move(previous);
    keypairs.current = std::move(current);
    keypairs.setNextLocked(std::move(next));
  }
  void Expect(const std::shared_ptr<Keypair>& previous, const std::shared_ptr<Keypair>& current,
              const std::shared_ptr<Keypair>& next) {
    std::shared_lock lock(keypairs.mutex);
    EXPECT_EQ(keypairs.previous, previous);
    EXPECT_EQ(keypairs.current, current);
    EXPECT_EQ(keypairs.nextLocked(), next);
    EXPECT_TRUE(keypairs.NextIs(next.get()));
  }
};

// An initiator's new keypair becomes current at once. The old current moves to previous, unless
// next is filled: then next moves there and the old current is dropped. A responder's new keypair
// waits in next, replacing what was there, and previous is emptied while current stays.
TEST(Keypairs, InstallRules) {
  {
    SCOPED_TRACE("initiator, next empty");
    Slots s;
    auto prev = s.Make(true), cur = s.Make(true), k = s.Make(true);
    s.Set(prev, cur, nullptr);
    s.keypairs.Install(k, s.table);
    s.Expect(cur, k, nullptr);
    EXPECT_FALSE(s.Indexed(prev));
    EXPECT_TRUE(s.Indexed(cur));
    EXPECT_TRUE(s.Indexed(k));
  }
  {
    SCOPED_TRACE("initiator, next set");
    Slots s;
    auto prev = s.Make(true), cur = s.Make(true), next = s.Make(false), k = s.Make(true);
    s.Set(prev, cur, next);
    s.keypairs.Install(k, s.table);
    s.Expect(next, k, nullptr);
    EXPECT_FALSE(s.Indexed(prev));
    EXPECT_FALSE(s.Indexed(cur));
    EXPECT_TRUE(s.Indexed(next));
  }
  {
    SCOPED_TRACE("responder");
    Slots s;
    auto prev = s.Make(true), cur = s.Make(true), next = s.Make(false), k = s.Make(false);
    s.Set(prev, cur, next);
    s.keypairs.Install(k, s.table);
    s.Expect(nullptr, cur, k);
    EXPECT_FALSE(s.Indexed(prev));
    EXPECT_FALSE(s.Indexed(next));
    EXPECT_TRUE(s.Indexed(cur));
  }
}

TEST(Keypairs, ReceivedWithKeypairPromotesNextOnce) {
  Slots s;
  auto prev = s.Make(true), cur = s.Make(true), k = s.Make(false), stranger = s.Make(false);
  s.Set(prev, cur, nullptr);
  s.keypairs.Install(k, s.table);

  // Only the keypair waiting in next can be promoted; a stranger, the current one and null change
  // nothing.
  EXPECT_FALSE(s.keypairs.ReceivedWithKeypair(stranger.get(), s.table));
  EXPECT_FALSE(s.keypairs.ReceivedWithKeypair(cur.get(), s.table));
  EXPECT_FALSE(s.keypairs.ReceivedWithKeypair(nullptr, s.table));
  s.Expect(nullptr, cur, k);

  EXPECT_TRUE(s.keypairs.ReceivedWithKeypair(k.get(), s.table));
  s.Expect(cur, k, nullptr);
  EXPECT_EQ(s.keypairs.Current(), k);
  EXPECT_FALSE(s.keypairs.ReceivedWithKeypair(k.get(), s.table));
  s.Expect(cur, k, nullptr);

  // A second promotion pushes the oldest session out of the table.
  auto k2 = s.Make(false);
  // Installing as responder empties previous, so cur already leaves the table here. The promotion
  // then moves k to previous.
  s.keypairs.Install(k2, s.table);
  ASSERT_TRUE(s.keypairs.ReceivedWithKeypair(k2.get(), s.table));
  s.Expect(k, k2, nullptr);
  EXPECT_FALSE(s.Indexed(cur));
}

// Receive workers race on the first packet of a new session: exactly one promotes it.
TEST(Keypairs, ConcurrentReceiversPromoteOnce) {
  // Each session can be promoted only once, so every round builds fresh slots for another race. Of
  // its 200 calls, exactly one may return true.
  for (int round = 0; round < 20; round++) {
    Slots s;
    auto cur = s.Make(true), k = s.Make(false);
    s.Set(nullptr, cur, nullptr);
    s.keypairs.Install(k, s.table);
    std::atomic<int> promoted{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; i++) {
      workers.emplace_back([&] {
        for (int j = 0; j < 50; j++) {
          if (s.keypairs.ReceivedWithKeypair(k.get(), s.table)) promoted++;
          (void)s.keypairs.Current();
        }
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(promoted.load(), 1);
    s.Expect(cur, k, nullptr);
  }
}

TEST(Keypairs, ClearAndExpire) {
  Slots s;
  auto prev = s.Make(true), cur = s.Make(true), next = s.Make(false);
  s.Set(prev, cur, next);
  constexpr uint64_t limit = 18446744073709543423ull;
  // Raises the send counter of current and next to the limit; previous keeps its 0.
  s.keypairs.ExpireForSending(limit);
  EXPECT_EQ(cur->sendNonce.load(), limit);
  EXPECT_EQ(next->sendNonce.load(), limit);
  EXPECT_EQ(prev->sendNonce.load(), 0u);

  // A packet in flight keeps its keypair after the slots let go.
  std::shared_ptr<Keypair> inFlight = cur;
  s.keypairs.Clear(s.table);
  s.Expect(nullptr, nullptr, nullptr);
  EXPECT_EQ(s.table.Size(), 0u);
  // A higher count would mean a slot or the table still held the keypair after Clear.
  EXPECT_EQ(inFlight.use_count(), 2);  // inFlight and cur
}

TEST(Keypairs, AeadRejectsWrongCounterAndSizes) {
  std::array<uint8_t, 32> key{};
  key[0] = 1;
  AEAD a(key);
  const std::array<uint8_t, 3> pt = {9, 8, 7};
  std::array<uint8_t, 3 + AEAD::Overhead> ct{};
  ASSERT_TRUE(a.Seal(ct, 41, pt));
  std::array<uint8_t, 3> out{};
  // The counter is bound into the seal: what was sealed under 41 does not open under 42.
  EXPECT_FALSE(a.Open(out, 42, ct));
  EXPECT_TRUE(a.Open(out, 41, ct));
  EXPECT_EQ(out, pt);
  // Two bytes are too few for either call: Seal needs 3 plus Overhead, Open needs 3.
  std::array<uint8_t, 2> small{};
  EXPECT_FALSE(a.Seal(small, 0, pt));
  EXPECT_FALSE(a.Open(small, 41, ct));
}

}  // namespace

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "device/pools.h"

namespace {

using namespace device;

TEST(WaitPool, UnboundedGetNeverWaitsAndRecycles) {
  int made = 0;
  auto pool = NewWaitPool<int>(0, [&made] {
    ++made;
    return new int(0);
  });
  std::vector<int*> held;
  for (int i = 0; i < 100; ++i) held.push_back(pool->Get());
  EXPECT_EQ(pool->outstanding(), 100);
  for (int* p : held) pool->Put(p);
  EXPECT_EQ(pool->outstanding(), 0);
  for (int i = 0; i < 100; ++i) pool->Put(pool->Get());
#ifdef OSKAVEL_NO_POOL
  EXPECT_EQ(made, 200);
#else
  EXPECT_EQ(made, 100);  // the second round reused the first round's objects
#endif
}

// Batches in and out: counted as single ones, taken from what was put back first, made only for
// what the pool lacks; a bounded pool does the same one at a time.
TEST(WaitPool, GetAllAndPutAllCountAndRecycleAsSingleCalls) {
  for (const uint32_t max : {0u, 64u}) {
    int made = 0;
    auto pool = NewWaitPool<int>(max, [&made] {
      ++made;
      return new int(0);
    });
    std::vector<int*> first(10);
    pool->GetAll(first);
    EXPECT_EQ(pool->outstanding(), 10);
    pool->PutAll(std::span<int* const>(first).first(6));
    EXPECT_EQ(pool->outstanding(), 4);
    std::vector<int*> second(8);
    pool->GetAll(second);
    EXPECT_EQ(pool->outstanding(), 12);
    pool->PutAll(std::span<int* const>(first).subspan(6));
    pool->PutAll(second);
    pool->PutAll(std::span<int* const>{});
    EXPECT_EQ(pool->outstanding(), 0);
#ifdef OSKAVEL_NO_POOL
    EXPECT_EQ(made, 18) << max;
#else
    EXPECT_EQ(made, 12) << max;  // six of the second batch were the first batch's
    for (int* p : second) EXPECT_NE(p, nullptr);
#endif
  }
}

TEST(WaitPool, BoundedGetWaitsForPut) {
  auto pool = NewWaitPool<int>(2, [] { return new int(0); });
  int* a = pool->Get();
  int* b = pool->Get();
  std::atomic<bool> got{false};
  std::thread third([&] {
    int* c = pool->Get();
    got = true;
    pool->Put(c);
  });
  // The third Get cannot finish while two are out.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  pool->Put(a);
  third.join();
  EXPECT_TRUE(got.load());
  pool->Put(b);
  EXPECT_EQ(pool->outstanding(), 0);
}

TEST(DevicePools, PutElementDropsEveryReference) {
  DevicePools pools;
  pools.PopulatePools(4);

  // Owners standing in for a peer and a keypair: only their reference counts matter here.
  auto peerOwner = std::make_shared<int>(1);
  auto keypairOwner = std::make_shared<int>(2);
  std::shared_ptr<Peer> peer(peerOwner, static_cast<Peer*>(nullptr));
  std::shared_ptr<Keypair> keypair(keypairOwner, static_cast<Keypair*>(nullptr));
  QueueOutboundElement* out = pools.GetOutboundElement();
  out->buffer = pools.GetMessageBuffer();
  out->packet = std::span<uint8_t>(*out->buffer).subspan(16, 100);
  out->peer = peer;
  out->keypair = keypair;
  MessageBuffer* buf = out->buffer;
  pools.PutOutboundElement(out);
  pools.PutMessageBuffer(buf);
  peer.reset();
  EXPECT_EQ(peerOwner.use_count(), 1);
  EXPECT_EQ(keypairOwner.use_count(), 2);  // ours and `keypair`
#ifndef OSKAVEL_NO_POOL
  EXPECT_EQ(out->buffer, nullptr);
  EXPECT_TRUE(out->packet.empty());
  EXPECT_EQ(out->peer, nullptr);
  EXPECT_EQ(out->keypair, nullptr);
#endif

  struct FakeEndpoint : conn::Endpoint {
    void ClearSrc() override {}
    std::string SrcToString() const override { return ""; }
    std::string DstToString() const override { return ""; }
    std::vector<uint8_t> DstToBytes() const override { return {}; }
    base::Addr DstIP() const override { return {}; }
    base::Addr SrcIP() const override { return {}; }
  };
  auto ep = std::make_shared<FakeEndpoint>();
  QueueInboundElement* in = pools.GetInboundElement();
  in->buffer = pools.GetMessageBuffer();
  in->packet = std::span<uint8_t>(*in->buffer);
  in->keypair = keypair.get();
  in->endpoint = ep;
  pools.PutMessageBuffer(in->buffer);
  pools.PutInboundElement(in);
  EXPECT_EQ(ep.use_count(), 1);
#ifndef OSKAVEL_NO_POOL
  EXPECT_EQ(in->keypair, nullptr);
#endif

  // An inbound element's keypair is held by its container, until the container goes back.
  QueueInboundElementsContainer* c = pools.GetInboundElementsContainer();
  c->keypairs.push_back(keypair);
  keypair.reset();
  EXPECT_EQ(keypairOwner.use_count(), 2);
  pools.releaseInbound(c);
  EXPECT_EQ(keypairOwner.use_count(), 1);
}

TEST(DevicePools, ContainersComeBackEmptyUnlockedAndSized) {
  DevicePools pools;
  pools.PopulatePools(8);
  QueueOutboundElementsContainer* c = pools.GetOutboundElementsContainer();
  EXPECT_TRUE(c->elems.empty());
  EXPECT_GE(c->elems.capacity(), 8u);
  c->Lock();  // left locked, as an in-order worker does before returning it
  for (int i = 0; i < 8; ++i) c->elems.push_back(pools.GetOutboundElement());
  auto* data = c->elems.data();
  for (auto* e : c->elems) pools.PutOutboundElement(e);
  pools.PutOutboundElementsContainer(c);

  QueueOutboundElementsContainer* again = pools.GetOutboundElementsContainer();
  EXPECT_TRUE(again->elems.empty());
  again->Lock();  // would hang if the latch had not been reset
  again->Unlock();
#ifndef OSKAVEL_NO_POOL
  EXPECT_EQ(again, c);
  // Refilling a recycled container keeps its storage: no allocation per batch.
  for (int i = 0; i < 8; ++i) again->elems.push_back(nullptr);
  EXPECT_EQ(again->elems.data(), data);
  again->elems.clear();
#else
  (void)data;
#endif
  pools.PutOutboundElementsContainer(again);
  EXPECT_EQ(pools.outboundElementsContainer->outstanding(), 0);
  EXPECT_EQ(pools.outboundElements->outstanding(), 0);
}

}  // namespace

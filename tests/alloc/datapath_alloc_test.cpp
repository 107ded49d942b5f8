// Steady-state traffic between two devices allocates nothing. This binary replaces the
// global allocation functions with counting ones, and runs the devices over a TUN device
// and a bind pair that themselves allocate nothing per packet (the shared test fakes copy
// every packet into new memory, so they cannot be used here).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "device/device.h"
#include "device/device_test_peer.h"
#include "device/peer.h"
#include "fakes/counting_new.h"

namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_allocations{0};
// Sizes of the first counted allocations, for the failure message.
std::atomic<size_t> g_sizes[8];

}  // namespace

void CountAllocation(size_t n) {
  if (!g_counting.load(std::memory_order_relaxed)) return;
  const uint64_t k = g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (k < 8) g_sizes[k].store(n, std::memory_order_relaxed);
}

namespace {

using namespace std::chrono_literals;

constexpr size_t kPacket = 1400;

// Serves `budget` copies of one packet to the device's reader and counts what the device
// writes. Nothing is allocated after construction.
class LoopTun final : public tun::Device {
 public:
  explicit LoopTun(int batch) : batch_(batch) {}
  void SetPacket(const uint8_t* p, size_t n) {
    std::memcpy(packet_, p, n);
    size_ = n;
  }
  void Release(uint64_t n) {
    {
      std::lock_guard lk(mu_);
      budget_ += n;
    }
    cv_.notify_all();
  }
  bool WaitWritten(uint64_t n, std::chrono::nanoseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return written_ >= n; });
  }

  int BatchSize() override { return batch_; }
  base::Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    events_.Close();
    return {};
  }
  tun::EventQueue& Events() override { return events_; }
  base::Result<int> MTU() override { return {1420, {}}; }
  base::Result<std::string> Name() override { return {"osk-alloc", {}}; }
  base::Result<int> Read(std::span<const std::span<uint8_t>> bufs, std::span<int> sizes, int offset) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || budget_ > 0; });
    if (closed_) return {0, tun::ErrClosedFile()};
    int n = 0;
    while (budget_ > 0 && static_cast<size_t>(n) < bufs.size()) {
      std::memcpy(bufs[n].data() + offset, packet_, size_);
      sizes[n++] = static_cast<int>(size_);
      --budget_;
    }
    return {n, {}};
  }
  base::Result<int> Write(std::span<const std::span<uint8_t>> bufs, int) override {
    {
      std::lock_guard lk(mu_);
      written_ += bufs.size();
    }
    cv_.notify_all();
    return {static_cast<int>(bufs.size()), {}};
  }

 private:
  const int batch_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t budget_ = 0;
  uint64_t written_ = 0;
  bool closed_ = false;
  uint8_t packet_[2016]{};
  size_t size_ = 0;
  tun::EventQueue events_{8};
};

class FixedEndpoint final : public conn::Endpoint {
 public:
  explicit FixedEndpoint(base::AddrPort ap) : ap_(std::move(ap)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override { return ap_.String(); }
  std::vector<uint8_t> DstToBytes() const override {
    auto b = ap_.addr().Bytes();
    std::vector<uint8_t> out(b.begin(), b.end());
    out.push_back(static_cast<uint8_t>(ap_.port()));
    out.push_back(static_cast<uint8_t>(ap_.port() >> 8));
    return out;
  }
  base::Addr DstIP() const override { return ap_.addr(); }
  base::Addr SrcIP() const override { return {}; }

 private:
  base::AddrPort ap_;
};

// One side of a bind pair: a fixed ring of datagram slots that the other side's Send fills
// (waiting while it is full) and this side's receive function drains. Every datagram appears
// to come from the one endpoint of the other side. Not fakes::MemBind: that one allocates per
// datagram, and this test counts the device's own allocations.
class RingBind final : public conn::Bind {
 public:
  static constexpr size_t kSlots = 4096;

  RingBind(int batch, const char* from) : batch_(batch), from_(std::make_shared<FixedEndpoint>(
                                                               base::AddrPort::Parse(from).value)) {}
  void Connect(RingBind* other) { other_ = other; }

  int BatchSize() override { return batch_; }
  base::Error Close() override {
    {
      std::lock_guard lk(mu_);
      open_ = false;
    }
    cv_.notify_all();
    return {};
  }
  conn::OpenResult Open(uint16_t port) override {
    std::lock_guard lk(mu_);
    if (open_) return {{}, 0, conn::ErrBindAlreadyOpen()};
    open_ = true;
    conn::OpenResult r;
    r.port = port ? port : 51000;
    r.fns.push_back({[this](std::span<const std::span<uint8_t>> pkts, std::span<int64_t> sizes,
                            std::span<conn::EndpointPtr> eps) { return receive(pkts, sizes, eps); },
                     "v4", {}, -1});
    return r;
  }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view) override { return {other_->from_, {}}; }
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint&) override {
    for (const auto& b : bufs) other_->deliver(b);
    return {};
  }
  base::Error SetMark(uint32_t) override { return {}; }

 private:
  void deliver(std::span<const uint8_t> b) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !open_ || count_ < kSlots; });
    if (!open_) return;
    Slot& s = ring_[(head_ + count_) % kSlots];
    std::memcpy(s.data, b.data(), b.size());
    s.size = b.size();
    ++count_;
    cv_.notify_all();
  }
  base::Result<int64_t> receive(std::span<const std::span<uint8_t>> pkts, std::span<int64_t> sizes,
                                std::span<conn::EndpointPtr> eps) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !open_ || count_ > 0; });
    if (!open_) return {0, conn::ErrNetClosed()};
    int64_t n = 0;
    while (count_ > 0 && static_cast<size_t>(n) < pkts.size()) {
      Slot& s = ring_[head_];
      std::memcpy(pkts[n].data(), s.data, s.size);
      sizes[n] = static_cast<int64_t>(s.size);
      eps[n] = from_;
      ++n;
      head_ = (head_ + 1) % kSlots;
      --count_;
    }
    cv_.notify_all();
    return {n, {}};
  }

  struct Slot {
    uint8_t data[2016];
    size_t size = 0;
  };
  const int batch_;
  std::shared_ptr<FixedEndpoint> from_;  // where this side's datagrams appear to come from
  RingBind* other_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<Slot[]> ring_ = std::make_unique<Slot[]>(kSlots);
  size_t head_ = 0, count_ = 0;
  bool open_ = false;
};

// Grows every pool of `dev` to at least `n` idle objects.
void Prewarm(device::Device& dev, size_t n) {
  std::vector<device::MessageBuffer*> bufs;
  std::vector<device::QueueOutboundElement*> outs;
  std::vector<device::QueueInboundElement*> ins;
  std::vector<device::QueueOutboundElementsContainer*> outcs;
  std::vector<device::QueueInboundElementsContainer*> incs;
  for (size_t i = 0; i < n; ++i) {
    bufs.push_back(dev.GetMessageBuffer());
    outs.push_back(dev.GetOutboundElement());
    ins.push_back(dev.GetInboundElement());
    outcs.push_back(dev.GetOutboundElementsContainer());
    incs.push_back(dev.GetInboundElementsContainer());
  }
  // A peer's queues take their slots as they first fill; here they get them all at once.
  for (const auto& peer : Insides(dev).peers()) {
    Insides(peer).queue().outbound->c.Reserve(Insides(peer).queue().outbound->c.Capacity());
    Insides(peer).queue().inbound->c.Reserve(Insides(peer).queue().inbound->c.Capacity());
    Insides(peer).queue().staged.Reserve(Insides(peer).queue().staged.Capacity());
  }
  for (size_t i = 0; i < n; ++i) {
    dev.PutMessageBuffer(bufs[i]);
    dev.PutOutboundElement(outs[i]);
    dev.PutInboundElement(ins[i]);
    dev.PutOutboundElementsContainer(outcs[i]);
    dev.PutInboundElementsContainer(incs[i]);
  }
}

struct AllocCase {
  const char* name;
  int batch;
  bool obfuscated;  // prefixes, header ranges, header protection, content padding
};

class SteadyStateAllocationTest : public ::testing::TestWithParam<AllocCase> {};

TEST_P(SteadyStateAllocationTest, NoAllocationPerPacket) {
#ifdef OSKAVEL_NO_POOL
  GTEST_SKIP() << "pools allocate per packet in this build";
#endif
  const AllocCase& c = GetParam();
  auto tunA = std::make_shared<LoopTun>(c.batch);
  auto tunB = std::make_shared<LoopTun>(c.batch);
  auto bindA = std::make_shared<RingBind>(c.batch, "198.18.0.1:51000");
  auto bindB = std::make_shared<RingBind>(c.batch, "198.18.0.2:51000");
  bindA->Connect(bindB.get());
  bindB->Connect(bindA.get());
  device::DeviceOptions opts;
  opts.workers = 2;
  auto a = device::NewDevice(tunA, bindA, device::NewLogger(1, ""), opts);
  auto b = device::NewDevice(tunB, bindB, device::NewLogger(1, ""), opts);
  const device::NoisePrivateKey ka = device::newPrivateKey().value, kb = device::newPrivateKey().value;
  for (auto& [dev, key] : {std::pair{a.get(), &ka}, std::pair{b.get(), &kb}}) {
    ASSERT_FALSE(dev->SetPrivateKey(*key));
    if (c.obfuscated) {
      device::DeviceTestPeer(*dev).editProfile([](device::WireProfile& p) {
        p.paddings.transport = 24;
        p.paddings.init = 16;
        p.paddings.response = 16;
        p.paddings.cookie = 16;
        p.headers.transport = device::UintRange(1000, 90000);
        p.contentPaddingAddition = device::UintRange(0, 40);
        device::HeaderCipherKey hpk;
        hpk.bytes.fill(0x5c);
        p.headerProtection.Store(hpk);
      });
    }
    ASSERT_FALSE(dev->Up());
  }
  auto pa = a->NewPeer(kb.publicKey()).value;
  auto pb = b->NewPeer(ka.publicKey()).value;
  for (auto& [dev, peer, bind, prefix] :
       {std::tuple{a.get(), pa, bindA, "198.19.2.0/24"}, std::tuple{b.get(), pb, bindB, "198.19.1.0/24"}}) {
    peer->SetEndpoint(bind->ParseEndpoint("").value);
    Insides(*dev).allowedips().Insert(base::Prefix::Parse(prefix).value, peer);
    peer->Start();
  }
  uint8_t packet[kPacket] = {0x45, 0, kPacket >> 8, kPacket & 0xff};
  const uint8_t src[4] = {198, 19, 1, 1}, dst[4] = {198, 19, 2, 1};
  std::memcpy(packet + 12, src, 4);
  std::memcpy(packet + 16, dst, 4);
  tunA->SetPacket(packet, kPacket);
  uint8_t back[kPacket];
  std::memcpy(back, packet, kPacket);
  std::memcpy(back + 12, dst, 4);
  std::memcpy(back + 16, src, 4);
  tunB->SetPacket(back, kPacket);

  // Packets travel in rounds of kWindow each way, so at most that many are in flight; the
  // pools are first grown to hold more than that, so that only a per-packet allocation can
  // show up below. The first rounds run the handshake and bring every queue and worker to
  // its working state.
  constexpr uint64_t kWindow = 4096, kWarmRounds = 5, kMeasuredRounds = 10;
  for (device::Device* dev : {a.get(), b.get()}) Prewarm(*dev, 2 * kWindow + 1024);
  tunA->Release(1);
  ASSERT_TRUE(tunB->WaitWritten(1, 10s));
  tunB->Release(1);
  ASSERT_TRUE(tunA->WaitWritten(1, 10s));
  uint64_t sent = 1;
  auto round = [&] {
    tunA->Release(kWindow);
    tunB->Release(kWindow);
    sent += kWindow;
    return tunB->WaitWritten(sent, 30s) && tunA->WaitWritten(sent, 30s);
  };
  for (uint64_t i = 0; i < kWarmRounds; ++i) ASSERT_TRUE(round());

  g_allocations.store(0);
  g_counting.store(true);
  bool done = true;
  for (uint64_t i = 0; i < kMeasuredRounds && done; ++i) done = round();
  g_counting.store(false);
  const uint64_t allocations = g_allocations.load();
  ASSERT_TRUE(done);
  std::string sizes;
  for (size_t i = 0; i < std::min<uint64_t>(allocations, 8); ++i) sizes += " " + std::to_string(g_sizes[i].load());
  EXPECT_EQ(allocations, 0u) << "over " << 2 * kWindow * kMeasuredRounds << " packets; first sizes:" << sizes;

  a->Close();
  b->Close();
}

INSTANTIATE_TEST_SUITE_P(Datapath, SteadyStateAllocationTest,
                         ::testing::Values(AllocCase{"Plain", 1, false}, AllocCase{"Batched", 32, false},
                                           AllocCase{"Obfuscated", 16, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace

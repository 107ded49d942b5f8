// The TUN reader's one wait must not sleep on what a source holds but its ready handle does not
// show: the rest of a socket's coalesced datagram, or of a TUN device's split super-packet.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include "base/readyset.h"
#include "datapath_fixture.h"

namespace {

using namespace datapathtest;

// A MemTun whose ready handle stops showing what is queued after a read that filled every slot,
// as a device that splits a super-packet into segments keeps the rest for its next read; a new
// packet shows again.
class HidingTun final : public tun::Device {
 public:
  explicit HidingTun(std::shared_ptr<fakes::MemTun> in) : in_(std::move(in)) {}
  bool Inject(std::span<const uint8_t> packet) {
    std::lock_guard lk(mu_);
    if (!in_->Inject(packet)) return false;
    ready_.Set();
    return true;
  }
  int BatchSize() override { return in_->BatchSize(); }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    ready_.Clear();
    return in_->Close();
  }
  tun::EventQueue& Events() override { return in_->Events(); }
  base::Result<int> MTU() override { return in_->MTU(); }
  base::Result<std::string> Name() override { return in_->Name(); }
  base::Result<int> Read(std::span<const std::span<uint8_t>> b, std::span<int> s, int off) override {
    return in_->Read(b, s, off);
  }
  base::Result<int> Write(std::span<const std::span<uint8_t>> b, int off) override { return in_->Write(b, off); }
  base::Result<int> WriteChecked(std::span<const std::span<uint8_t>> b, std::span<const uint8_t> checked,
                                 int off) override {
    return in_->WriteChecked(b, checked, off);
  }
  bool SplitsRead() const override { return true; }
  intptr_t ReadyHandle() const override { return ready_.Handle(); }
  base::Error WaitReadable() override { return in_->WaitReadable(); }
  base::Result<int> ReadQueued(std::span<const std::span<uint8_t>> b, std::span<int> s, int off) override {
    std::lock_guard lk(mu_);
    return follow(b.size(), in_->ReadQueued(b, s, off));
  }
  base::Result<int> ReadPending(std::span<const std::span<uint8_t>> b, std::span<int> s,
                                std::span<tun::PendingChecksum> pending, int off, bool wait) override {
    if (wait) return in_->ReadPending(b, s, pending, off, wait);
    std::lock_guard lk(mu_);
    return follow(b.size(), in_->ReadPending(b, s, pending, off, false));
  }

 private:
  base::Result<int> follow(size_t slots, base::Result<int> r) {
    if (in_->Pending() == 0 || static_cast<size_t>(std::max(r.value, 0)) >= slots) {
      ready_.Clear();
    } else {
      ready_.Set();
    }
    return r;
  }
  const std::shared_ptr<fakes::MemTun> in_;
  std::mutex mu_;
  base::ReadyEvent ready_;  // under mu_
};

// A burst larger than the batch reaches a socket that the TUN reader holds, and every receive
// that fills the slots leaves the socket unready (as the rest of a coalesced datagram kept aside
// does). Nothing comes after the burst to make the socket ready again, so a packet left behind
// would wait for good.
TEST(LaneTest, ABurstBeyondTheBatchArrivesWholeWhileTheTUNReaderHoldsTheSocket) {
  if (!base::ReadySet().Supported()) GTEST_SKIP() << "no wait shared by the TUN device and the sockets here";
  PairOptions opts;
  opts.batch = 4;
  opts.net.full_receive_hides_rest = true;
  // Before the devices, which may still write while they close.
  std::mutex mu;
  std::thread::id firstWriter;
  DevicePair pair(opts);
  pair.Start();
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 60, 1))) << pair.Logs();  // the handshake
  std::this_thread::sleep_for(50ms);  // B's TUN writer is done: its TUN reader takes what comes next
  ASSERT_TRUE(pair.Deliver(pair.b, pair.a, pair.V4(pair.b, pair.a, 60, 2))) << pair.Logs();
  const std::thread::id bReader = pair.b.tun->LastReader();
  std::this_thread::sleep_for(50ms);  // quiet: B's socket goes to its TUN reader's wait

  pair.b.tun->SetWriteHook([&](std::span<const uint8_t>) {
    std::lock_guard lk(mu);
    if (firstWriter == std::thread::id()) firstWriter = std::this_thread::get_id();
  });
  const size_t before = pair.b.tun->PacketsWritten();
  constexpr uint32_t kBurst = 9;  // two full batches and one more
  pair.Net().PauseDelivery();
  for (uint32_t seq = 0; seq < kBurst; ++seq) ASSERT_TRUE(pair.a.tun->Inject(pair.V4(pair.a, pair.b, 60, 100 + seq)));
  ASSERT_TRUE(Eventually([&] { return pair.Net().Paused() >= kBurst; })) << pair.Logs();
  pair.Net().ResumeDelivery();

  ASSERT_TRUE(pair.b.tun->WaitWritten(before + kBurst, 5s))
      << (pair.b.tun->PacketsWritten() - before) << " of " << kBurst << " written\n" << pair.Logs();
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(firstWriter, bReader) << "the burst did not find the socket with the TUN reader";
  }
  const std::vector<Bytes> got = pair.b.tun->Written();
  ASSERT_EQ(got.size(), before + kBurst);
  for (uint32_t i = 0; i < kBurst; ++i) EXPECT_EQ(SeqOf(got[before + i]), 100 + i);
}

// With the TUN device drained by a read that left slots empty, the TUN reader goes back to its
// wait rather than reading again: a lone packet costs one read, and the next ones, each arriving
// after that wait began, are still taken.
TEST(LaneTest, ALonePacketCostsTheTUNReaderOneRead) {
  if (!base::ReadySet().Supported()) GTEST_SKIP() << "no wait shared by the TUN device and the sockets here";
  PairOptions opts;
  opts.batch = 4;
  DevicePair pair(opts);
  pair.Start();
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 60, 1))) << pair.Logs();  // the handshake
  std::this_thread::sleep_for(50ms);  // quiet: A's TUN reader waits on its device and its socket
  for (uint32_t seq = 2; seq < 6; ++seq) {
    const uint64_t calls = pair.a.tun->ReadCalls();
    ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 60, seq))) << pair.Logs();
    std::this_thread::sleep_for(20ms);  // A's reader is back in its wait
    EXPECT_EQ(pair.a.tun->ReadCalls() - calls, 1u) << "packet " << seq;
  }
  const std::vector<Bytes> got = pair.b.tun->Written();
  ASSERT_EQ(got.size(), 5u);
  for (uint32_t i = 0; i < 5; ++i) EXPECT_EQ(SeqOf(got[i]), 1 + i);
}

// A lone request written to B's TUN device is answered, before the write returns, with a burst
// larger than B's TUN batch. The thread that wrote the request reads the answer and fills its
// slots; the rest is not shown by the device's handle, and nothing comes after it.
TEST(LaneTest, ABurstAnsweringALoneRequestLeavesTheTUNDeviceWhole) {
  if (!base::ReadySet().Supported()) GTEST_SKIP() << "no wait shared by the TUN device and the sockets here";
  struct Side {
    devicetest::LogCapture log;  // outlives the device's threads
    std::shared_ptr<fakes::MemTun> mem;
    std::shared_ptr<device::Device> dev;
    device::NoisePrivateKey key = FreshKey();
  };
  std::mutex mu;  // before the devices, whose writes may still run the hook while they close
  std::thread::id requestWriter;
  fakes::BindPair binds;
  Side a, b;
  a.mem = std::make_shared<fakes::MemTun>("osk-a");
  b.mem = std::make_shared<fakes::MemTun>("osk-b");
  b.mem->SetBatchSize(4);
  auto hiding = std::make_shared<HidingTun>(b.mem);
  a.dev = device::NewDevice(a.mem, binds.a, a.log.Logger(), {.workers = 2});
  b.dev = device::NewDevice(hiding, binds.b, b.log.Logger(), {.workers = 2});
  struct CloseOnExit {
    Side& a;
    Side& b;
    ~CloseOnExit() {
      a.dev->Close();
      b.dev->Close();
    }
  } closeOnExit{a, b};
  ASSERT_FALSE(a.dev->Up());
  ASSERT_FALSE(b.dev->Up());
  const auto connect = [](Side& self, const Side& other, const fakes::MemBind& otherBind, const char* prefix) {
    const std::string set = "set=1\nprivate_key=" + self.key.ToHex() + "\npublic_key=" +
                            other.key.publicKey().ToHex() + "\nendpoint=" + otherBind.Local4().String() +
                            "\nallowed_ip=" + prefix + "\n\n";
    ASSERT_EQ(device::testing::Exchange(*self.dev, {set}), "errno=0\n\n");
  };
  connect(a, b, *binds.b, "198.19.2.0/24");
  connect(b, a, *binds.a, "198.19.1.0/24");

  constexpr uint32_t kBurst = 9;  // two full batches and one more
  b.mem->SetWriteHook([&](std::span<const uint8_t> pkt) {
    if (SeqOf(Bytes(pkt.begin(), pkt.end())) != 10) return;
    {
      std::lock_guard lk(mu);
      requestWriter = std::this_thread::get_id();
    }
    for (uint32_t i = 0; i < kBurst; ++i) hiding->Inject(IPv4("198.19.2.1", "198.19.1.1", 60, 100 + i));
  });
  ASSERT_TRUE(a.mem->Inject(IPv4("198.19.1.1", "198.19.2.1", 60, 1)));  // the handshake
  ASSERT_TRUE(b.mem->WaitWritten(1, 10s));
  std::this_thread::sleep_for(50ms);  // quiet: B's socket goes to its TUN reader's wait
  ASSERT_TRUE(a.mem->Inject(IPv4("198.19.1.1", "198.19.2.1", 60, 10)));

  ASSERT_TRUE(a.mem->WaitWritten(kBurst, 5s)) << a.mem->PacketsWritten() << " of " << kBurst << " written";
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(b.mem->LastReader(), requestWriter) << "the answer was not read where the request was written";
  }
  const std::vector<Bytes> got = a.mem->Written();
  ASSERT_EQ(got.size(), kBurst);
  for (uint32_t i = 0; i < kBurst; ++i) EXPECT_EQ(SeqOf(got[i]), 100 + i);
}

}  // namespace

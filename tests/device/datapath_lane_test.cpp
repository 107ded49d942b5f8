// A quiet socket served from the TUN reader's wait must not sit on datagrams its ready handle
// does not show.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/readyset.h"
#include "datapath_fixture.h"

namespace {

using namespace datapathtest;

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

}  // namespace

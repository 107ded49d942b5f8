// Closing the bind under inbound load: the closer holds the net lock while it waits for the
// receive workers, so a worker must not wait for room in a queue whose in-order receiver is
// itself waiting for that lock.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "datapath_fixture.h"
#include "device/device_test_peer.h"
#include "device/timers.h"
#include "device/uapi_testing.h"

namespace {

using namespace datapathtest;

bool NetLockHeldExclusively(device::Device& d) {
  if (!Insides(d).netLock().try_lock_shared()) return true;
  Insides(d).netLock().unlock_shared();
  return false;
}

// B's in-order receiver is slow on its TUN device while datagrams keep coming. A lone small
// batch is delivered by the receive worker itself, so that worker may be the receiver; otherwise
// the receive worker waits for room behind it. While the bind closes, the receiver's next
// container is old enough that it refreshes the keys and sends, which needs the net lock the
// closer holds while it waits for the receive worker.
TEST(BindClose, ReturnsWhileTheInOrderReceiverWaitsForTheNetLock) {
  PairOptions opts;
  opts.injectClock = true;
  opts.logLevel = 2;  // the initiation line shows where the receiver is
  Gate gate;
  DevicePair pair(opts);
  OpenOnExit openOnExit{&gate};
  ASSERT_NO_FATAL_FAILURE(pair.Start());
  // B initiates, so its receiving keypair is one it must refresh before it expires.
  ASSERT_TRUE(pair.Deliver(pair.b, pair.a, pair.V4(pair.b, pair.a, 100))) << pair.Logs();
  ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 100))) << pair.Logs();
  ASSERT_TRUE(pair.b.peer->keypairs().Current()->isInitiator);

  pair.b.tun->KeepWritten(false);
  pair.b.tun->SetWriteHook([&](std::span<const uint8_t>) { gate.Pass(); });
  gate.Close();

  auto& inbound = Insides(pair.b.peer).queue().inbound->c;
  const uint64_t received0 = pair.Net().Stats().received;
  // More than the receiver, its inbound queue, the receive worker and the socket's buffer
  // (which drops the rest) can hold.
  for (uint32_t i = 0; i < 3000; ++i) ASSERT_TRUE(pair.a.tun->Inject(pair.V4(pair.a, pair.b, 60, i)));
  ASSERT_TRUE(Eventually([&] { return gate.Waiting(); })) << pair.Logs();

  // Past the receiving refresh time (165 s), short of expiry (180 s): the next container makes
  // the receiver send an initiation. Holding the identity keeps it on that container, as a
  // decryption still running under load would, while more datagrams wait behind it.
  // B's timers stay out of it: a keepalive they sent would renew the session from the sender
  // first, and the receiver would not wait at all.
  device::timersStop(*pair.b.peer);
  pair.Advance(170s);
  auto initiations = [&] {
    size_t n = 0;
    for (const auto& l : pair.b.log.Lines()) n += l.find("Sending handshake initiation") != std::string::npos;
    return n;
  };
  const size_t initiations0 = initiations();
  std::unique_lock identity(Insides(pair.b.dev).identityLock());
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return initiations() > initiations0; }))
      << "inbound " << inbound.Size() << ", received " << pair.Net().Stats().received - received0 << "\n"
      << pair.Logs();

  auto closed = std::async(std::launch::async, [&] { return pair.b.dev->BindClose(); });
  ASSERT_TRUE(Eventually([&] {
    return closed.wait_for(0s) == std::future_status::ready || NetLockHeldExclusively(*pair.b.dev);
  }));
  identity.unlock();  // the receiver goes on to send, which needs the net lock

  if (closed.wait_for(5s) != std::future_status::ready) {
    inbound.Close();  // frees the receive worker, so the test ends
    closed.wait();
    FAIL() << "closing the bind hung";
  }
  EXPECT_FALSE(closed.get());
  EXPECT_FALSE(pair.b.bind->IsOpen());

  // The device recovers: the bind reopens and traffic flows again once B's receiver drained.
  ASSERT_TRUE(Eventually([&] { return inbound.Size() == 0; }));
  pair.b.tun->SetWriteHook({});
  ASSERT_FALSE(pair.b.dev->BindUpdate());
  EXPECT_TRUE(pair.b.bind->IsOpen());
  ASSERT_TRUE(Eventually([&] {
    const size_t before = pair.b.tun->PacketsWritten();
    pair.a.tun->Inject(pair.V4(pair.a, pair.b, 80, 7));
    return pair.b.tun->WaitWritten(before + 1, 200ms);
  })) << pair.Logs();
}

// A sender waiting inside the bind (a full send ring whose sends never complete) holds the net
// lock shared, and only a closing bind would wake it; whatever needs that lock exclusively
// halts the bind's sends first, so the sender leaves with an error and the lock can be had.
TEST(BindClose, ReturnsWhileASenderWaitsInsideTheBind) {
  const struct {
    const char* name;
    std::function<base::Error(device::Device&)> closer;
    bool reopens;
  } cases[] = {
      {"Close", [](device::Device& d) { d.Close(); return base::Error(); }, false},
      {"Down", [](device::Device& d) { return d.Down(); }, false},
      {"BindUpdate", [](device::Device& d) { return d.BindUpdate(); }, true},
      {"listen_port", [](device::Device& d) {
         const std::string reply = device::testing::Exchange(d, {"set=1\nlisten_port=0\n\n"});
         return reply == "errno=0\n\n" ? base::Error() : base::Error::New(reply);
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DevicePair pair;
    ASSERT_NO_FATAL_FAILURE(pair.Start());
    Warm(pair);
    pair.a.bind->BlockSends(true);
    ASSERT_TRUE(pair.a.tun->Inject(pair.V4(pair.a, pair.b, 100, 1)));
    ASSERT_TRUE(Eventually([&] { return pair.a.bind->BlockedSends() == 1; })) << pair.Logs();

    auto closed = std::async(std::launch::async, [&] { return c.closer(*pair.a.dev); });
    if (closed.wait_for(10s) != std::future_status::ready) {
      pair.a.bind->BlockSends(false);  // frees the sender, so the test ends
      closed.wait();
      FAIL() << "the closer hung behind the waiting sender";
    }
    EXPECT_FALSE(closed.get());
    EXPECT_GE(pair.a.bind->Halts(), 1);
    EXPECT_GE(pair.a.bind->HaltedSends(), 1) << "the waiting sender was not sent away";
    EXPECT_EQ(pair.a.bind->BlockedSends(), 0);
    pair.a.bind->BlockSends(false);

    if (c.reopens) {
      // Sends resumed with the reopened bind: traffic flows again.
      EXPECT_TRUE(pair.a.bind->IsOpen());
      ASSERT_TRUE(pair.Deliver(pair.a, pair.b, pair.V4(pair.a, pair.b, 80, 2))) << pair.Logs();
      ASSERT_TRUE(pair.Deliver(pair.b, pair.a, pair.V4(pair.b, pair.a, 80, 3))) << pair.Logs();
    } else {
      EXPECT_FALSE(pair.a.bind->IsOpen());
    }
    if (std::string(c.name) == "Close") {
      // Every buffer the sender had is back.
      auto& pool = Insides(pair.a.dev).pool();
      EXPECT_EQ(pool.messageBuffers->outstanding(), 0);
      EXPECT_EQ(pool.outboundElements->outstanding(), 0);
      EXPECT_EQ(pool.outboundElementsContainer->outstanding(), 0);
    }
  }
}

}  // namespace

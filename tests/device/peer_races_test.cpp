// Races around a peer's initiation. Stopping a peer waits for its running timer
// expiry, which may be about to take the identity lock to build an initiation:
// every way a peer is stopped must leave that lock (and the peer map's lock,
// which a key change holds together with it) free while it waits. And the
// response may be handled before the initiating thread has left its send.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "device/device.h"
#include "device/device_test_peer.h"
#include "device/peer.h"
#include "base/clock.h"
#include "device/timers.h"
#include "device_fakes.h"
#include "fakes/mem_bind.h"

namespace {

using devicetest::FakeEndpoint;
using devicetest::FakeTun;

constexpr auto kDeadline = std::chrono::seconds(20);

device::NoisePrivateKey PrivateOf(uint8_t seed) {
  device::NoisePrivateKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 13 + 5);
  k.clamp();
  return k;
}

device::NoisePublicKey KeyOf(uint8_t seed) {
  device::NoisePublicKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

bool WaitUntil(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A log that holds the thread logging `gateLine` (once) until Open, and notes
// when `stopLine` was logged.
class GatedLog {
 public:
  device::Logger Logger() {
    return device::Logger([this](std::string_view m) { OnLine(m); }, [](std::string_view) {});
  }
  void Arm(std::string gate, std::string stop) {
    std::lock_guard lk(mu_);
    gateLine_ = std::move(gate);
    stopLine_ = std::move(stop);
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> held{false};
  std::atomic<bool> stopping{false};

 private:
  void OnLine(std::string_view m) {
    std::unique_lock lk(mu_);
    if (m == stopLine_) stopping.store(true);
    if (m != gateLine_ || open_ || held.load()) return;
    held.store(true);
    cv_.wait(lk, [this] { return open_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::string gateLine_, stopLine_;
  bool open_ = false;
};

// Holds the first send until Release.
class GatedBind : public fakes::MemBind {
 public:
  base::Error Send(std::span<const std::span<const uint8_t>> bufs, const conn::Endpoint& ep) override {
    {
      std::unique_lock lk(mu_);
      if (!open_ && !held.load()) {
        held.store(true);
        cv_.wait(lk, [this] { return open_; });
      }
    }
    return MemBind::Send(bufs, ep);
  }
  void Release() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::atomic<bool> held{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A device with a key and one peer whose first initiation is held just before
// it is built. Shared with the test's threads, so a deadlocked case leaves it
// to them instead of tearing it down under them.
struct Env {
  explicit Env(const device::NoisePublicKey& peerKey,
               std::shared_ptr<fakes::MemBind> bind = std::make_shared<fakes::MemBind>()) {
    device::DeviceOptions opts;
    opts.workers = 1;
    opts.clock = &clock;
    dev = device::NewDevice(std::make_shared<FakeTun>(), std::move(bind), log.Logger(), opts);
    EXPECT_FALSE(dev->SetPrivateKey(PrivateOf(1)));
    auto [p, err] = dev->NewPeer(peerKey);
    EXPECT_FALSE(err) << err.Message();
    peer = p;
    if (peer) log.Arm(peer->String() + " - Sending handshake initiation", peer->String() + " - Stopping");
  }
  // Up, with the peer's retransmit expiry running into the gate.
  void RetransmitRunning() {
    EXPECT_FALSE(dev->Up());
    device::timersHandshakeInitiated(*peer);
    clock.Advance(6 * device::kNanosPerSecond);  // past the retransmit timeout and its jitter
  }
  // Until `changed`, or until the key change holds the identity (and waits for what comes next).
  bool KeyChangeProgressed(const std::atomic<bool>& changed) {
    return WaitUntil([&] {
      if (changed.load()) return true;
      if (!Insides(dev).identityLock().try_lock_shared()) return true;
      Insides(dev).identityLock().unlock_shared();
      return false;
    });
  }
  ~Env() {
    log.Open();
    dev->Close();
  }

  base::ManualClock clock;  // outlives the device's timer service
  GatedLog log;
  std::shared_ptr<device::Device> dev;
  std::shared_ptr<device::Peer> peer;
};

struct StopCase {
  const char* name;
  bool ownKey;           // the peer holds the public key of the key being set
  bool keyChangeAlongside;  // another key change runs while the peer stops
  bool removed;          // the peer is gone from the map afterwards
  std::function<void(device::Device&, const device::NoisePublicKey&)> stop;
};

TEST(PeerRaces, StoppingAPeerWithARunningExpiryFinishes) {
  const device::NoisePrivateKey own = PrivateOf(9);
  const std::vector<StopCase> cases = {
      {"key set to the peer's own", true, false, true,
       [&](device::Device& d, const device::NoisePublicKey&) { (void)d.SetPrivateKey(own); }},
      {"peer removed", false, true, true,
       [](device::Device& d, const device::NoisePublicKey& k) { d.RemovePeer(k); }},
      {"all peers removed", false, true, true, [](device::Device& d, const device::NoisePublicKey&) {
         d.RemoveAllPeers();
       }},
      {"device down", false, true, false,
       [](device::Device& d, const device::NoisePublicKey&) { (void)d.Down(); }},
      {"device closed", false, true, true, [](device::Device& d, const device::NoisePublicKey&) { d.Close(); }},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    const device::NoisePublicKey key = c.ownKey ? own.publicKey() : KeyOf(4);
    auto env = std::make_shared<Env>(key);
    ASSERT_TRUE(env->peer);
    env->RetransmitRunning();
    ASSERT_TRUE(WaitUntil([&] { return env->log.held.load(); })) << "the retransmit expiry never ran";

    auto stopped = std::make_shared<std::atomic<bool>>(false);
    std::thread stopper([env, stopped, key, stop = c.stop] {
      stop(*env->dev, key);
      stopped->store(true);
    });
    if (!WaitUntil([&] { return env->log.stopping.load(); })) {
      ADD_FAILURE() << "the peer never began to stop";
      env->log.Open();
      stopper.detach();  // it keeps its share of the environment
      continue;
    }

    auto changed = std::make_shared<std::atomic<bool>>(false);
    std::thread changer;
    if (c.keyChangeAlongside) {
      changer = std::thread([env, changed] {
        (void)env->dev->SetPrivateKey(PrivateOf(2));
        changed->store(true);
      });
      EXPECT_TRUE(env->KeyChangeProgressed(*changed)) << "the key change neither finished nor took the identity";
    }
    // The stop waits for the held expiry; let it go on to build its initiation.
    EXPECT_FALSE(stopped->load());
    env->log.Open();

    const bool finished = WaitUntil([&] { return stopped->load() && (!c.keyChangeAlongside || changed->load()); });
    if (!finished) {
      ADD_FAILURE() << "deadlock: the stop or the key change never returned";
      // The stuck threads keep their share of the environment.
      stopper.detach();
      if (changer.joinable()) changer.detach();
      continue;
    }
    stopper.join();
    if (changer.joinable()) changer.join();
    EXPECT_FALSE(env->peer->isRunning());
    EXPECT_EQ(env->dev->LookupPeer(key) == nullptr, c.removed);
  }
}

// Up sends a keepalive for each peer with a persistent keepalive, which starts
// an initiation (taking the identity); a key change meanwhile must get through.
TEST(PeerRaces, UpStartingAnInitiationLetsAKeyChangeThrough) {
  auto env = std::make_shared<Env>(KeyOf(4));
  ASSERT_TRUE(env->peer);
  env->peer->persistentKeepaliveInterval().Store(device::UintRange(25, 25));
  auto up = std::make_shared<std::atomic<bool>>(false);
  auto changed = std::make_shared<std::atomic<bool>>(false);
  std::thread upper([env, up] {
    EXPECT_FALSE(env->dev->Up());
    up->store(true);
  });
  if (!WaitUntil([&] { return env->log.held.load(); })) {
    ADD_FAILURE() << "up sent no initiation";
    env->log.Open();
    upper.detach();  // it keeps its share of the environment
    return;
  }
  std::thread changer([env, changed] {
    (void)env->dev->SetPrivateKey(PrivateOf(2));
    changed->store(true);
  });
  EXPECT_TRUE(env->KeyChangeProgressed(*changed)) << "the key change neither finished nor took the identity";
  env->log.Open();
  if (!WaitUntil([&] { return up->load() && changed->load(); })) {
    ADD_FAILURE() << "deadlock: up or the key change never returned";
    upper.detach();
    changer.detach();
    return;
  }
  upper.join();
  changer.join();
  EXPECT_TRUE(env->peer->isRunning());
  EXPECT_TRUE(Insides(env->dev).staticIdentity().publicKey.Equals(PrivateOf(2).publicKey()));
}

// The retransmission is armed before the initiation leaves, so a response handled while the
// initiating thread is still in its send cancels it instead of being followed by it.
TEST(PeerRaces, ResponseHandledDuringTheInitiationSendCancelsTheRetransmission) {
  auto bind = std::make_shared<GatedBind>();
  auto env = std::make_shared<Env>(KeyOf(4), bind);
  ASSERT_TRUE(env->peer);
  env->log.Open();
  ASSERT_FALSE(env->dev->Up());
  env->peer->SetEndpoint(std::make_shared<FakeEndpoint>("198.18.0.2:51820"));
  std::thread sender([env] { EXPECT_FALSE(env->peer->SendHandshakeInitiation(false)); });
  if (!WaitUntil([&] { return bind->held.load(); })) {
    ADD_FAILURE() << "the initiation was never sent";
    bind->Release();
    sender.detach();  // it keeps its share of the environment
    return;
  }
  device::timersHandshakeComplete(*env->peer);  // what the handshake worker does with the response
  bind->Release();
  sender.join();
  EXPECT_FALSE(env->peer->timers().retransmitHandshake.IsPending());
  EXPECT_EQ(bind->Sent().size(), 1u);
}

// Likewise the new-handshake timer is armed before a data batch leaves, so an answer handled
// while the sender is still in its send cancels it.
TEST(PeerRaces, AnswerHandledDuringTheDataSendCancelsTheNewHandshake) {
  auto bind = std::make_shared<GatedBind>();
  auto env = std::make_shared<Env>(KeyOf(4), bind);
  ASSERT_TRUE(env->peer);
  env->log.Open();
  ASSERT_FALSE(env->dev->Up());
  device::Device& dev = *env->dev;
  device::Peer& peer = *env->peer;
  peer.SetEndpoint(std::make_shared<FakeEndpoint>("198.18.0.2:51820"));
  std::array<uint8_t, 32> a{}, b{};
  auto k = std::make_shared<device::Keypair>(a, b);
  k->isInitiator = true;  // installed as the current keypair
  k->created = dev.nowNano();
  auto [index, err] = Insides(dev).indexTable().NewIndexForHandshake(env->peer, &peer.handshake());
  ASSERT_FALSE(err);
  k->localIndex = index;
  Insides(dev).indexTable().SwapIndexForKeypair(index, k);
  peer.keypairs().Install(k, Insides(dev).indexTable());

  // Only this batch's container: the TUN reader holds elements of its own, but no container.
  const int64_t before = Insides(dev).pool().outboundElementsContainer->outstanding();
  auto* c = dev.GetOutboundElementsContainer();
  device::QueueOutboundElement* e = dev.NewOutboundElement();
  e->packet = std::span<uint8_t>(*e->buffer).subspan(e->padding + 16, 40);
  std::fill(e->packet.begin(), e->packet.end(), uint8_t{0x45});
  c->elems.push_back(e);
  peer.StagePackets(c);
  peer.SendStagedPackets();
  if (!WaitUntil([&] { return bind->held.load(); })) {
    ADD_FAILURE() << "the batch was never sent";
    bind->Release();
    return;
  }
  device::timersAnyAuthenticatedPacketReceived(peer);  // what the in-order receiver does with the answer
  bind->Release();
  // The sender is done with the batch once it is back in the pool.
  ASSERT_TRUE(WaitUntil([&] { return Insides(dev).pool().outboundElementsContainer->outstanding() == before; }));
  EXPECT_FALSE(peer.timers().newHandshake.IsPending());
}

}  // namespace

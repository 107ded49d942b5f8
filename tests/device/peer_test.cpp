#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "device/device.h"
#include "device/device_test_peer.h"
#include "device/peer.h"
#include "device_fakes.h"
#include "fakes/mem_bind.h"

namespace {

using devicetest::FakeEndpoint;
using devicetest::FakeTun;
using devicetest::LogCapture;
using Lines = std::vector<std::string>;

// Fills a key with a repeatable pattern rather than deriving it from a private key. The first byte
// is seed * 31 + 1 modulo 256, and 31 is odd, so two different seeds cannot give the same key.
// Seed 1 starts 32, 39, 46.
device::NoisePublicKey KeyOf(uint8_t seed) {
  device::NoisePublicKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
  return k;
}

device::NoisePrivateKey PrivateOf(uint8_t seed) {
  device::NoisePrivateKey k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 13 + 5);
  // Clamping fixes the bits that X25519 prescribes for a scalar, so the pattern becomes a private
  // key in its usual form.
  k.clamp();
  return k;
}

struct Fixture {
  explicit Fixture(size_t maxPeers = device::MaxPeers) {
    tun = std::make_shared<FakeTun>();
    bind = std::make_shared<fakes::MemBind>();
    device::DeviceOptions opts;
    opts.workers = 1;
    opts.maxPeers = maxPeers;
    opts.clock = &clock;
    dev = device::NewDevice(tun, bind, log.Logger(), opts);
  }
  std::shared_ptr<device::Peer> Add(uint8_t seed) {
    auto [peer, err] = dev->NewPeer(KeyOf(seed));
    EXPECT_FALSE(err) << err.Message();
    return peer;
  }
  // A keypair registered in the index table under a fresh index, as a finished handshake leaves it.
  std::shared_ptr<device::Keypair> Keypair(const std::shared_ptr<device::Peer>& peer, bool initiator) {
    std::array<uint8_t, 32> a{}, b{};
    auto k = std::make_shared<device::Keypair>(a, b);
    k->isInitiator = initiator;
    auto [index, err] = Insides(dev).indexTable().NewIndexForHandshake(peer, &peer->handshake());
    EXPECT_FALSE(err);
    k->localIndex = index;
    Insides(dev).indexTable().SwapIndexForKeypair(index, k);
    return k;
  }

  LogCapture log;
  std::shared_ptr<FakeTun> tun;
  std::shared_ptr<fakes::MemBind> bind;
  // The start is 5000 seconds in nanoseconds, which leaves room to subtract the backoff of a few
  // seconds without going below zero.
  base::ManualClock clock{5'000'000'000'000};
  std::shared_ptr<device::Device> dev;
};

TEST(PeerDisplay, SeventeenBytesFromTheBase64Text) {
  std::vector<device::NoisePublicKey> keys(4);
  keys[1].fill(0xff);
  for (size_t i = 0; i < 32; ++i) keys[2][i] = static_cast<uint8_t>(i);
  for (size_t i = 0; i < 32; ++i) keys[3][i] = static_cast<uint8_t>(255 - i * 5);
  for (uint8_t seed = 0; seed < 64; ++seed) keys.push_back(KeyOf(seed));
  for (const auto& key : keys) {
    const std::string b64 = base::Base64Encode(key);
    ASSERT_EQ(b64.size(), 44u);
    // Base64 turns 32 bytes into 43 characters and one padding sign at position 43. Taking four
    // characters from position 39 therefore gives the last four that carry key bits.
    const std::string want = "peer(" + b64.substr(0, 4) + "\xE2\x80\xA6" + b64.substr(39, 4) + ")";
    const std::string got = device::PeerDisplayName(key);
    EXPECT_EQ(got, want);
    // The ellipsis is one character but three bytes in UTF-8, so the length is 5 + 4 + 3 + 4 + 1 =
    // 17.
    EXPECT_EQ(got.size(), 17u);
    // Of the 256 key bits, 42 characters carry 252. The last one holds the other four followed by
    // two zero bits, so its value is a multiple of 4 and at most 60, while plus and slash are 62
    // and 63.
    EXPECT_NE(got[15], '+');  // the last character carries only four key bits
    EXPECT_NE(got[15], '/');
  }
  // The literal is split because a hex escape takes in every hex digit that follows, and A is one.
  EXPECT_EQ(device::PeerDisplayName(keys[0]), "peer(AAAA\xE2\x80\xA6" "AAAA)");
  // The last four bits are all ones here, giving 111100, which is 60 and is written as 8.
  EXPECT_EQ(device::PeerDisplayName(keys[1]), "peer(////\xE2\x80\xA6" "///8)");
}

TEST(NewPeer, RegistersAStoppedPeer) {
  Fixture f;
  auto peer = f.Add(1);
  ASSERT_TRUE(peer);
  EXPECT_FALSE(peer->isRunning());
  EXPECT_EQ(f.dev->LookupPeer(KeyOf(1)), peer);
  EXPECT_EQ(f.dev->LookupPeer(KeyOf(2)), nullptr);
  EXPECT_TRUE(peer->handshake().remoteStatic.Equals(KeyOf(1)));
  EXPECT_EQ(peer->udpWindow().load(), 500u);
  EXPECT_EQ(Insides(peer).endpoint().val, nullptr);
  EXPECT_EQ(peer->String(), device::PeerDisplayName(KeyOf(1)));
  EXPECT_EQ(&peer->host(), &Insides(f.dev).peerHost());

  auto [again, err] = f.dev->NewPeer(KeyOf(1));
  EXPECT_EQ(again, nullptr);
  EXPECT_EQ(err.Message(), "adding existing peer");
  EXPECT_EQ(f.dev->LookupPeer(KeyOf(1)), peer);  // the first one is untouched
  EXPECT_EQ(f.dev->peerCount(), 1u);
}

TEST(NewPeer, PrecomputesTheStaticSecret) {
  Fixture f;
  const device::NoisePrivateKey sk = PrivateOf(3);
  ASSERT_FALSE(f.dev->SetPrivateKey(sk));
  auto peer = f.Add(7);
  auto [want, err] = sk.sharedSecret(KeyOf(7));
  ASSERT_FALSE(err);
  EXPECT_EQ(peer->handshake().precomputedStaticStatic, want);
}

TEST(NewPeer, Limits) {
  Fixture f(3);
  for (uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(f.Add(i));
  auto [fourth, err] = f.dev->NewPeer(KeyOf(9));
  EXPECT_EQ(fourth, nullptr);
  EXPECT_EQ(err.Message(), "too many peers");
  // The limit counts the peers present now, not those ever added, so one removal makes room for
  // one more.
  f.dev->RemovePeer(KeyOf(0));
  EXPECT_TRUE(f.Add(9));  // room again

  f.dev->Close();
  auto [late, closedErr] = f.dev->NewPeer(KeyOf(10));
  EXPECT_EQ(late, nullptr);
  EXPECT_EQ(closedErr.Message(), "device closed");
}

TEST(Peer, StartAndStopFollowTheDevice) {
  Fixture f;
  auto peer = f.Add(1);
  const std::string p = peer->String();
  const int64_t writers = Insides(f.dev).queue().encryption->wg.count();

  peer->Start();  // the device is down, but a peer may be started all the same
  EXPECT_TRUE(peer->isRunning());
  EXPECT_EQ(Insides(f.dev).queue().encryption->wg.count(), writers + 1);
  // Start backs the last handshake time off so an initiation may go out at once.
  EXPECT_EQ(peer->handshake().lastSentHandshake, f.clock.Now() - 6'000'000'000);
  peer->Start();  // running: nothing
  ASSERT_TRUE(f.log.WaitFor("D " + p + " - Routine: sequential sender - started"));
  ASSERT_TRUE(f.log.WaitFor("D " + p + " - Routine: sequential receiver - started"));

  peer->Stop();
  EXPECT_FALSE(peer->isRunning());
  EXPECT_EQ(Insides(f.dev).queue().encryption->wg.count(), writers);
  // Stop waited for both workers.
  EXPECT_EQ(f.log.Count("D " + p + " - Routine: sequential sender - stopped"), 1);
  EXPECT_EQ(f.log.Count("D " + p + " - Routine: sequential receiver - stopped"), 1);
  peer->Stop();  // stopped: nothing

  // A second run gets fresh workers.
  Insides(f.dev).editProfile([](device::WireProfile& w) { w.timings.rekeyTimeoutSec = device::UintRange(2, 4); });
  peer->Start();
  EXPECT_EQ(peer->handshake().lastSentHandshake, f.clock.Now() - 3'000'000'000);
  ASSERT_TRUE(f.log.WaitFor("D " + p + " - Routine: sequential sender - started", 2));

  // Up and down start and stop every peer; Close removes them.
  auto other = f.Add(2);
  ASSERT_FALSE(f.dev->Down());  // already down: nothing happens to the peers
  EXPECT_TRUE(peer->isRunning());
  ASSERT_FALSE(f.dev->Up());
  EXPECT_TRUE(other->isRunning());
  ASSERT_FALSE(f.dev->Down());
  EXPECT_FALSE(peer->isRunning());
  EXPECT_FALSE(other->isRunning());
  ASSERT_FALSE(f.dev->Up());
  f.dev->Close();
  EXPECT_FALSE(peer->isRunning());
  EXPECT_TRUE(f.dev->peerCount() == 0);
  peer->Start();  // closed device: nothing
  EXPECT_FALSE(peer->isRunning());

  Lines lines;
  for (auto& l : f.log.StateLines()) {
    if (l.find(p) != std::string::npos) lines.push_back(l);
  }
  EXPECT_EQ(lines, (Lines{"D " + p + " - Starting", "D " + p + " - Stopping", "D " + p + " - Starting",
                          "D " + p + " - Stopping", "D " + p + " - Starting", "D " + p + " - Stopping"}));
}

TEST(Peer, StopDropsStagedPacketsAndKeys) {
  Fixture f;
  auto peer = f.Add(1);
  // The TUN reader takes its slot elements when its thread gets going; count from there.
  for (int i = 0; i < 2000 && Insides(f.dev).pool().outboundElements->outstanding() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto readerSlots = Insides(f.dev).pool().outboundElements->outstanding();
  ASSERT_GT(readerSlots, 0);
  peer->Start();
  for (int i = 0; i < 3; ++i) {
    auto* c = f.dev->GetOutboundElementsContainer();
    c->elems.push_back(f.dev->NewOutboundElement());
    ASSERT_TRUE(Insides(peer).queue().staged.TryPush(std::move(c)));
  }
  auto current = f.Keypair(peer, true);
  peer->keypairs().Install(current, Insides(f.dev).indexTable());
  auto [hsIndex, err] = Insides(f.dev).indexTable().NewIndexForHandshake(peer, &peer->handshake());
  ASSERT_FALSE(err);
  peer->handshake().localIndex = hsIndex;

  peer->Stop();
  EXPECT_EQ(Insides(peer).queue().staged.Size(), 0u);
  EXPECT_EQ(peer->keypairs().Current(), nullptr);
  EXPECT_EQ(peer->handshake().localIndex, 0u);
  EXPECT_EQ(Insides(f.dev).indexTable().Size(), 0u);
  EXPECT_EQ(Insides(f.dev).pool().outboundElements->outstanding(), readerSlots);
  EXPECT_EQ(Insides(f.dev).pool().outboundElementsContainer->outstanding(), 0);
}

TEST(Peer, ZeroAndFlushAllEmptiesEverySlot) {
  Fixture f;
  auto peer = f.Add(1);
  auto first = f.Keypair(peer, false);
  peer->keypairs().Install(first, Insides(f.dev).indexTable());   // next
  ASSERT_TRUE(peer->keypairs().ReceivedWithKeypair(first.get(), Insides(f.dev).indexTable()));  // current
  auto second = f.Keypair(peer, false);
  peer->keypairs().Install(second, Insides(f.dev).indexTable());  // next again
  ASSERT_EQ(Insides(f.dev).indexTable().Size(), 2u);
  std::weak_ptr<device::Keypair> weakFirst = first;
  first.reset();
  second.reset();

  peer->ZeroAndFlushAll();
  EXPECT_EQ(peer->keypairs().Current(), nullptr);
  EXPECT_EQ(peer->keypairs().Next(), nullptr);
  EXPECT_EQ(peer->keypairs().previous, nullptr);
  EXPECT_EQ(Insides(f.dev).indexTable().Size(), 0u);
  EXPECT_TRUE(weakFirst.expired());
}

TEST(Peer, ExpireCurrentKeypairs) {
  Fixture f;
  auto peer = f.Add(1);
  auto previous = f.Keypair(peer, true);
  auto current = f.Keypair(peer, true);
  peer->keypairs().Install(previous, Insides(f.dev).indexTable());
  peer->keypairs().Install(current, Insides(f.dev).indexTable());
  auto next = f.Keypair(peer, false);
  peer->keypairs().Install(next, Insides(f.dev).indexTable());
  ASSERT_EQ(peer->keypairs().Next(), next);
  current->sendNonce = 10;
  auto [hsIndex, err] = Insides(f.dev).indexTable().NewIndexForHandshake(peer, &peer->handshake());
  ASSERT_FALSE(err);
  peer->handshake().localIndex = hsIndex;
  peer->handshake().state = device::handshakeState::handshakeInitiationCreated;

  peer->ExpireCurrentKeypairs();
  EXPECT_EQ(current->sendNonce.load(), 18446744073709543423ull);
  EXPECT_EQ(next->sendNonce.load(), 18446744073709543423ull);
  EXPECT_EQ(peer->keypairs().Current(), current);  // still there to decrypt
  EXPECT_EQ(peer->handshake().state, device::handshakeState::handshakeZeroed);
  EXPECT_EQ(Insides(f.dev).indexTable().Lookup(hsIndex).handshake, nullptr);
  EXPECT_EQ(peer->handshake().lastSentHandshake, f.clock.Now() - 6'000'000'000);
}

TEST(Peer, EndpointRoaming) {
  Fixture f;
  auto peer = f.Add(1);
  auto a = std::make_shared<FakeEndpoint>("192.0.2.1:51820");
  auto sameAddress = std::make_shared<FakeEndpoint>("192.0.2.1:51820");
  auto otherPort = std::make_shared<FakeEndpoint>("192.0.2.1:51821");

  peer->udpWindow() = 1400;
  peer->SetEndpointFromPacket(a);
  EXPECT_EQ(peer->udpWindow().load(), 500u);  // replaced an empty endpoint
  peer->udpWindow() = 1400;
  peer->SetEndpointFromPacket(a);
  EXPECT_EQ(peer->udpWindow().load(), 1400u);  // the very same object
  peer->SetEndpointFromPacket(sameAddress);
  EXPECT_EQ(peer->udpWindow().load(), 1400u);  // a newer datagram from the same address
  EXPECT_EQ(Insides(peer).endpoint().val, sameAddress);
  peer->SetEndpointFromPacket(otherPort);
  EXPECT_EQ(peer->udpWindow().load(), 500u);  // roamed
  EXPECT_EQ(Insides(peer).endpoint().val, otherPort);

  peer->markEndpointSrcForClearing();
  EXPECT_TRUE(Insides(peer).endpoint().clearSrcOnTx);
  peer->SetEndpointFromPacket(a);
  EXPECT_FALSE(Insides(peer).endpoint().clearSrcOnTx);

  Insides(peer).endpoint().disableRoaming = true;
  peer->udpWindow() = 1400;
  peer->SetEndpointFromPacket(otherPort);
  EXPECT_EQ(Insides(peer).endpoint().val, a);
  EXPECT_EQ(peer->udpWindow().load(), 1400u);

  auto fresh = f.Add(2);
  fresh->markEndpointSrcForClearing();  // nothing to clear yet
  EXPECT_FALSE(Insides(fresh).endpoint().clearSrcOnTx);
}

TEST(Peer, SendBuffers) {
  Fixture f;
  auto peer = f.Add(1);
  const std::vector<uint8_t> one(100, 1), two(48, 2);
  const std::span<const uint8_t> bufs[] = {one, two};

  EXPECT_TRUE(peer->SendBuffers(bufs).Is(device::ErrNoKnownEndpoint()));
  EXPECT_EQ(peer->SendBuffers(bufs).Message(), "no known endpoint for peer");
  EXPECT_TRUE(f.bind->Sent().empty());

  auto ep = std::make_shared<FakeEndpoint>("192.0.2.1:51820");
  peer->SetEndpointFromPacket(ep);
  peer->markEndpointSrcForClearing();
  EXPECT_FALSE(peer->SendBuffers(bufs));
  EXPECT_EQ(ep->clears, 1);
  EXPECT_FALSE(Insides(peer).endpoint().clearSrcOnTx);
  EXPECT_FALSE(peer->SendBuffers(bufs));
  EXPECT_EQ(ep->clears, 1);  // cleared once only
  ASSERT_EQ(f.bind->Sent().size(), 4u);
  EXPECT_EQ(f.bind->Sent()[0].dst.String(), "192.0.2.1:51820");
  EXPECT_EQ(f.bind->Sent()[1].data, two);
  EXPECT_EQ(peer->txBytes(), 296u);

  const base::Error unreachable = base::Error::New("network unreachable");
  f.bind->SetSendError(unreachable);
  EXPECT_TRUE(peer->SendBuffers(bufs).Is(unreachable));
  EXPECT_EQ(peer->txBytes(), 296u);

  f.dev->Close();
  f.bind->SetSendError({});
  EXPECT_FALSE(peer->SendBuffers(bufs));
  EXPECT_EQ(f.bind->Sent().size(), 4u);  // a closed device sends nothing
}

TEST(Device, RemovePeerDropsItsRoutesAndStopsIt) {
  Fixture f;
  ASSERT_FALSE(f.dev->Up());
  auto peer = f.Add(1);
  auto keep = f.Add(2);
  peer->Start();
  keep->Start();
  auto prefix = base::Prefix::Parse("198.18.0.0/16").value;
  Insides(f.dev).allowedips().Insert(prefix, peer);
  Insides(f.dev).allowedips().Insert(base::Prefix::Parse("198.19.0.0/16").value, keep);
  auto addr = base::Addr::Parse("198.18.3.4").value;
  ASSERT_EQ(Insides(f.dev).allowedips().Lookup(addr), peer);

  // A packet in flight holds the peer past its removal.
  device::QueueOutboundElement* elem = f.dev->GetOutboundElement();
  elem->peer = peer;
  std::weak_ptr<device::Peer> weak = peer;
  f.dev->RemovePeer(KeyOf(1));
  f.dev->RemovePeer(KeyOf(1));  // absent: nothing
  EXPECT_FALSE(peer->isRunning());
  EXPECT_EQ(Insides(f.dev).allowedips().Lookup(addr), nullptr);
  EXPECT_EQ(f.dev->LookupPeer(KeyOf(1)), nullptr);
  EXPECT_EQ(f.dev->LookupPeer(KeyOf(2)), keep);
  peer.reset();
  ASSERT_FALSE(weak.expired());
  EXPECT_EQ(weak.lock()->String(), device::PeerDisplayName(KeyOf(1)));
  f.dev->PutOutboundElement(elem);
  EXPECT_TRUE(weak.expired());

  f.dev->RemoveAllPeers();
  EXPECT_TRUE(f.dev->peerCount() == 0);
  EXPECT_FALSE(keep->isRunning());
  EXPECT_EQ(Insides(f.dev).allowedips().Lookup(base::Addr::Parse("198.19.1.1").value), nullptr);
}

TEST(Device, ReopeningTheBindMarksEndpointsForClearing) {
  Fixture f;
  auto withEndpoint = f.Add(1);
  auto without = f.Add(2);
  withEndpoint->SetEndpointFromPacket(std::make_shared<FakeEndpoint>("192.0.2.1:51820"));
  ASSERT_FALSE(f.dev->Up());
  EXPECT_TRUE(Insides(withEndpoint).endpoint().clearSrcOnTx);
  EXPECT_FALSE(Insides(without).endpoint().clearSrcOnTx);

  Insides(withEndpoint).endpoint().clearSrcOnTx = false;
  ASSERT_FALSE(f.dev->BindSetMark(3));
  EXPECT_TRUE(Insides(withEndpoint).endpoint().clearSrcOnTx);
  Insides(withEndpoint).endpoint().clearSrcOnTx = false;
  ASSERT_FALSE(f.dev->BindSetMark(3));  // unchanged mark: nothing to clear
  EXPECT_FALSE(Insides(withEndpoint).endpoint().clearSrcOnTx);
}

TEST(Device, SetPrivateKey) {
  Fixture f;
  const device::NoisePrivateKey sk = PrivateOf(1);
  ASSERT_FALSE(f.dev->SetPrivateKey(sk));
  EXPECT_TRUE(Insides(f.dev).staticIdentity().publicKey.Equals(sk.publicKey()));

  auto peer = f.Add(5);
  auto current = f.Keypair(peer, true);
  peer->keypairs().Install(current, Insides(f.dev).indexTable());

  // The key in use: nothing changes, nothing expires.
  ASSERT_FALSE(f.dev->SetPrivateKey(sk));
  EXPECT_EQ(current->sendNonce.load(), 0u);

  // A new key: secrets recomputed, current keypairs expired.
  const device::NoisePrivateKey sk2 = PrivateOf(2);
  ASSERT_FALSE(f.dev->SetPrivateKey(sk2));
  auto [want, err] = sk2.sharedSecret(KeyOf(5));
  ASSERT_FALSE(err);
  EXPECT_EQ(peer->handshake().precomputedStaticStatic, want);
  EXPECT_EQ(current->sendNonce.load(), 18446744073709543423ull);
  EXPECT_TRUE(Insides(f.dev).staticIdentity().privateKey.Equals(sk2));

  // A key whose public key is a configured peer's removes that peer.
  const device::NoisePrivateKey sk3 = PrivateOf(3);
  auto [self, selfErr] = f.dev->NewPeer(sk3.publicKey());
  ASSERT_FALSE(selfErr);
  self->Start();
  ASSERT_FALSE(f.dev->SetPrivateKey(sk3));
  EXPECT_EQ(f.dev->LookupPeer(sk3.publicKey()), nullptr);
  EXPECT_FALSE(self->isRunning());
  EXPECT_EQ(f.dev->LookupPeer(KeyOf(5)), peer);
}

}  // namespace

// The sealing path of one outbound element against the bare AEAD on the same payload, and
// two devices carrying packets through the in-memory network, with the thread wake-ups the
// devices ask for per packet delivered.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "base/crypto.h"
#include "base/wakeups.h"
#include "device/device.h"
#include "device/device_test_peer.h"
#include "device/peer.h"
#include "fakes/mem_bind.h"
#include "fakes/mem_tun.h"

namespace {

using namespace device;
// Shows how much the device adds on top of plain encryption, and what a whole tunnel carries.
// BM_RawChaChaPolySeal sets the baseline, BM_EncryptElement runs the device's own encryption step
// on one reused element, and BM_TwoDeviceThroughput pushes packets through two running devices and
// waits for them at the far end. The first two do their timed work on the benchmark thread, while
// the last depends on the devices' own threads and is therefore timed by the wall clock.
constexpr size_t kPayload = 1420;

std::array<uint8_t, 32> benchKey() {
  std::array<uint8_t, 32> k;
  base::crypto::RandomBytes(k);
  return k;
}

Logger quietLogger() { return NewLogger(0, ""); }

// Raw ChaCha20-Poly1305 in place on 1420 bytes, as the engine's crypto module offers it.
void BM_RawChaChaPolySeal(benchmark::State& state) {
  const auto key = benchKey();
  std::vector<uint8_t> buf(kPayload + base::crypto::kAeadTagSize);
  uint64_t counter = 0;
  for (auto _ : state) {
    // A new counter for each seal gives a new nonce, as the device's transport path does for each
    // packet.
    const auto nonce = base::crypto::CounterNonce(counter++);
    base::crypto::ChaChaPolySeal(buf, key, nonce, std::span(buf).first(kPayload), {});
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
}
BENCHMARK(BM_RawChaChaPolySeal);

// One element through the encryption step: random prefix (range(0) bytes), header, padding
// rule, in-place seal and, with range(1), the header mask.
void BM_EncryptElement(benchmark::State& state) {
  auto tunDev = std::make_shared<fakes::MemTun>();
  fakes::BindPair binds;
  DeviceOptions opts;
  opts.workers = 1;
  auto dev = NewDevice(tunDev, binds.a, quietLogger(), opts);
  auto [peer, err] = dev->NewPeer(newPrivateKey().value.publicKey());
  if (err) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  // The prefix length and the header key are stored before the element is obtained, so the element
  // and its offset are based on the settings under test.
  Insides(dev).paddings().transport.store(static_cast<uint32_t>(state.range(0)));
  if (state.range(1)) {
    HeaderCipherKey hpk;
    base::crypto::RandomBytes(hpk.bytes);
    Insides(dev).headerProtection().Store(hpk);
  }
  const auto key = benchKey();
  auto keypair = std::make_shared<Keypair>(key, key);
  QueueOutboundElement* elem = dev->NewOutboundElement();
  elem->peer = peer;
  elem->keypair = keypair;
  // The payload is placed behind the random prefix and the transport header, leaving room in front
  // of it for both to be written without moving the data.
  const size_t offset = elem->padding + MessageTransportHeaderSize;
  const std::span<uint8_t> inner = std::span<uint8_t>(*elem->buffer).subspan(offset, kPayload);
  std::memset(inner.data(), 0x45, inner.size());
  for (auto _ : state) {
    // After encryptElement the packet spans the whole datagram, so it must be pointed back at the
    // payload; otherwise the next round would seal an already framed datagram. The nonce advances
    // for the same key.
    elem->packet = inner;
    elem->nonce++;
    dev->encryptElement(*elem);
    benchmark::DoNotOptimize(elem->packet.data());
  }
  // The expected size is prefix, header, 1420 bytes and the tag, so the check also fails if
  // padding bytes were added to the payload.
  if (elem->packet.size() != offset + kPayload + AEAD::Overhead) state.SkipWithError("unexpected datagram size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  dev->PutMessageBuffer(elem->buffer);
  dev->PutOutboundElement(elem);
  dev->Close();
}
BENCHMARK(BM_EncryptElement)->Args({0, 0})->Args({32, 0})->Args({32, 1})->ArgNames({"s4", "hp"});

// Two devices in one process: 1420-byte packets injected into A's TUN device and written by
// B's, through every worker of both. Counts only what arrives.
void BM_TwoDeviceThroughput(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  fakes::MemNetwork::Options netOpts;
  // A queue of 65536 entries is far above the 4096 packets injected per iteration, so a burst has
  // room to wait.
  netOpts.socket_queue = 1 << 16;
  fakes::BindPair binds(netOpts);
  std::shared_ptr<fakes::MemTun> tuns[2] = {std::make_shared<fakes::MemTun>("osk-a"),
                                            std::make_shared<fakes::MemTun>("osk-b")};
  std::shared_ptr<fakes::MemBind> bindOf[2] = {binds.a, binds.b};
  std::shared_ptr<Device> devs[2];
  NoisePrivateKey keys[2] = {newPrivateKey().value, newPrivateKey().value};
  for (int i = 0; i < 2; ++i) {
    tuns[i]->SetBatchSize(batch);
    tuns[i]->KeepWritten(false);
    bindOf[i]->SetBatchSize(batch);
    devs[i] = NewDevice(tuns[i], bindOf[i], quietLogger());
    (void)devs[i]->SetPrivateKey(keys[i]);
    (void)devs[i]->Up();
  }
  const char* prefixes[2] = {"198.19.1.0/24", "198.19.2.0/24"};
  // Peers are added in a second loop, after both devices have keys and are up. Each side gets the
  // other's public key, address and prefix, all by index 1 - i.
  for (int i = 0; i < 2; ++i) {
    auto [peer, err] = devs[i]->NewPeer(keys[1 - i].publicKey());
    {
      // The device is already running, so the endpoint is written under its own mutex.
      std::lock_guard lk(peer->endpoint.mu);
      peer->endpoint.val = bindOf[i]->ParseEndpoint(bindOf[1 - i]->Local4().String()).value;
    }
    Insides(devs[i]).allowedips().Insert(base::Prefix::Parse(prefixes[1 - i]).value, peer);
    peer->Start();
  }
  std::vector<uint8_t> packet(kPayload, 0);
  // A minimal IPv4 header: version 4 with 20 header bytes, then the length 1420 as bytes 5 and
  // 140. The addresses copied below match the prefixes given to the two peers.
  packet[0] = 0x45;
  packet[2] = kPayload >> 8;
  packet[3] = kPayload & 0xff;
  const uint8_t src[4] = {198, 19, 1, 1}, dst[4] = {198, 19, 2, 1};
  std::memcpy(packet.data() + 12, src, 4);
  std::memcpy(packet.data() + 16, dst, 4);
  // The first packet brings up the session before timing starts and is waited for at B.
  tuns[0]->Inject(packet);
  if (!tuns[1]->WaitWritten(1, std::chrono::seconds(10))) {
    state.SkipWithError("no handshake");
    return;
  }

  constexpr size_t kPerIteration = 4096;
  // Starts at 1 because WaitWritten is given a running total that includes the handshake packet:
  // the first iteration waits for 4097, the second for 8193.
  size_t delivered = 1;
  const uint64_t wakeups0 = base::Wakeups();
  for (auto _ : state) {
    for (size_t i = 0; i < kPerIteration; ++i) tuns[0]->Inject(packet);
    delivered += kPerIteration;
    // Waiting for the full burst keeps iterations from piling up in the queues, and a lost packet
    // shows as a 30-second timeout.
    if (!tuns[1]->WaitWritten(delivered, std::chrono::seconds(30))) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  const double packets = static_cast<double>(state.iterations() * kPerIteration);
  // Counts wake-ups from the snapshot taken after the handshake, so setup is left out.
  state.counters["wakeups/packet"] = static_cast<double>(base::Wakeups() - wakeups0) / packets;
  state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  // Covers inner packets only: a million packets per second of 1420 bytes is 11.36 Gbit/s.
  state.counters["Gbit/s"] = benchmark::Counter(packets * kPayload * 8 / 1e9, benchmark::Counter::kIsRate);
  for (auto& d : devs) d->Close();
}
BENCHMARK(BM_TwoDeviceThroughput)->Arg(1)->Arg(32)->ArgName("batch")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

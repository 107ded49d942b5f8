// The sealing path of one outbound element against the bare AEAD on the same payload, and
// two devices carrying packets through the in-memory network, with what the devices spend per
// packet delivered: thread wake-ups, heap allocations, and the mean batch they hand on.
//
// The global allocation functions are replaced with counting ones. What the in-memory fakes
// allocate (they copy every packet) and what the benchmark's own thread allocates is not the
// engine's and is left out.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "base/crypto.h"
#include "base/wakeups.h"
#include "device/device.h"
#include "device/device_test_peer.h"
#include "device/peer.h"
#include "fakes/counting_new.h"
#include "fakes/mem_bind.h"
#include "fakes/mem_tun.h"

namespace {

// The replaced allocation functions report to CountAllocation, which adds to this total unless the
// calling thread is inside an Uncounted scope. Wrappers around the in-memory TUN device and bind
// open such a scope while a fake does its work, and the throughput benchmark holds one for its own
// thread, so what is left comes from the devices' threads. The total only grows, so a result is
// the difference between two readings, taken after a warm-up and after the measured iterations.
std::atomic<uint64_t> g_allocations{0};
// A depth and not a flag, so scopes can nest: with the driver's scope open it is 1, a wrapped call
// raises it to 2 and leaves it at 1, still uncounted. Being per thread, it does not hide what the
// workers allocate meanwhile.
thread_local int t_uncounted = 0;

// Allocations in its scope are not the engine's.
struct Uncounted {
  Uncounted() { ++t_uncounted; }
  ~Uncounted() { --t_uncounted; }
  // A copy would lower the depth at its end without having raised it. The depth would go from 0 to
  // -1, which is not 0, and the thread would no longer be counted.
  Uncounted(const Uncounted&) = delete;
  Uncounted& operator=(const Uncounted&) = delete;
};

}  // namespace

// Counts calls, not bytes, so the size is ignored. It must not allocate itself, or it would call
// itself again through the replaced functions.
void CountAllocation(size_t) {
  if (t_uncounted == 0) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The in-memory TUN device, its allocations left out.
class UncountedTun final : public tun::Device {
 public:
  explicit UncountedTun(std::shared_ptr<fakes::MemTun> d) : d_(std::move(d)) {}
  int BatchSize() override { return d_->BatchSize(); }
  base::Error Close() override {
    Uncounted u;
    return d_->Close();
  }
  tun::EventQueue& Events() override { return d_->Events(); }
  base::Result<int> MTU() override { return d_->MTU(); }
  base::Result<std::string> Name() override {
    Uncounted u;
    return d_->Name();
  }
  // The scope ends when the call returns, so what the calling thread allocates before and after
  // the read still counts.
  base::Result<int> Read(std::span<const std::span<uint8_t>> b, std::span<int> s, int off) override {
    Uncounted u;
    return d_->Read(b, s, off);
  }
  base::Result<int> Write(std::span<const std::span<uint8_t>> b, int off) override {
    Uncounted u;
    return d_->Write(b, off);
  }
  base::Result<int> WriteChecked(std::span<const std::span<uint8_t>> b, std::span<const uint8_t> checked,
                                 int off) override {
    Uncounted u;
    return d_->WriteChecked(b, checked, off);
  }
  // Passed on as the fake reports it, so the device sees the same abilities as on the bare fake.
  bool SplitsRead() const override { return d_->SplitsRead(); }
  intptr_t ReadyHandle() const override { return d_->ReadyHandle(); }
  base::Error WaitReadable() override {
    Uncounted u;
    return d_->WaitReadable();
  }
  base::Result<int> ReadQueued(std::span<const std::span<uint8_t>> b, std::span<int> s, int off) override {
    Uncounted u;
    return d_->ReadQueued(b, s, off);
  }
  base::Result<int> ReadPending(std::span<const std::span<uint8_t>> b, std::span<int> s,
                                std::span<tun::PendingChecksum> pending, int off, bool wait) override {
    Uncounted u;
    return d_->ReadPending(b, s, pending, off, wait);
  }

 private:
  std::shared_ptr<fakes::MemTun> d_;
};

// The in-memory bind, its allocations (a copy per datagram sent, an endpoint per datagram
// received) left out.
class UncountedBind final : public conn::Bind {
 public:
  explicit UncountedBind(std::shared_ptr<fakes::MemBind> b) : b_(std::move(b)) {}
  int BatchSize() override { return b_->BatchSize(); }
  base::Error Close() override {
    Uncounted u;
    return b_->Close();
  }
  conn::OpenResult Open(uint16_t port) override {
    Uncounted u;
    conn::OpenResult r = b_->Open(port);
    for (conn::ReceiveFunc& f : r.fns) {
      // The receive functions run later, when the scope of Open is long closed, so each one gets a
      // wrapper that opens its own scope on the thread that calls it.
      f.fn = wrap(std::move(f.fn));
      // An empty tryFn stays empty: once wrapped it would test as present and fail when called.
      if (f.tryFn) f.tryFn = wrap(std::move(f.tryFn));
    }
    return r;
  }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view text) override {
    Uncounted u;
    return b_->ParseEndpoint(text);
  }
  base::Error Send(std::span<const std::span<const uint8_t>> buffers, const conn::Endpoint& ep) override {
    Uncounted u;
    return b_->Send(buffers, ep);
  }
  base::Error SetMark(uint32_t mark) override {
    Uncounted u;
    return b_->SetMark(mark);
  }

 private:
  static conn::ReceiveFn wrap(conn::ReceiveFn fn) {
    return [fn = std::move(fn)](std::span<const std::span<uint8_t>> packets, std::span<int64_t> sizes,
                                std::span<conn::EndpointPtr> eps) {
      Uncounted u;
      return fn(packets, sizes, eps);
    };
  }
  std::shared_ptr<fakes::MemBind> b_;
};

struct BatchTotals {
  uint64_t outContainers = 0, outElements = 0, inContainers = 0, inElements = 0;
};

// Adds up the running totals of n devices. They count from each device's start, so a measurement
// takes two of these and subtracts.
BatchTotals batchTotals(const std::shared_ptr<device::Device>* devs, size_t n) {
  BatchTotals t;
  for (size_t i = 0; i < n; ++i) {
    const auto& out = device::Insides(devs[i]).outboundBatches();
    const auto& in = device::Insides(devs[i]).inboundBatches();
    t.outContainers += out.containers.load();
    t.outElements += out.elements.load();
    t.inContainers += in.containers.load();
    t.inElements += in.elements.load();
  }
  return t;
}

// Gives 0 when nothing was handed on, instead of dividing by zero. For example, 4096 elements in
// 128 containers give 32.
double ratio(uint64_t a, uint64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

using namespace device;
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
    // Building the nonce from the counter is part of the measured time, and each pass gets a new
    // one.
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
  // Done before the element is taken, because the payload's offset below is computed from the
  // element's padding.
  Insides(dev).editProfile([&](WireProfile& p) {
    p.paddings.transport = static_cast<uint32_t>(state.range(0));
    if (state.range(1)) {
      HeaderCipherKey hpk;
      base::crypto::RandomBytes(hpk.bytes);
      p.headerProtection.Store(hpk);
    }
  });
  const auto key = benchKey();
  auto keypair = std::make_shared<Keypair>(key, key);
  QueueOutboundElement* elem = dev->NewOutboundElement();
  elem->peer = peer;
  elem->keypair = keypair;
  // Leaves room in front of the payload for the random prefix and the header, so that encryption
  // can fill them in without moving the payload.
  const size_t offset = elem->padding + MessageTransportHeaderSize;
  const std::span<uint8_t> inner = std::span<uint8_t>(*elem->buffer).subspan(offset, kPayload);
  std::memset(inner.data(), 0x45, inner.size());
  for (auto _ : state) {
    // encryptElement leaves packet covering the whole datagram, so each pass must point it back at
    // the bare payload; otherwise the next pass would take the finished datagram as its input.
    elem->packet = inner;
    elem->nonce++;
    dev->encryptElement(*elem);
    benchmark::DoNotOptimize(elem->packet.data());
  }
  // Holds only if the padding rule added nothing to the 1420 bytes. Otherwise the byte rate below
  // would stand for a different amount of work.
  if (elem->packet.size() != offset + kPayload + AEAD::Overhead) state.SkipWithError("unexpected datagram size");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayload));
  // The buffer and the element are handed back separately, and while the device is still open.
  dev->PutMessageBuffer(elem->buffer);
  dev->PutOutboundElement(elem);
  dev->Close();
}
BENCHMARK(BM_EncryptElement)->Args({0, 0})->Args({32, 0})->Args({32, 1})->ArgNames({"s4", "hp"});

// Two devices in one process: 1420-byte packets injected into A's TUN device and written by
// B's, through every worker of both. Counts only what arrives; the per-packet figures are over
// the measured iterations, after a warm-up that fills the pools.
void BM_TwoDeviceThroughput(benchmark::State& state) {
  // Covers the whole function, so setting up and injecting on this thread are not counted. The
  // devices' own threads start at depth 0 and are.
  Uncounted driver;
  const int batch = static_cast<int>(state.range(0));
  fakes::MemNetwork::Options netOpts;
  // Room for 65536 datagrams, 16 times the 4096 packets a round puts on their way, so a full queue
  // should not drop what the loop waits for.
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
    devs[i] = NewDevice(std::make_shared<UncountedTun>(tuns[i]), std::make_shared<UncountedBind>(bindOf[i]),
                        quietLogger());
    (void)devs[i]->SetPrivateKey(keys[i]);
    (void)devs[i]->Up();
  }
  const char* prefixes[2] = {"198.19.1.0/24", "198.19.2.0/24"};
  for (int i = 0; i < 2; ++i) {
    auto [peer, err] = devs[i]->NewPeer(keys[1 - i].publicKey());
    peer->SetEndpoint(bindOf[i]->ParseEndpoint(bindOf[1 - i]->Local4().String()).value);
    Insides(devs[i]).allowedips().Insert(base::Prefix::Parse(prefixes[1 - i]).value, peer);
    peer->Start();
  }
  std::vector<uint8_t> packet(kPayload, 0);
  // A minimal IPv4 header: version 4 with a 20-byte header, then the total length in network byte
  // order (1420 is 0x058C, so bytes 0x05 and 0x8C), then the addresses at offsets 12 and 16.
  packet[0] = 0x45;
  packet[2] = kPayload >> 8;
  packet[3] = kPayload & 0xff;
  const uint8_t src[4] = {198, 19, 1, 1}, dst[4] = {198, 19, 2, 1};
  std::memcpy(packet.data() + 12, src, 4);
  std::memcpy(packet.data() + 16, dst, 4);
  // The first packet sets off the handshake. Waiting for it to arrive means that the sessions
  // exist before the load begins.
  tuns[0]->Inject(packet);
  if (!tuns[1]->WaitWritten(1, std::chrono::seconds(10))) {
    state.SkipWithError("no handshake");
    return;
  }

  constexpr size_t kPerIteration = 4096;
  // WaitWritten is given a total since the start, so the handshake's packet counts as 1. After the
  // warm-up this is 1 + 4 * 4096 = 16385, and the first measured iteration waits for 20481.
  size_t delivered = 1;
  for (int round = 0; round < 4; ++round) {
    for (size_t i = 0; i < kPerIteration; ++i) tuns[0]->Inject(packet);
    delivered += kPerIteration;
    if (!tuns[1]->WaitWritten(delivered, std::chrono::seconds(30))) {
      state.SkipWithError("packets lost in the warm-up");
      for (auto& d : devs) d->Close();
      return;
    }
  }
  // The starting values are read with every injected packet delivered, so no data packet of the
  // warm-up is carried over into the measured figures.
  const uint64_t wakeups0 = base::Wakeups();
  const uint64_t allocations0 = g_allocations.load();
  const BatchTotals batches0 = batchTotals(devs, 2);
  for (auto _ : state) {
    for (size_t i = 0; i < kPerIteration; ++i) tuns[0]->Inject(packet);
    delivered += kPerIteration;
    // Waiting for the whole round keeps at most 4096 packets on their way. One lost packet would
    // leave every later total short as well, so the loop ends at the first timeout.
    if (!tuns[1]->WaitWritten(delivered, std::chrono::seconds(30))) {
      state.SkipWithError("packets lost");
      break;
    }
  }
  const double packets = static_cast<double>(state.iterations() * kPerIteration);
  // Read before the devices close, so that the wake-ups and allocations of shutting down stay out
  // of the figures.
  const BatchTotals batches = batchTotals(devs, 2);
  state.counters["wakeups/packet"] = static_cast<double>(base::Wakeups() - wakeups0) / packets;
  state.counters["allocs/datagram"] = static_cast<double>(g_allocations.load() - allocations0) / packets;
  state.counters["packets/container_out"] =
      ratio(batches.outElements - batches0.outElements, batches.outContainers - batches0.outContainers);
  state.counters["packets/container_in"] =
      ratio(batches.inElements - batches0.inElements, batches.inContainers - batches0.inContainers);
  state.counters["packets/s"] = benchmark::Counter(packets, benchmark::Counter::kIsRate);
  // Each packet counts as 1420 * 8 = 11360 bits, so a million packets per second shows as 11.36
  // Gbit/s. Only inner packets count, not the headers and tags added around them.
  state.counters["Gbit/s"] = benchmark::Counter(packets * kPayload * 8 / 1e9, benchmark::Counter::kIsRate);
  for (auto& d : devs) d->Close();
}
// Real time is needed because the work is done on the devices' threads: this thread mostly waits,
// and rates over its own CPU time would come out far too high.
BENCHMARK(BM_TwoDeviceThroughput)->Arg(1)->Arg(32)->ArgName("batch")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

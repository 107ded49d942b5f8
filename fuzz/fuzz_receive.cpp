// The receive path of a device with a known peer: classification by length and
// header value, header unmasking, handshake and cookie consumption, and transport
// decryption, replay checks and inner-address checks. Two devices on the in-process
// network run an obfuscated tunnel (header ranges, prefixes, header protection,
// trailers) set up once; each input becomes one datagram from the peer's address to
// the device under test:
//   first byte % 4 == 0: the rest of the input as it is;
//   otherwise the peer's own latest datagram of one kind (1 transport, 2 initiation,
//   3 the keepalive that followed the handshake) with the rest of the input XORed
//   onto it, starting at the offset in the second byte.
// The fuzzing build seals transport data with its null cipher, so a transport datagram with
// its payload changed still opens and reaches the inner-packet and allowed-source checks.
// The random sources are seeded; the device's threads still order their work freely,
// so an input replays the same datagram, not always the same interleaving.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/netip.h"
#include "device/device.h"
#include "device/uapi_testing.h"
#include "fakes/mem_bind.h"
#include "fakes/mem_tun.h"

#include "fuzz_seed.h"

namespace {

using namespace std::chrono_literals;

const std::string kObf =
    "jc=2\njmin=20\njmax=40\ns1=16\ns2=20\ns3=14\ns4=12\nh1=100-199\nh2=200-299\nh3=300-399\nh4=400-499\n"
    "header_protection_key=" + std::string(64, '7') + "\nrandom_trailers=true\n";

std::vector<uint8_t> ipv4(const base::Addr& src, const base::Addr& dst, size_t total) {
  std::vector<uint8_t> p(total, 0x5a);
  p[0] = 0x45;
  p[1] = 0;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  auto s = src.Bytes();
  auto d = dst.Bytes();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

struct Tunnel {
  fakes::BindPair binds;
  std::shared_ptr<fakes::MemTun> tunA = std::make_shared<fakes::MemTun>("osk-fa");
  std::shared_ptr<fakes::MemTun> tunB = std::make_shared<fakes::MemTun>("osk-fb");
  std::shared_ptr<device::Device> a, b;
  std::mutex mu;
  // The latest datagram A sent of each kind, as it went over the wire.
  std::vector<uint8_t> transport, initiation, keepalive;

  Tunnel() {
    device::DeviceOptions o;
    o.workers = 1;
    a = device::NewDevice(tunA, binds.a, device::Logger(), o);
    b = device::NewDevice(tunB, binds.b, device::Logger(), o);
    if (a->Up() || b->Up()) __builtin_trap();
    const std::string ka(64, '1'), kb(64, '2');
    device::NoisePrivateKey pa, pb;
    if (pa.FromMaybeZeroHex(ka) || pb.FromMaybeZeroHex(kb)) __builtin_trap();
    configure(*a, ka, pb.publicKey().ToHex(), binds.b->Local4().String(), "198.19.2.0/24");
    configure(*b, kb, pa.publicKey().ToHex(), binds.a->Local4().String(), "198.19.1.0/24");
    binds.net->SetHook([this](fakes::Datagram& d) {
      if (d.src != binds.a->Local4()) return fakes::MemNetwork::Verdict::kPass;
      std::lock_guard lk(mu);
      // Sizes tell the kinds apart here: prefix + message + trailer.
      if (d.data.size() >= 16 + 148 && d.data.size() < 16 + 148 + 600 && initiation.empty()) {
        initiation = d.data;
      } else if (d.data.size() >= 12 + 32 && d.data.size() < 12 + 32 + 40 && keepalive.empty()) {
        keepalive = d.data;
      } else if (d.data.size() >= 12 + 32 + 100) {
        transport = d.data;
      }
      return fakes::MemNetwork::Verdict::kPass;
    });
    const auto pkt = ipv4(base::Addr::Parse("198.19.1.1").value, base::Addr::Parse("198.19.2.1").value, 200);
    for (int i = 0; i < 50 && tunB->PacketsWritten() == 0; ++i) {
      tunA->Inject(pkt);
      tunB->WaitWritten(1, 100ms);
    }
    if (tunB->PacketsWritten() == 0) __builtin_trap();
    tunA->Inject(pkt);
    tunB->WaitWritten(2, 1s);
  }

  static void configure(device::Device& d, const std::string& key, const std::string& peer, const std::string& ep,
                        const std::string& allowed) {
    const std::string set = "set=1\nprivate_key=" + key + "\n" + kObf + "public_key=" + peer + "\nendpoint=" + ep +
                            "\nallowed_ip=" + allowed + "\n\n";
    if (device::testing::Exchange(d, {set}) != "errno=0\n\n") __builtin_trap();
  }

  // Sends one datagram from A's address to B and waits until B's receive worker took it
  // (so the one before it was classified and handed on).
  void Deliver(std::vector<uint8_t> dg) {
    const uint64_t before = binds.net->Stats().received;
    binds.net->Inject({binds.a->Local4(), binds.b->Local4(), std::move(dg)});
    for (int i = 0; i < 2000 && binds.net->Stats().received == before; ++i) std::this_thread::sleep_for(5us);
  }
};

Tunnel& tunnel() {
  static Tunnel* t = new Tunnel();  // lives for the whole run
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  Tunnel& t = tunnel();
  std::vector<uint8_t> dg;
  const int mode = data[0] % 4;
  if (mode == 0) {
    dg.assign(data + 1, data + size);
  } else {
    {
      std::lock_guard lk(t.mu);
      dg = mode == 1 ? t.transport : mode == 2 ? t.initiation : t.keepalive;
    }
    if (dg.empty() || size < 2) return 0;
    const size_t at = data[1];
    for (size_t i = 2; i < size && at + i - 2 < dg.size(); ++i) dg[at + i - 2] ^= data[i];
  }
  t.Deliver(std::move(dg));
  return 0;
}

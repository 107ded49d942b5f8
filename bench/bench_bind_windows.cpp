// Two devices on loopback carrying 1420-byte packets from A's TUN device to B's, once over the
// ring bind on the Registered I/O stand-in and once over the standard bind, alternating in one
// run; then the two binds alone, one datagram stream each, sent and received at each bind's
// batch size. Prints packets per second and the ring bind's ratio to the standard bind, the
// datagrams one receive call took (mean), and the ring bind's Registered I/O calls per
// datagram. The stand-in runs on overlapped Winsock, so the ratio shows the ring bind's own
// overhead, not what Registered I/O saves on Windows.
//
//   bench_bind_windows [seconds per run, default 3] [runs per bind, default 3]
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "conn/bind_std.h"
#include "conn/bind_windows.h"
#include "device/device.h"
#include "device/noise-types.h"
#include "device/uapi.h"
#include "fakes/mem_tun.h"
#include "fakes/rio_standin_windows.h"

namespace {

using Clock = std::chrono::steady_clock;
// Compares two bind implementations under the same load, first beneath a pair of complete devices
// and then on their own. main passes a factory for each bind to run and later to runBinds, which
// build fresh endpoints, measure for a fixed time and return a rate. Ring and standard runs
// alternate, so slow changes in machine load fall on both. Rates are counted at the receiving side
// from counter differences, and the medians of those rates give the printed ratios. Winsock has to
// be started before any of this, since the helpers open sockets.
constexpr size_t kPayload = 1420;

// Feeds a configuration string to IpcSetOperation in pieces as large as the caller's buffer
// allows. pos_ marks how much has been handed out, and end of stream is reported by a separate
// read after the last bytes.
class TextReader final : public device::IpcReader {
 public:
  explicit TextReader(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (pos_ == text_.size()) return {0, device::ErrEndOfStream()};
    const size_t n = std::min(buf.size(), text_.size() - pos_);
    std::memcpy(buf.data(), text_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string text_;
  size_t pos_ = 0;
};

// Binds to port 0 so the system picks an unused port, reads the choice back and closes the socket
// so that a device can take the port.
uint16_t freePort() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

struct Result {
  double packetsPerSecond = 0;
  double perReceive = 0;  // datagrams per receive call (binds alone)
  double rioCalls = 0;    // stand-in calls per datagram (ring bind only)
  bool ok = false;
};

uint64_t rioCalls() { return fakes::RioStandin::Get().calls().total(); }

// One measured run: both devices on binds from `makeBind`.
Result run(const std::function<std::shared_ptr<conn::Bind>()>& makeBind, double seconds) {
  std::shared_ptr<fakes::MemTun> tuns[2] = {std::make_shared<fakes::MemTun>("osk-rio-a"),
                                            std::make_shared<fakes::MemTun>("osk-rio-b")};
  std::shared_ptr<device::Device> devs[2];
  device::NoisePrivateKey keys[2] = {device::newPrivateKey().value, device::newPrivateKey().value};
  const uint16_t ports[2] = {freePort(), freePort()};
  const char* prefixes[2] = {"198.19.1.0/24", "198.19.2.0/24"};
  for (int i = 0; i < 2; ++i) {
    tuns[i]->KeepWritten(false);
    devs[i] = device::NewDevice(tuns[i], makeBind(), device::NewLogger(0, ""));
    TextReader config(base::Sprintf("private_key=%s\nlisten_port=%d\npublic_key=%s\nendpoint=127.0.0.1:%d\n"
                                    "allowed_ip=%s\n\n",
                                    keys[i].ToHex(), ports[i], keys[1 - i].publicKey().ToHex(), ports[1 - i],
                                    prefixes[1 - i]));
    if (base::Error err = devs[i]->IpcSetOperation(config)) {
      std::fprintf(stderr, "configuration: %s\n", err.Message().c_str());
      return {};
    }
    if (base::Error err = devs[i]->Up()) {
      std::fprintf(stderr, "up: %s\n", err.Message().c_str());
      return {};
    }
  }
  std::vector<uint8_t> packet(kPayload, 0);
  packet[0] = 0x45;
  packet[2] = kPayload >> 8;
  packet[3] = kPayload & 0xff;
  const uint8_t src[4] = {198, 19, 1, 1}, dst[4] = {198, 19, 2, 1};
  std::memcpy(packet.data() + 12, src, 4);
  std::memcpy(packet.data() + 16, dst, 4);
  Result r;
  tuns[0]->Inject(packet);
  if (tuns[1]->WaitWritten(1, std::chrono::seconds(10))) {
    // A's reader always has packets waiting; what the network drops is simply not counted.
    const uint64_t before = tuns[1]->PacketsWritten();
    const uint64_t callsBefore = rioCalls();
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      if (tuns[0]->Pending() < 1024) {
        for (int i = 0; i < 256; ++i) tuns[0]->Inject(packet);
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const uint64_t packets = tuns[1]->PacketsWritten() - before;
    r.packetsPerSecond = static_cast<double>(packets) / elapsed;
    r.rioCalls = packets ? static_cast<double>(rioCalls() - callsBefore) / static_cast<double>(packets) : 0;
    r.ok = true;
  } else {
    std::fprintf(stderr, "no handshake\n");
  }
  for (auto& d : devs) d->Close();
  return r;
}

// The binds alone: one thread sends 1420-byte datagrams from one bind to another as fast as
// it can, a batch at a time, the other side's receive function counts what arrives.
Result runBinds(const std::function<std::shared_ptr<conn::Bind>()>& makeBind, double seconds) {
  auto a = makeBind(), b = makeBind();
  auto ra = a->Open(0);
  auto rb = b->Open(0);
  Result r;
  if (ra.err || rb.err) {
    std::fprintf(stderr, "open: %s %s\n", ra.err.Message().c_str(), rb.err.Message().c_str());
    return r;
  }
  auto to = a->ParseEndpoint(base::Sprintf("127.0.0.1:%d", rb.port)).value;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> received{0}, calls{0};
  std::thread receiver([&] {
    const auto batch = static_cast<size_t>(b->BatchSize());
    std::vector<std::vector<uint8_t>> bufs(batch, std::vector<uint8_t>(2016));
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    std::vector<int64_t> sizes(batch);
    std::vector<conn::EndpointPtr> eps(batch);
    for (;;) {
      auto [n, err] = rb.fns[0].fn(spans, sizes, eps);
      if (err) break;
      received += static_cast<uint64_t>(n);
      calls++;
    }
  });
  std::vector<uint8_t> payload(kPayload, 0x5A);
  const std::vector<std::span<const uint8_t>> out(static_cast<size_t>(a->BatchSize()), payload);
  std::thread sender([&] {
    while (!stop.load() && !a->Send(out, *to)) {
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const uint64_t before = received.load(), callsBefore = calls.load(), rioBefore = rioCalls();
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t got = received.load() - before, receiveCalls = calls.load() - callsBefore;
  r.packetsPerSecond = static_cast<double>(got) / elapsed;
  r.perReceive = receiveCalls ? static_cast<double>(got) / static_cast<double>(receiveCalls) : 0;
  r.rioCalls = got ? static_cast<double>(rioCalls() - rioBefore) / static_cast<double>(got) : 0;
  r.ok = true;
  stop = true;
  sender.join();
  b->Close();
  receiver.join();
  a->Close();
  return r;
}

// Sorts its own copy, so the caller's run order is kept. An even count gives the upper of the two
// middle values: for 1, 2, 3, 4 the index is 2 and the result 3. Empty input gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  const winrio::Table& standin = fakes::RioStandin::Get().table();
  auto ring = [&standin] { return std::make_shared<conn::WinRingBind>(standin); };
  auto standard = [] { return std::make_shared<conn::StdNetBind>(); };
  std::vector<double> ringRates, stdRates;
  for (int i = 0; i < runs; ++i) {
    Result a = run(ring, seconds);
    Result b = run(standard, seconds);
    if (!a.ok || !b.ok) return 1;
    ringRates.push_back(a.packetsPerSecond);
    stdRates.push_back(b.packetsPerSecond);
    std::printf("run %d: ring bind %.0f packets/s (%.2f RIO calls per packet, both devices), standard bind %.0f "
                "packets/s\n",
                i + 1, a.packetsPerSecond, a.rioCalls, b.packetsPerSecond);
  }
  const double ringMedian = median(ringRates), stdMedian = median(stdRates);
  std::printf("two devices, median: ring bind %.0f packets/s (%.1f Mbit/s), standard bind %.0f packets/s (%.1f Mbit/s)\n",
              ringMedian, ringMedian * kPayload * 8 / 1e6, stdMedian, stdMedian * kPayload * 8 / 1e6);
  std::printf("two devices, ring / standard: %.2f\n", stdMedian > 0 ? ringMedian / stdMedian : 0.0);

  ringRates.clear();
  stdRates.clear();
  for (int i = 0; i < runs; ++i) {
    Result a = runBinds(ring, seconds);
    Result b = runBinds(standard, seconds);
    if (!a.ok || !b.ok) return 1;
    ringRates.push_back(a.packetsPerSecond);
    stdRates.push_back(b.packetsPerSecond);
    std::printf("binds alone, run %d: ring bind %.0f datagrams/s (%.1f per receive call, %.2f RIO calls per "
                "datagram), standard bind %.0f datagrams/s (%.1f per receive call)\n",
                i + 1, a.packetsPerSecond, a.perReceive, a.rioCalls, b.packetsPerSecond, b.perReceive);
  }
  const double ringBinds = median(ringRates), stdBinds = median(stdRates);
  std::printf("binds alone, median: ring bind %.0f datagrams/s, standard bind %.0f datagrams/s\n", ringBinds, stdBinds);
  std::printf("binds alone, ring / standard: %.2f\n", stdBinds > 0 ? ringBinds / stdBinds : 0.0);
  return 0;
}

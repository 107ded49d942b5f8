// Two devices in one process over the Windows TUN device on the wintun.dll stand-in, once over
// the ring bind on the Registered I/O stand-in and once over the standard bind, with traffic
// both ways at load: bursts of 1420-byte packets go into both adapters' receive rings, and what
// each adapter is handed to write is counted on the stand-in's channel. Per run it prints what
// the engine spends per packet: the mean batch it hands on, thread wake-ups, heap allocations,
// Registered I/O calls and adapter-library calls, and the packet rate (Wine's rate says nothing
// about Windows'; the counts do). Lines starting with "count" are for bench/datapath_counts.sh.
//
// The global allocation functions are replaced with counting ones. Left out as not the
// engine's: this program's own thread (it drives the channel), the Registered I/O stand-in
// (inside its calls and on its completion thread) and the wintun.dll stand-in, which links a
// runtime of its own (checked at start).
//
//   bench_datapath_windows [seconds per run, default 3] [burst, default 256] [window, default 1024]
//
// A burst is how many copies go into a ring at once; the window is how many packets of one
// direction may be on their way before more are put in (the channel is UDP: it must not
// overflow). A run that stalls reports the packets it lost instead of waiting on.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/wakeups.h"
#include "conn/bind_std.h"
#include "conn/bind_windows.h"
#include "conn/winrio/rio_windows.h"
#include "device/device.h"
#include "device/device_test_peer.h"
#include "device/noise-types.h"
#include "device/uapi_testing.h"
#include "fakes/counting_new.h"
#include "fakes/rio_standin_windows.h"
#include "tun/tun_windows.h"
#include "tun/wintun_standin/standin_channel.h"

namespace {

std::atomic<uint64_t> g_allocations{0};
// The Registered I/O stand-in's own threads; 0 ends the list.
constexpr size_t kMaxUncountedThreads = 8;
std::atomic<DWORD> g_uncountedThreads[kMaxUncountedThreads];
thread_local int t_uncounted = 0;

// Allocations in its scope are not the engine's.
struct Uncounted {
  Uncounted() { ++t_uncounted; }
  ~Uncounted() { --t_uncounted; }
  Uncounted(const Uncounted&) = delete;
  Uncounted& operator=(const Uncounted&) = delete;
};

}  // namespace

void CountAllocation(size_t) {
  if (t_uncounted != 0) return;
  const DWORD self = GetCurrentThreadId();
  for (const auto& t : g_uncountedThreads) {
    const DWORD id = t.load(std::memory_order_relaxed);
    if (id == 0) break;
    if (id == self) return;
  }
  g_allocations.fetch_add(1, std::memory_order_relaxed);
}

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using winrio::RIO_BUF;
using winrio::RIORESULT;

constexpr size_t kPacket = 1420;
constexpr DWORD kMsgDefer = 0x2;  // RIO_MSG_DEFER: queued without entering the kernel until a commit

// Registered I/O calls: every call, and those that enter the kernel (posts that are not
// deferred, commits among them, notifications and dequeues), with their kinds for the detail.
struct RioCounts {
  std::atomic<uint64_t> all{0}, kernel{0};
  std::atomic<uint64_t> receives{0}, sends{0}, deferred{0}, dequeues{0}, dequeued{0}, notifies{0};
};
RioCounts g_rio;
winrio::RIO_EXTENSION_FUNCTION_TABLE g_rioInner;

void other() { g_rio.all.fetch_add(1, std::memory_order_relaxed); }
void kernel() {
  g_rio.all.fetch_add(1, std::memory_order_relaxed);
  g_rio.kernel.fetch_add(1, std::memory_order_relaxed);
}
void posted(std::atomic<uint64_t>& kind, DWORD flags) {
  kind.fetch_add(1, std::memory_order_relaxed);
  if (flags & kMsgDefer) {
    g_rio.deferred.fetch_add(1, std::memory_order_relaxed);
    other();
  } else {
    kernel();
  }
}

BOOL WINAPI countReceive(winrio::Rq rq, RIO_BUF* d, ULONG n, DWORD f, PVOID c) {
  Uncounted u;
  posted(g_rio.receives, f);
  return g_rioInner.RIOReceive(rq, d, n, f, c);
}
int WINAPI countReceiveEx(winrio::Rq rq, RIO_BUF* d, ULONG n, RIO_BUF* l, RIO_BUF* r, RIO_BUF* c, RIO_BUF* fb,
                          DWORD f, PVOID ctx) {
  Uncounted u;
  posted(g_rio.receives, f);
  return g_rioInner.RIOReceiveEx(rq, d, n, l, r, c, fb, f, ctx);
}
BOOL WINAPI countSend(winrio::Rq rq, RIO_BUF* d, ULONG n, DWORD f, PVOID c) {
  Uncounted u;
  posted(g_rio.sends, f);
  return g_rioInner.RIOSend(rq, d, n, f, c);
}
BOOL WINAPI countSendEx(winrio::Rq rq, RIO_BUF* d, ULONG n, RIO_BUF* l, RIO_BUF* r, RIO_BUF* c, RIO_BUF* fb, DWORD f,
                        PVOID ctx) {
  Uncounted u;
  posted(g_rio.sends, f);
  return g_rioInner.RIOSendEx(rq, d, n, l, r, c, fb, f, ctx);
}
void WINAPI countCloseCq(winrio::Cq cq) {
  Uncounted u;
  other();
  g_rioInner.RIOCloseCompletionQueue(cq);
}
winrio::Cq WINAPI countCreateCq(DWORD size, winrio::RIO_NOTIFICATION_COMPLETION* n) {
  Uncounted u;
  other();
  return g_rioInner.RIOCreateCompletionQueue(size, n);
}
winrio::Rq WINAPI countCreateRq(SOCKET s, ULONG mr, ULONG rb, ULONG ms, ULONG sb, winrio::Cq rcq, winrio::Cq scq,
                                PVOID ctx) {
  Uncounted u;
  other();
  return g_rioInner.RIOCreateRequestQueue(s, mr, rb, ms, sb, rcq, scq, ctx);
}
ULONG WINAPI countDequeue(winrio::Cq cq, RIORESULT* results, ULONG n) {
  Uncounted u;
  kernel();
  g_rio.dequeues.fetch_add(1, std::memory_order_relaxed);
  const ULONG got = g_rioInner.RIODequeueCompletion(cq, results, n);
  if (got != winrio::kCorruptCq) g_rio.dequeued.fetch_add(got, std::memory_order_relaxed);
  return got;
}
void WINAPI countDeregister(winrio::BufferId id) {
  Uncounted u;
  other();
  g_rioInner.RIODeregisterBuffer(id);
}
int WINAPI countNotify(winrio::Cq cq) {
  Uncounted u;
  kernel();
  g_rio.notifies.fetch_add(1, std::memory_order_relaxed);
  return g_rioInner.RIONotify(cq);
}
winrio::BufferId WINAPI countRegister(PCHAR data, DWORD length) {
  Uncounted u;
  other();
  return g_rioInner.RIORegisterBuffer(data, length);
}
BOOL WINAPI countResizeCq(winrio::Cq cq, DWORD size) {
  Uncounted u;
  other();
  return g_rioInner.RIOResizeCompletionQueue(cq, size);
}
BOOL WINAPI countResizeRq(winrio::Rq rq, DWORD receives, DWORD sends) {
  Uncounted u;
  other();
  return g_rioInner.RIOResizeRequestQueue(rq, receives, sends);
}

// The stand-in's table with every entry counted and forwarded.
winrio::Table countingTable(const winrio::Table& inner) {
  g_rioInner = inner.fns;
  winrio::Table t = inner;
  auto& f = t.fns;
  f.RIOReceive = countReceive;
  f.RIOReceiveEx = countReceiveEx;
  f.RIOSend = countSend;
  f.RIOSendEx = countSendEx;
  f.RIOCloseCompletionQueue = countCloseCq;
  f.RIOCreateCompletionQueue = countCreateCq;
  f.RIOCreateRequestQueue = countCreateRq;
  f.RIODequeueCompletion = countDequeue;
  f.RIODeregisterBuffer = countDeregister;
  f.RIONotify = countNotify;
  f.RIORegisterBuffer = countRegister;
  f.RIOResizeCompletionQueue = countResizeCq;
  f.RIOResizeRequestQueue = countResizeRq;
  return t;
}

std::vector<DWORD> processThreads() {
  std::vector<DWORD> ids;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return ids;
  THREADENTRY32 e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e)) {
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ids.push_back(e.th32ThreadID);
  }
  CloseHandle(snap);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Starts the Registered I/O stand-in and leaves the threads it starts out of the count. False
// when they cannot be told apart.
bool startRioStandin() {
  const std::vector<DWORD> before = processThreads();
  fakes::RioStandin::Get();
  const std::vector<DWORD> after = processThreads();
  std::vector<DWORD> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  if (before.empty() || added.empty() || added.size() > kMaxUncountedThreads) return false;
  for (size_t i = 0; i < added.size(); ++i) g_uncountedThreads[i] = added[i];
  return true;
}

// The adapter library's own entries, for the check and for its call counter.
struct Standin {
  using CreateAdapterFn = void* (*)(const wchar_t*, const wchar_t*, const GUID*);
  using CloseAdapterFn = void (*)(void*);
  using CallsFn = uint64_t (*)();
  CreateAdapterFn createAdapter = nullptr;
  CloseAdapterFn closeAdapter = nullptr;
  CallsFn calls = nullptr;
};

std::optional<Standin> loadStandin() {
  HMODULE m = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR);
  if (!m) return std::nullopt;
  // Through void*: the entries' types are not FARPROC's.
  auto entry = [m](const char* name) { return reinterpret_cast<void*>(GetProcAddress(m, name)); };
  Standin s;
  s.createAdapter = reinterpret_cast<Standin::CreateAdapterFn>(entry("WintunCreateAdapter"));
  s.closeAdapter = reinterpret_cast<Standin::CloseAdapterFn>(entry("WintunCloseAdapter"));
  s.calls = reinterpret_cast<Standin::CallsFn>(entry("OskavelStandinCalls"));
  if (!s.createAdapter || !s.closeAdapter || !s.calls) return std::nullopt;
  return s;
}

// On a thread that counts: what one allocation of ours adds (must be 1), and what creating and
// removing an adapter in the library adds (0 when the library allocates from its own runtime).
// Run before the channel exists, so the adapter reports nowhere.
std::pair<uint64_t, uint64_t> allocationCheck(const Standin& s) {
  uint64_t ours = 0, library = 0;
  std::thread([&] {
    uint64_t a0 = g_allocations.load();
    void* probe = ::operator new(64);
    ours = g_allocations.load() - a0;
    ::operator delete(probe);
    a0 = g_allocations.load();
    if (void* adapter = s.createAdapter(L"osk-dp-check", L"Tessaron", nullptr)) s.closeAdapter(adapter);
    library = g_allocations.load() - a0;
  }).join();
  return {ours, library};
}

uint16_t freePort() {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin_port);
}

std::vector<uint8_t> ipv4Packet(const uint8_t src[4], const uint8_t dst[4]) {
  std::vector<uint8_t> p(kPacket, 0);
  p[0] = 0x45;
  p[2] = kPacket >> 8;
  p[3] = kPacket & 0xff;
  p[8] = 64;
  p[9] = 17;
  std::memcpy(p.data() + 12, src, 4);
  std::memcpy(p.data() + 16, dst, 4);
  return p;
}

bool sameAddress(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

struct Snapshot {
  uint64_t allocations = 0, wakeups = 0, adapterCalls = 0, rioAll = 0, rioKernel = 0;
  uint64_t rioReceives = 0, rioSends = 0, rioDeferred = 0, rioDequeues = 0, rioDequeued = 0, rioNotifies = 0;
  uint64_t outContainers = 0, outElements = 0, inContainers = 0, inElements = 0;
};

Snapshot snapshot(const Standin& standin, const std::shared_ptr<device::Device>* devs) {
  Snapshot s;
  s.allocations = g_allocations.load();
  s.wakeups = base::Wakeups();
  s.adapterCalls = standin.calls();
  s.rioAll = g_rio.all.load();
  s.rioKernel = g_rio.kernel.load();
  s.rioReceives = g_rio.receives.load();
  s.rioSends = g_rio.sends.load();
  s.rioDeferred = g_rio.deferred.load();
  s.rioDequeues = g_rio.dequeues.load();
  s.rioDequeued = g_rio.dequeued.load();
  s.rioNotifies = g_rio.notifies.load();
  for (int i = 0; i < 2; ++i) {
    const auto& out = device::Insides(devs[i]).outboundBatches();
    const auto& in = device::Insides(devs[i]).inboundBatches();
    s.outContainers += out.containers.load();
    s.outElements += out.elements.load();
    s.inContainers += in.containers.load();
    s.inElements += in.elements.load();
  }
  return s;
}

double ratio(uint64_t a, uint64_t b) { return b ? static_cast<double>(a) / static_cast<double>(b) : 0.0; }

struct Options {
  double seconds = 3;
  uint32_t burst = 256;
  uint32_t window = 1024;
};

// One direction: packets go into the ring of adapter `in` and come out of adapter `out`.
struct Flow {
  sockaddr_in in{}, out{};
  std::vector<uint8_t> packet;
  uint64_t injected = 0, delivered = 0, lost = 0, wrong = 0;
  uint64_t inFlight() const { return injected - delivered - lost; }
};

// Drives both flows on the channel.
class Traffic {
 public:
  Traffic(standin::Channel& channel, Flow* flows) : channel_(channel), flows_(flows) {}

  // Waits for one packet of `f` (the handshake on its way): false after `timeout`.
  bool One(Flow& f, std::chrono::milliseconds timeout) {
    channel_.Target(f.in);
    channel_.Inject(f.packet);
    f.injected++;
    const auto deadline = Clock::now() + timeout;
    const uint64_t want = f.delivered + 1;
    while (f.delivered < want && Clock::now() < deadline) take(50ms);
    if (f.delivered < want) {
      f.lost++;
      return false;
    }
    return true;
  }

  // Keeps both rings fed until `end`; false when the channel refused a burst.
  bool Pump(Clock::time_point end, const Options& o) {
    while (Clock::now() < end) {
      for (int i = 0; i < 2; ++i) {
        Flow& f = flows_[i];
        while (f.inFlight() + o.burst <= o.window) {
          channel_.Target(f.in);
          if (!channel_.Burst(f.packet, o.burst)) return false;
          f.injected += o.burst;
        }
      }
      // Until one direction has room for another burst.
      while (flows_[0].inFlight() + o.burst > o.window && flows_[1].inFlight() + o.burst > o.window) {
        if (!take(50ms)) {
          if (Clock::now() - lastProgress_ > kStall) giveUp();
          break;
        }
      }
    }
    return true;
  }

  // Takes what is still on its way; what has not come after a quiet spell is lost.
  void Drain() {
    lastProgress_ = Clock::now();
    while (flows_[0].inFlight() + flows_[1].inFlight() > 0) {
      if (!take(50ms) && Clock::now() - lastProgress_ > kStall) {
        giveUp();
        return;
      }
    }
  }

  uint64_t Delivered() const { return flows_[0].delivered + flows_[1].delivered; }
  uint64_t Stalls() const { return stalls_; }

 private:
  static constexpr auto kStall = 2s;

  bool take(std::chrono::milliseconds wait) {
    auto d = channel_.Next('P', wait);
    if (!d) return false;
    for (int i = 0; i < 2; ++i) {
      Flow& f = flows_[i];
      if (!sameAddress(d->from, f.out)) continue;
      if (d->payload.size() != f.packet.size() ||
          std::memcmp(d->payload.data(), f.packet.data(), f.packet.size()) != 0) {
        f.wrong++;
      } else if (f.inFlight() > 0) {
        f.delivered++;
        lastProgress_ = Clock::now();
      }
    }
    return true;
  }
  void giveUp() {
    stalls_++;
    for (int i = 0; i < 2; ++i) flows_[i].lost += flows_[i].inFlight();
    lastProgress_ = Clock::now();
  }

  standin::Channel& channel_;
  Flow* flows_;
  Clock::time_point lastProgress_ = Clock::now();
  uint64_t stalls_ = 0;
};

struct RunResult {
  bool ok = false;
  bool ring = false;
  Snapshot delta;
  uint64_t packets = 0;  // delivered between the snapshots, both directions
  double packetsPerSecond = 0;
  uint64_t lost = 0, wrong = 0, stalls = 0;
  int warmUpSeconds = 0;  // a value past kWarmUpSeconds: the pools were still growing
};

constexpr int kWarmUpSeconds = 20;

Snapshot operator-(const Snapshot& a, const Snapshot& b) {
  Snapshot d;
  d.allocations = a.allocations - b.allocations;
  d.wakeups = a.wakeups - b.wakeups;
  d.adapterCalls = a.adapterCalls - b.adapterCalls;
  d.rioAll = a.rioAll - b.rioAll;
  d.rioKernel = a.rioKernel - b.rioKernel;
  d.rioReceives = a.rioReceives - b.rioReceives;
  d.rioSends = a.rioSends - b.rioSends;
  d.rioDeferred = a.rioDeferred - b.rioDeferred;
  d.rioDequeues = a.rioDequeues - b.rioDequeues;
  d.rioDequeued = a.rioDequeued - b.rioDequeued;
  d.rioNotifies = a.rioNotifies - b.rioNotifies;
  d.outContainers = a.outContainers - b.outContainers;
  d.outElements = a.outElements - b.outElements;
  d.inContainers = a.inContainers - b.inContainers;
  d.inElements = a.inElements - b.inElements;
  return d;
}

RunResult run(const std::function<std::shared_ptr<conn::Bind>()>& makeBind, standin::Channel& channel,
              const Standin& standin, const Options& o) {
  RunResult r;
  const char* names[2] = {"osk-dp-a", "osk-dp-b"};
  std::shared_ptr<tun::Device> tuns[2];
  sockaddr_in adapters[2]{};
  for (int i = 0; i < 2; ++i) {
    auto [dev, err] = tun::CreateTUNFromLibrary(tun::kWintunLibrary, names[i], nullptr, 0);
    if (err) {
      std::fprintf(stderr, "adapter %s: %s\n", names[i], err.Message().c_str());
      return r;
    }
    tuns[i] = std::move(dev);
    // Adapters are made one at a time, so the next 'A' is this one's.
    auto a = channel.Next('A');
    if (!a || !channel.Next('S')) {
      std::fprintf(stderr, "adapter %s did not report on the channel\n", names[i]);
      return r;
    }
    adapters[i] = a->from;
  }
  std::shared_ptr<device::Device> devs[2];
  const device::NoisePrivateKey keys[2] = {device::newPrivateKey().value, device::newPrivateKey().value};
  const uint16_t ports[2] = {freePort(), freePort()};
  const char* prefixes[2] = {"198.19.1.0/24", "198.19.2.0/24"};
  for (int i = 0; i < 2; ++i) {
    devs[i] = device::NewDevice(tuns[i], makeBind(), device::NewLogger(0, ""));
    const std::string set =
        base::Sprintf("set=1\nprivate_key=%s\nlisten_port=%d\npublic_key=%s\nendpoint=127.0.0.1:%d\nallowed_ip=%s\n\n",
                      keys[i].ToHex(), ports[i], keys[1 - i].publicKey().ToHex(), ports[1 - i], prefixes[1 - i]);
    if (device::testing::Exchange(*devs[i], {set}) != "errno=0\n\n") {
      std::fprintf(stderr, "configuration refused\n");
      for (auto& d : devs) if (d) d->Close();
      return r;
    }
    if (base::Error err = devs[i]->Up()) {
      std::fprintf(stderr, "up: %s\n", err.Message().c_str());
      for (auto& d : devs) if (d) d->Close();
      return r;
    }
  }
  const uint8_t a[4] = {198, 19, 1, 1}, b[4] = {198, 19, 2, 1};
  Flow flows[2];
  flows[0].in = adapters[0];
  flows[0].out = adapters[1];
  flows[0].packet = ipv4Packet(a, b);
  flows[1].in = adapters[1];
  flows[1].out = adapters[0];
  flows[1].packet = ipv4Packet(b, a);
  Traffic traffic(channel, flows);
  if (!traffic.One(flows[0], 10s) || !traffic.One(flows[1], 10s)) {
    std::fprintf(stderr, "no handshake\n");
    for (auto& d : devs) d->Close();
    return r;
  }
  // The warm-up fills the pools and starts the workers that the load asks for: both grow on
  // demand, up to what the highest number in flight needs, which the load reaches only now and
  // then. It goes on a second at a time until a second allocates nothing (at most kWarmUpSeconds).
  // The counts are taken with nothing on its way, so that every packet counted was carried whole
  // between them.
  const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.seconds));
  bool fed = true;
  for (r.warmUpSeconds = 1; fed && r.warmUpSeconds <= kWarmUpSeconds; ++r.warmUpSeconds) {
    const uint64_t a0 = g_allocations.load();
    fed = traffic.Pump(Clock::now() + 1s, o);
    traffic.Drain();
    if (g_allocations.load() == a0) break;
  }
  const Snapshot s0 = snapshot(standin, devs);
  const uint64_t delivered0 = traffic.Delivered();
  const auto start = Clock::now();
  fed = fed && traffic.Pump(start + span, o);
  traffic.Drain();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const Snapshot s1 = snapshot(standin, devs);
  for (auto& d : devs) d->Close();
  if (!fed) std::fprintf(stderr, "the channel refused a burst\n");
  r.ok = fed;
  r.delta = s1 - s0;
  r.packets = traffic.Delivered() - delivered0;
  r.packetsPerSecond = elapsed > 0 ? static_cast<double>(r.packets) / elapsed : 0;
  r.lost = flows[0].lost + flows[1].lost;
  r.wrong = flows[0].wrong + flows[1].wrong;
  r.stalls = traffic.Stalls();
  return r;
}

void report(const char* bind, const RunResult& r) {
  const Snapshot& d = r.delta;
  const double n = static_cast<double>(r.packets);
  auto per = [n](uint64_t v) { return n > 0 ? static_cast<double>(v) / n : 0.0; };
  std::printf("%s bind: %llu packets both ways in the measured span, %.0f packets/s, %llu lost (%llu stalls), "
              "%llu wrong\n",
              bind, static_cast<unsigned long long>(r.packets), r.packetsPerSecond,
              static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.stalls),
              static_cast<unsigned long long>(r.wrong));
  std::printf("  packets per container: %.2f out (%llu containers), %.2f in (%llu containers)\n",
              ratio(d.outElements, d.outContainers), static_cast<unsigned long long>(d.outContainers),
              ratio(d.inElements, d.inContainers), static_cast<unsigned long long>(d.inContainers));
  std::printf("  wake-ups per packet: %.4f\n", per(d.wakeups));
  std::printf("  heap allocations per datagram: %.4f (%llu), after a warm-up of %d s%s\n", per(d.allocations),
              static_cast<unsigned long long>(d.allocations), std::min(r.warmUpSeconds, kWarmUpSeconds),
              r.warmUpSeconds > kWarmUpSeconds ? " that still allocated" : "");
  std::printf("  adapter-library calls per packet: %.3f\n", per(d.adapterCalls));
  if (r.ring) {
    std::printf("  Registered I/O calls per datagram: %.3f, of them entering the kernel %.3f\n", per(d.rioAll),
                per(d.rioKernel));
    std::printf("    receives %llu, sends %llu, deferred %llu, dequeues %llu (%.2f completions each), notifies %llu\n",
                static_cast<unsigned long long>(d.rioReceives), static_cast<unsigned long long>(d.rioSends),
                static_cast<unsigned long long>(d.rioDeferred), static_cast<unsigned long long>(d.rioDequeues),
                ratio(d.rioDequeued, d.rioDequeues), static_cast<unsigned long long>(d.rioNotifies));
  }
  const char* key = r.ring ? "ring" : "std";
  std::printf("count %s packets %llu\n", key, static_cast<unsigned long long>(r.packets));
  std::printf("count %s lost %llu\n", key, static_cast<unsigned long long>(r.lost + r.wrong));
  std::printf("count %s packets_per_container_out %.3f\n", key, ratio(d.outElements, d.outContainers));
  std::printf("count %s packets_per_container_in %.3f\n", key, ratio(d.inElements, d.inContainers));
  std::printf("count %s wakeups_per_packet %.4f\n", key, per(d.wakeups));
  std::printf("count %s allocs_per_datagram %.4f\n", key, per(d.allocations));
  std::printf("count %s adapter_calls_per_packet %.3f\n", key, per(d.adapterCalls));
  if (r.ring) {
    std::printf("count %s rio_calls_per_datagram %.3f\n", key, per(d.rioAll));
    std::printf("count %s rio_kernel_calls_per_datagram %.3f\n", key, per(d.rioKernel));
  }
  std::printf("count %s packets_per_second %.0f\n", key, r.packetsPerSecond);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  Uncounted driver;
  Options o;
  if (argc > 1) o.seconds = std::atof(argv[1]);
  if (argc > 2) o.burst = static_cast<uint32_t>(std::atoi(argv[2]));
  if (argc > 3) o.window = static_cast<uint32_t>(std::atoi(argv[3]));
  if (o.seconds <= 0 || o.burst == 0 || o.window < o.burst) {
    std::fprintf(stderr, "usage: bench_datapath_windows [seconds] [burst] [window >= burst]\n");
    return 2;
  }
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  if (!startRioStandin()) {
    std::fprintf(stderr, "the Registered I/O stand-in's thread cannot be told apart from the engine's\n");
    return 1;
  }
  const std::optional<Standin> standin = loadStandin();
  if (!standin) {
    std::fprintf(stderr, "wintun.dll (the stand-in) is not beside this program\n");
    return 1;
  }
  const auto [ours, library] = allocationCheck(*standin);
  std::printf("allocation check: one of ours counts %llu, an adapter made in the library counts %llu\n",
              static_cast<unsigned long long>(ours), static_cast<unsigned long long>(library));
  if (ours != 1 || library != 0) {
    std::fprintf(stderr, "the allocation count cannot tell the engine's allocations from the library's\n");
    return 1;
  }
  standin::Channel channel;
  if (!channel.Ok()) {
    std::fprintf(stderr, "no channel\n");
    return 1;
  }
  static const winrio::Table rio = countingTable(fakes::RioStandin::Get().table());
  auto ring = [] { return std::make_shared<conn::WinRingBind>(rio); };
  auto standard = [] { return std::make_shared<conn::StdNetBind>(); };
  std::printf("%.1f s per run, bursts of %u packets, at most %u on their way per direction\n", o.seconds, o.burst,
              o.window);
  int failed = 0;
  RunResult r = run(ring, channel, *standin, o);
  r.ring = true;
  if (r.ok) report("ring", r); else failed++;
  r = run(standard, channel, *standin, o);
  if (r.ok) report("std", r); else failed++;
  return failed ? 1 : 0;
}

#include "tun/tun_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <linux/capability.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"

namespace {

// The whole test process moves into a network namespace of its own before any test (and
// any thread) starts, so interfaces made here never reach the host and vanish with it.
class NetnsEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    if (geteuid() != 0) {
      reason = "needs root";
    } else if (access("/dev/net/tun", R_OK | W_OK) != 0) {
      reason = "no /dev/net/tun";
    } else if (unshare(CLONE_NEWNET) != 0) {
      reason = base::Sprintf("unshare(CLONE_NEWNET): %s", std::strerror(errno));
    }
  }
  static inline std::string reason;
};
[[maybe_unused]] testing::Environment* const kNetns = testing::AddGlobalTestEnvironment(new NetnsEnvironment);

// Runs `onTimeout` if still alive after a few seconds.
class Watchdog {
 public:
  explicit Watchdog(std::function<void()> onTimeout) : thread_([this, f = std::move(onTimeout)] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return done_; })) f();
    }) {}
  ~Watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class TunTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!NetnsEnvironment::reason.empty()) GTEST_SKIP() << NetnsEnvironment::reason;
  }

  // One read queue unless asked: a test that reads queue 0 finds every packet there.
  std::unique_ptr<tun::Device> create(const std::string& name, int mtu = 0, bool offloads = true, int queues = 1) {
    auto [dev, err] = tun::CreateTUN(name, mtu, offloads, queues);
    EXPECT_FALSE(err) << err.Message();
    return std::move(dev);
  }

  // Waits a bounded time for the next event.
  static std::optional<tun::Event> nextEvent(tun::EventQueue& q) {
    for (int i = 0; i < 300; ++i) {
      if (auto ev = q.TryPop()) return ev;
      if (q.Closed()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  static bool closedWithin(tun::EventQueue& q) {
    for (int i = 0; i < 300; ++i) {
      if (q.Closed() && q.Size() == 0) return true;
      (void)q.TryPop();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Interface up with 198.18.0.1/24, no IPv6 chatter on it.
  static void configure(const std::string& name) {
    std::ofstream(base::Sprintf("/proc/sys/net/ipv6/conf/%s/disable_ipv6", name)) << "1";
    ASSERT_EQ(run(base::Sprintf("ip addr add 198.18.0.1/24 dev %s", name)), 0);
    ASSERT_EQ(run(base::Sprintf("ip link set dev %s up", name)), 0);
  }
};

TEST_F(TunTest, MTUAtCreation) {
  struct Case {
    int requested;
    int want;
  } cases[] = {{0, 1420}, {-5, 1420}, {1280, 1280}, {1420, 1420}};
  for (const auto& c : cases) {
    auto dev = create("osktun0", c.requested);
    ASSERT_TRUE(dev);
    auto [mtu, err] = dev->MTU();
    EXPECT_FALSE(err);
    EXPECT_EQ(mtu, c.want) << c.requested;
    EXPECT_EQ(dev->Name().value, "osktun0");
    EXPECT_GT(dev->BatchSize(), 1);
    EXPECT_NE(if_nametoindex("osktun0"), 0u);
    EXPECT_FALSE(dev->Close());
    EXPECT_EQ(if_nametoindex("osktun0"), 0u) << "interface left behind";
  }
}

TEST_F(TunTest, CreationFailures) {
  auto first = create("osktun1");
  ASSERT_TRUE(first);
  for (const char* bad : {"osktun1", "a-name-too-long-for-an-interface", "bad/name"}) {
    auto [dev, err] = tun::CreateTUN(bad, 0);
    EXPECT_FALSE(dev) << bad;
    EXPECT_TRUE(err) << bad;
    EXPECT_EQ(err.Message().rfind("Error creating interface: ", 0), 0u) << err.Message();
  }
  // The failed attempts did not disturb the one that exists.
  EXPECT_NE(if_nametoindex("osktun1"), 0u);
}

// With and without the offloads (the plain fallback): packets both ways, cut ones dropped.
TEST_F(TunTest, ReadAndWritePackets) {
  for (bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "offloads" : "plain");
    auto dev = create("osktun2", 3000, offloads);
    ASSERT_TRUE(dev);
    configure("osktun2");
    // A missing packet fails the test (the Read ends closed) instead of hanging it.
    Watchdog guard([&] { dev->Close(); });

    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
    // Larger than the room the device's buffers leave, then one that fits.
    std::string big(2500, 'B'), small = "fits";
    ASSERT_EQ(sendto(s, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(big.size()));
    ASSERT_EQ(sendto(s, small.data(), small.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(small.size()));

    constexpr int kOffset = 16;
    std::vector<uint8_t> buf(2016, 0xEE);
    std::span<uint8_t> bufs[1] = {buf};
    int sizes[1] = {0};
    auto [n, err] = dev->Read(bufs, sizes, kOffset);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(n, 1);
    ASSERT_EQ(sizes[0], 20 + 8 + static_cast<int>(small.size())) << "the oversized packet was not dropped";
    const uint8_t* ip = buf.data() + kOffset;
    EXPECT_EQ(buf[kOffset - 1], 0xEE) << "wrote before the offset";
    EXPECT_EQ(ip[0] >> 4, 4);
    EXPECT_EQ((ip[2] << 8) | ip[3], sizes[0]);
    EXPECT_EQ(std::memcmp(ip + 16, &to.sin_addr, 4), 0);
    EXPECT_EQ(std::memcmp(ip + 28, small.data(), small.size()), 0);

    // Several slots: one Read takes every packet already queued, in order, skipping the one
    // too long for its slot, and returns without waiting for more.
    const std::string batch[] = {"one", big, "two", "three"};
    for (const auto& b : batch) {
      ASSERT_EQ(sendto(s, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                static_cast<ssize_t>(b.size()));
    }
    std::vector<std::vector<uint8_t>> store(8, std::vector<uint8_t>(2016));
    std::vector<std::span<uint8_t>> many(store.begin(), store.end());
    int manySizes[8] = {};
    auto [m, merr] = dev->Read(many, manySizes, kOffset);
    ASSERT_FALSE(merr) << merr.Message();
    ASSERT_EQ(m, 3);
    const char* want[] = {"one", "two", "three"};
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(manySizes[i], 28 + static_cast<int>(std::strlen(want[i])));
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(store[i].data()) + kOffset + 28, std::strlen(want[i])),
                want[i]);
    }

    // The other way: a UDP packet from 198.18.0.2 reaches a socket on 198.18.0.1.
    int r = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(r, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, "198.18.0.1", &local.sin_addr);
    ASSERT_EQ(bind(r, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t len = sizeof local;
    getsockname(r, reinterpret_cast<sockaddr*>(&local), &len);
    timeval tv{5, 0};
    setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    const std::string payload = "from the tunnel";
    std::vector<uint8_t> pkt(kOffset + 28 + payload.size());
    uint8_t* p = pkt.data() + kOffset;
    const size_t total = 28 + payload.size();
    p[0] = 0x45;
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = 17;
    inet_pton(AF_INET, "198.18.0.2", p + 12);
    std::memcpy(p + 16, &local.sin_addr, 4);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[10] = static_cast<uint8_t>(~sum >> 8);
    p[11] = static_cast<uint8_t>(~sum);
    p[20] = 0x15;
    p[21] = 0xB3;  // source port 5555
    std::memcpy(p + 22, &local.sin_port, 2);
    p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
    p[25] = static_cast<uint8_t>(8 + payload.size());
    std::memcpy(p + 28, payload.data(), payload.size());  // checksum 0: none
    std::span<uint8_t> out[1] = {pkt};
    auto w = dev->Write(out, kOffset);
    ASSERT_FALSE(w.err) << w.err.Message();
    EXPECT_EQ(w.value, 1);
    char got[64] = {};
    ssize_t gotLen = recv(r, got, sizeof got, 0);
    ASSERT_EQ(gotLen, static_cast<ssize_t>(payload.size()));
    EXPECT_EQ(std::string(got, gotLen), payload);
    close(r);
    close(s);
  EXPECT_FALSE(dev->Close());
  }
}

TEST_F(TunTest, EventsFollowUpStateAndMTU) {
  auto dev = create("osktun3");
  ASSERT_TRUE(dev);
  auto& q = dev->Events();
  EXPECT_EQ(&q, &dev->Events());
  std::ofstream("/proc/sys/net/ipv6/conf/osktun3/disable_ipv6") << "1";

  struct Step {
    const char* cmd;
    tun::Event want;
  } steps[] = {
      {"ip link set dev osktun3 up", tun::EventRequestUp},
      // Neither the up state nor the MTU: no event; the next one is the MTU change.
      {"ip link set dev osktun3 txqueuelen 77", 0},
      {"ip link set dev osktun3 mtu 1300", tun::EventMTUChanged},
      {"ip link set dev osktun3 down", tun::EventRequestDown},
      {"ip link set dev osktun3 down", 0},
      {"ip link set dev osktun3 mtu 1500 up", -1},  // one change or two; checked below
  };
  for (const auto& st : steps) {
    ASSERT_EQ(run(st.cmd), 0) << st.cmd;
    if (st.want == 0) continue;
    if (st.want == -1) {
      tun::Event all = 0;
      while (all != (tun::EventMTUChanged | tun::EventRequestUp)) {
        auto ev = nextEvent(q);
        ASSERT_TRUE(ev) << st.cmd;
        ASSERT_EQ(*ev & ~(tun::EventMTUChanged | tun::EventRequestUp), 0) << st.cmd;
        all |= *ev;
      }
      continue;
    }
    auto ev = nextEvent(q);
    ASSERT_TRUE(ev) << st.cmd;
    EXPECT_EQ(*ev, st.want) << st.cmd;
    if (st.want == tun::EventMTUChanged) {
      EXPECT_EQ(dev->MTU().value, 1300);
    }
  }
  EXPECT_EQ(dev->MTU().value, 1500);
  // Renamed from outside: the device follows by index.
  ASSERT_EQ(run("ip link set dev osktun3 down"), 0);
  ASSERT_EQ(run("ip link set dev osktun3 name osktun3b"), 0);
  EXPECT_EQ(dev->Name().value, "osktun3b");
  EXPECT_EQ(dev->MTU().value, 1500);
  EXPECT_FALSE(dev->Close());
  EXPECT_TRUE(closedWithin(q));
}

TEST_F(TunTest, CloseWakesReadAndEndsEverything) {
  auto dev = create("osktun4", 1280);
  ASSERT_TRUE(dev);
  base::Result<int> readResult;
  std::thread reader([&] {
    std::vector<uint8_t> buf(2016);
    std::span<uint8_t> bufs[1] = {buf};
    int sizes[1];
    readResult = dev->Read(bufs, sizes, 16);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it block
  EXPECT_FALSE(dev->Close());
  reader.join();
  EXPECT_EQ(readResult.err, tun::ErrClosedFile());
  EXPECT_EQ(readResult.value, 0);
  EXPECT_FALSE(dev->Close());
  EXPECT_TRUE(dev->Events().Closed());
  EXPECT_EQ(if_nametoindex("osktun4"), 0u);

  std::vector<uint8_t> buf(64);
  std::span<uint8_t> bufs[1] = {buf};
  int sizes[1];
  EXPECT_EQ(dev->Read(bufs, sizes, 0).err, tun::ErrClosedFile());
  EXPECT_EQ(dev->Write(bufs, 0).err, tun::ErrClosedFile());
  EXPECT_EQ(dev->MTU().value, 1280);
  EXPECT_EQ(dev->Name().value, "osktun4");
}

TEST_F(TunTest, DeletedUnderTheDevice) {
  auto dev = create("osktun5");
  ASSERT_TRUE(dev);
  base::Result<int> readResult;
  std::thread reader([&] {
    std::vector<uint8_t> buf(2016);
    std::span<uint8_t> bufs[1] = {buf};
    int sizes[1];
    readResult = dev->Read(bufs, sizes, 16);
  });
  ASSERT_EQ(run("ip link del dev osktun5"), 0);
  reader.join();
  // An error of its own, so the reader ends and reports why.
  ASSERT_TRUE(readResult.err);
  EXPECT_FALSE(readResult.err.Is(tun::ErrClosedFile()));
  EXPECT_EQ(readResult.err.Message(), "interface osktun5 was deleted");
  EXPECT_TRUE(closedWithin(dev->Events()));
  std::vector<uint8_t> buf(64);
  std::span<uint8_t> bufs[1] = {buf};
  EXPECT_TRUE(dev->Write(bufs, 0).err);
  EXPECT_FALSE(dev->Close());
  EXPECT_EQ(dev->Write(bufs, 0).err, tun::ErrClosedFile());
}

// A flow's sockets: UDP from 198.18.0.1 (and 2001:db8::1) to port 9 of the far side.
struct udpFlows {
  udpFlows(int flows, bool v6) {
    for (int f = 0; f < flows; ++f) {
      for (int family : v6 ? std::vector{AF_INET, AF_INET6} : std::vector{AF_INET}) {
        socks.push_back(socket(family, SOCK_DGRAM, 0));
      }
    }
  }
  ~udpFlows() {
    for (int s : socks) close(s);
  }
  // One datagram per socket, with `round` in it.
  void send(uint32_t round) {
    for (int s : socks) {
      ASSERT_GE(s, 0);
      sockaddr_in6 to6{};
      sockaddr_in to4{};
      sockaddr_storage self{};
      socklen_t selfLen = sizeof self;
      getsockname(s, reinterpret_cast<sockaddr*>(&self), &selfLen);
      const bool v4 = self.ss_family == AF_INET;
      to4.sin_family = AF_INET;
      to4.sin_port = htons(9);
      inet_pton(AF_INET, "198.18.0.2", &to4.sin_addr);
      to6.sin6_family = AF_INET6;
      to6.sin6_port = htons(9);
      inet_pton(AF_INET6, "2001:db8::2", &to6.sin6_addr);
      const uint32_t r = htonl(round);
      const ssize_t n = v4 ? sendto(s, &r, sizeof r, 0, reinterpret_cast<sockaddr*>(&to4), sizeof to4)
                           : sendto(s, &r, sizeof r, 0, reinterpret_cast<sockaddr*>(&to6), sizeof to6);
      ASSERT_EQ(n, static_cast<ssize_t>(sizeof r));
    }
  }
  // The IPv4 sockets' ports, once they sent.
  std::vector<uint16_t> v4Ports() const {
    std::vector<uint16_t> ports;
    for (int s : socks) {
      sockaddr_storage self{};
      socklen_t len = sizeof self;
      getsockname(s, reinterpret_cast<sockaddr*>(&self), &len);
      if (self.ss_family == AF_INET) ports.push_back(ntohs(reinterpret_cast<sockaddr_in*>(&self)->sin_port));
    }
    return ports;
  }
  std::vector<int> socks;
};

// A UDP packet from 198.18.0.2:9 to 198.18.0.1:port (no UDP checksum).
std::vector<uint8_t> answerV4(uint16_t port) {
  std::vector<uint8_t> p(32, 0);
  p[0] = 0x45;
  p[3] = 32;
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, "198.18.0.2", p.data() + 12);
  inet_pton(AF_INET, "198.18.0.1", p.data() + 16);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[21] = 9;
  p[22] = static_cast<uint8_t>(port >> 8);
  p[23] = static_cast<uint8_t>(port);
  p[25] = 12;
  return p;
}

// Several read queues: every flow's packets come on one queue and in order, the flows spread over
// the queues, whatever was written on which queue; a waiter on any queue ends with Close; and a
// second device of the same name neither joins the first as a queue nor disturbs it.
TEST_F(TunTest, MultiQueueKeepsEachFlowOnOneQueue) {
  auto dev = create("osktun6", 0, true, 3);
  ASSERT_TRUE(dev);
  ASSERT_EQ(dev->ReadQueues(), 3) << "root may load the flow hash: the device should have its queues";
  auto [other, otherErr] = tun::CreateTUN("osktun6", 0, true, 3);
  EXPECT_FALSE(other);
  EXPECT_TRUE(otherErr);
  std::ofstream("/proc/sys/net/ipv6/conf/osktun6/disable_ipv6") << "0";
  ASSERT_EQ(run("ip addr add 198.18.0.1/24 dev osktun6"), 0);
  ASSERT_EQ(run("ip addr add 2001:db8::1/64 dev osktun6 nodad"), 0);
  ASSERT_EQ(run("ip link set dev osktun6 up"), 0);
  // Whatever the host sent on its own (router solicitations, reports) goes first.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::vector<uint8_t>> store(64, std::vector<uint8_t>(2000));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<int> sizes(64);
  std::vector<tun::PendingChecksum> pending(64);
  for (int q = 0; q < 3; ++q) {
    while (dev->ReadPending(q, bufs, sizes, pending, 0, false).value > 0) {
    }
  }

  constexpr int kFlows = 12, kRounds = 30;
  // Between rounds each IPv4 flow's other direction is written (the device writes on queue 0):
  // with the kernel's own choice that would pull every flow to queue 0, mid-stream.
  udpFlows sockets(kFlows, true);
  for (uint32_t r = 0; r < kRounds; ++r) {
    sockets.send(r);
    if (r % 10 != 0) continue;
    std::vector<std::vector<uint8_t>> answers;
    for (uint16_t port : sockets.v4Ports()) answers.push_back(answerV4(port));
    std::vector<std::span<uint8_t>> out(answers.begin(), answers.end());
    auto [n, err] = dev->Write(out, 0);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(n, static_cast<int>(out.size()));
  }

  // flow (family, source port) -> queue and rounds seen
  std::map<std::pair<int, int>, std::pair<int, std::vector<uint32_t>>> flows;
  size_t got = 0;
  for (int tries = 0; tries < 200 && got < size_t{2 * kFlows * kRounds}; ++tries) {
    bool any = false;
    for (int q = 0; q < 3; ++q) {
      auto [n, err] = dev->ReadPending(q, bufs, sizes, pending, 0, false);
      ASSERT_FALSE(err) << err.Message();
      for (int i = 0; i < n; ++i) {
        const uint8_t* p = store[static_cast<size_t>(i)].data();
        const int version = p[0] >> 4;
        const size_t l4 = version == 4 ? 20 : 40;
        if ((version == 4 ? p[9] : p[6]) != 17 || static_cast<size_t>(sizes[static_cast<size_t>(i)]) != l4 + 12) {
          continue;
        }
        const int port = (p[l4] << 8) | p[l4 + 1];
        uint32_t round;
        std::memcpy(&round, p + l4 + 8, 4);
        auto [it, fresh] = flows.try_emplace({version, port}, q, std::vector<uint32_t>{});
        EXPECT_EQ(it->second.first, q) << "flow " << version << "/" << port << " moved between queues";
        it->second.second.push_back(ntohl(round));
        ++got;
        any = true;
      }
    }
    if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(got, size_t{2 * kFlows * kRounds});
  ASSERT_EQ(flows.size(), size_t{2 * kFlows});
  std::vector<int> perQueue(3);
  for (const auto& [flow, seen] : flows) {
    ++perQueue[static_cast<size_t>(seen.first)];
    for (size_t r = 0; r < seen.second.size(); ++r) ASSERT_EQ(seen.second[r], r) << "flow " << flow.second;
  }
  EXPECT_GE(std::count_if(perQueue.begin(), perQueue.end(), [](int n) { return n > 0; }), 2)
      << perQueue[0] << " " << perQueue[1] << " " << perQueue[2];

  base::Error waited[3];
  std::vector<std::thread> waiters;
  for (int q = 0; q < 3; ++q) waiters.emplace_back([&, q] { waited[q] = dev->WaitReadable(q); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(dev->Close());
  for (auto& w : waiters) w.join();
  for (const auto& err : waited) EXPECT_EQ(err, tun::ErrClosedFile());
  EXPECT_EQ(if_nametoindex("osktun6"), 0u) << "interface left behind";
}
}  // namespace

namespace {

// A creator that may not load eBPF programs (no CAP_BPF, no CAP_SYS_ADMIN, and the kernel keeps
// them from others) gets one queue, which carries every flow; the capabilities are dropped on a
// thread of its own and only from the effective set.
TEST_F(TunTest, WithoutTheFlowHashOneQueue) {
  std::ifstream sysctl("/proc/sys/kernel/unprivileged_bpf_disabled");
  int unprivileged = 0;
  if (!(sysctl >> unprivileged) || unprivileged == 0) {
    GTEST_SKIP() << "this kernel lets anyone load the flow hash: no setup here refuses it";
  }
  std::unique_ptr<tun::Device> dev;
  std::thread creator([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &hdr, caps), 0);
    for (int cap : {CAP_BPF, CAP_SYS_ADMIN}) caps[cap / 32].effective &= ~(1u << (cap % 32));
    ASSERT_EQ(syscall(SYS_capset, &hdr, caps), 0);
    dev = create("osktun7", 0, true, 3);
  });
  creator.join();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->ReadQueues(), 1);
  configure("osktun7");
  Watchdog guard([&] { dev->Close(); });
  udpFlows sockets(8, false);
  sockets.send(7);
  std::vector<std::vector<uint8_t>> store(16, std::vector<uint8_t>(2000));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<int> sizes(16);
  std::vector<tun::PendingChecksum> pending(16);
  int got = 0;
  while (got < 8) {
    auto [n, err] = dev->ReadPending(0, bufs, sizes, pending, 0, true);
    ASSERT_FALSE(err) << err.Message();
    for (int i = 0; i < n; ++i) got += store[static_cast<size_t>(i)][9] == 17 ? 1 : 0;
  }
  EXPECT_EQ(dev->ReadPending(1, bufs, sizes, pending, 0, false).value, 0);
  EXPECT_TRUE(dev->ReadPending(1, bufs, sizes, pending, 0, false).err);
  EXPECT_FALSE(dev->Close());
}

}  // namespace

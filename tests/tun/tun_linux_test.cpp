#include "tun/tun_linux.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstring>
#include <fstream>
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
  // unshare moves the calling thread alone, and threads started later inherit its namespace, so
  // this has to come before the tests create any. An empty reason afterwards means the namespace
  // is in place.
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
// The initialiser registers the environment before main runs, and googletest takes ownership of
// the pointer.
[[maybe_unused]] testing::Environment* const kNetns = testing::AddGlobalTestEnvironment(new NetnsEnvironment);

// Runs `onTimeout` if still alive after a few seconds.
class Watchdog {
 public:
  // The predicate form of wait_for copes with spurious wakeups and with done_ being set before the
  // wait begins; it yields false when 10 s pass with done_ still unset. The callback then runs
  // with mu_ held, so the destructor waits for it to finish.
  explicit Watchdog(std::function<void()> onTimeout) : thread_([this, f = std::move(onTimeout)] {
      std::unique_lock lk(mu_);
      if (!cv_.wait_for(lk, std::chrono::seconds(10), [&] { return done_; })) f();
    }) {}
  // Setting done_ under the mutex keeps the thread from missing the change between testing the
  // predicate and going to sleep. After the join the callback can't be running, so what it
  // captured need not outlive this object.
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
  // Must stay the last member: members are built in declaration order, and the thread uses the
  // mutex, condition variable and flag as soon as it starts.
  std::thread thread_;
};

// Gives back the raw status of std::system, which is not a plain exit code, so callers compare it
// with 0.
int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

class TunTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!NetnsEnvironment::reason.empty()) GTEST_SKIP() << NetnsEnvironment::reason;
  }

  // A failure is recorded but doesn't stop the test, because ASSERT macros can't be used in a
  // function that returns a value; callers therefore check the pointer. The std::move is needed
  // because a structured binding is not moved implicitly on return.
  std::unique_ptr<tun::Device> create(const std::string& name, int mtu = 0, bool offloads = true) {
    auto [dev, err] = tun::CreateTUN(name, mtu, offloads);
    EXPECT_FALSE(err) << err.Message();
    return std::move(dev);
  }

  // Waits a bounded time for the next event.
  static std::optional<tun::Event> nextEvent(tun::EventQueue& q) {
    // 300 tries 10 ms apart give about 3 s. TryPop comes before the Closed check so that an event
    // still queued when the queue closes is handed out first.
    for (int i = 0; i < 300; ++i) {
      if (auto ev = q.TryPop()) return ev;
      if (q.Closed()) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  // Pops and discards leftover events, since the queue counts as ended here when it is both closed
  // and empty.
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
    // Written before the link comes up, or the kernel's own IPv6 packets could be read in place of
    // the test's. The temporary stream closes at the end of the statement, so the value has
    // reached the kernel before the next command runs.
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
  // Zero and negative requests fall back to 1420. The rounds share one name, so a round can
  // succeed only if the Close before it removed the interface.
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
  // One name is already taken, one exceeds the 15 characters Linux allows for an interface, and
  // one holds a slash, which the kernel refuses.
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
// A UDP socket on 198.18.0.1 with a 5 s receive limit; its address in *local. -1 when it fails.
int udpReceiver(sockaddr_in* local) {
  const int r = socket(AF_INET, SOCK_DGRAM, 0);
  if (r < 0) return -1;
  *local = {};
  local->sin_family = AF_INET;
  inet_pton(AF_INET, "198.18.0.1", &local->sin_addr);
  socklen_t len = sizeof *local;
  if (bind(r, reinterpret_cast<sockaddr*>(local), sizeof *local) != 0 ||
      getsockname(r, reinterpret_cast<sockaddr*>(local), &len) != 0) {
    close(r);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(r, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return r;
}

// A UDP packet from 198.18.0.2:5555 to `to`, behind `offset` bytes, with an IPv4 header checksum.
std::vector<uint8_t> udpFromPeer(size_t offset, const sockaddr_in& to, const std::string& payload) {
  std::vector<uint8_t> pkt(offset + 28 + payload.size());
  uint8_t* p = pkt.data() + offset;
  const size_t total = 28 + payload.size();
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(total >> 8);
  p[3] = static_cast<uint8_t>(total);
  p[8] = 64;
  p[9] = 17;
  inet_pton(AF_INET, "198.18.0.2", p + 12);
  std::memcpy(p + 16, &to.sin_addr, 4);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  p[10] = static_cast<uint8_t>(~sum >> 8);
  p[11] = static_cast<uint8_t>(~sum);
  p[20] = 0x15;
  p[21] = 0xB3;  // source port 5555
  std::memcpy(p + 22, &to.sin_port, 2);
  p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload.size());
  std::memcpy(p + 28, payload.data(), payload.size());  // checksum 0: none
  return pkt;
}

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
    sockaddr_in local{};
    const int r = udpReceiver(&local);
    ASSERT_GE(r, 0);

    const std::string payload = "from the tunnel";
    std::vector<uint8_t> pkt = udpFromPeer(kOffset, local, payload);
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
    // Nothing is waited for: a stray event would stay queued and fail the comparison in the next
    // step that reads one.
    if (st.want == 0) continue;
    if (st.want == -1) {
      // Events are bit sets, so the loop gathers bits until both changes have been seen, whether
      // they come together or apart. Any other bit, such as a late down request, fails at once.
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
  // The interface is taken down first because a kernel may refuse to rename one that is up.
  ASSERT_EQ(run("ip link set dev osktun3 name osktun3b"), 0);
  EXPECT_EQ(dev->Name().value, "osktun3b");
  EXPECT_EQ(dev->MTU().value, 1500);
  EXPECT_FALSE(dev->Close());
  // The last down request was left unread, so the queue has to be drained before it counts as
  // ended.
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
  // If the reader is slow and Close gets there first, the result is the same, since a Read on a
  // closed device reports the same error.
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
  // The MTU and name still answer although the interface no longer exists.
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
  // The distinct error lets a caller tell an interface removed from outside from its own Close.
  EXPECT_FALSE(readResult.err.Is(tun::ErrClosedFile()));
  EXPECT_EQ(readResult.err.Message(), "interface osktun5 was deleted");
  EXPECT_TRUE(closedWithin(dev->Events()));
  std::vector<uint8_t> buf(64);
  std::span<uint8_t> bufs[1] = {buf};
  EXPECT_TRUE(dev->Write(bufs, 0).err);
  EXPECT_FALSE(dev->Close());
  // Once the owner has closed the device, the closed-file error is what Write reports, even though
  // the interface had been deleted earlier.
  EXPECT_EQ(dev->Write(bufs, 0).err, tun::ErrClosedFile());
}


// Several read queues: what the host sends on a flow is read from the queue that flow's packets
// were last written on, in the order sent, and closing the device ends reads on every queue.
TEST_F(TunTest, AFlowIsReadFromTheQueueItWasWrittenOn) {
  for (bool offloads : {true, false}) {
    SCOPED_TRACE(offloads ? "offloads" : "plain");
    auto [dev, err] = tun::CreateTUN("osktun6", 0, offloads, 3);
    ASSERT_FALSE(err) << err.Message();
    if (dev->Queues() < 2) GTEST_SKIP() << "this kernel gives a TUN interface one queue only";
    EXPECT_EQ(dev->Queues(), 3);
    EXPECT_EQ(&dev->Queue(0), dev.get());
    configure("osktun6");
    Watchdog guard([&] { dev->Close(); });

    sockaddr_in local{};
    const int r = udpReceiver(&local);
    ASSERT_GE(r, 0);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(5555);
    inet_pton(AF_INET, "198.18.0.2", &peer.sin_addr);

    constexpr int kOffset = 16;
    std::vector<std::vector<uint8_t>> store(16, std::vector<uint8_t>(2016));
    std::vector<std::span<uint8_t>> slots(store.begin(), store.end());
    int sizes[16] = {};
    for (int q : {2, 0, 1, 2}) {
      SCOPED_TRACE(q);
      // The flow's packet goes up on queue q...
      auto pkt = udpFromPeer(kOffset, local, "up");
      std::span<uint8_t> out[1] = {pkt};
      ASSERT_EQ(dev->Queue(q).Write(out, kOffset).value, 1);
      char got[16];
      ASSERT_EQ(recv(r, got, sizeof got, 0), 2);
      // ...and the host's answers on it come down queue q, in order.
      for (char k = 'a'; k < 'e'; ++k) {
        ASSERT_EQ(sendto(r, &k, 1, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer), 1);
      }
      std::string seen;
      std::vector<int> from;
      for (int tries = 0; tries < 500 && seen.size() < 4; ++tries) {
        for (int i = 0; i < dev->Queues(); ++i) {
          auto [n, rerr] = dev->Queue(i).ReadQueued(slots, sizes, kOffset);
          ASSERT_FALSE(rerr) << rerr.Message();
          for (int j = 0; j < n; ++j) {
            if (sizes[j] != 29) continue;  // not ours (nothing else should come, but never mind)
            seen += static_cast<char>(store[static_cast<size_t>(j)][kOffset + 28]);
            from.push_back(i);
          }
        }
        if (seen.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      EXPECT_EQ(seen, "abcd");
      EXPECT_EQ(from, (std::vector<int>{q, q, q, q}));
    }
    close(r);

    // A read blocked on another queue ends when the device closes.
    base::Result<int> readResult;
    std::thread reader([&] {
      std::vector<uint8_t> buf(2016);
      std::span<uint8_t> bufs[1] = {buf};
      int one[1];
      readResult = dev->Queue(2).Read(bufs, one, kOffset);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(dev->Close());
    reader.join();
    EXPECT_EQ(readResult.err, tun::ErrClosedFile());
    EXPECT_EQ(if_nametoindex("osktun6"), 0u);
  }
}

}  // namespace

// The Linux socket layer when a segmented send is refused with EIO (a route or NIC that cannot
// segment): segmentation goes off for that socket, the datagrams still go out plain, once each
// and in order, and later sends are plain from the start.
#if defined(__linux__)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <set>
#include <span>
#include <cerrno>
#include <cstring>
#include <vector>

#include "conn/bind_std.h"
#include "conn/bind_std_socket.h"
#include "conn/bind_std_socket_linux.h"
#include "conn/conn.h"

namespace {

std::atomic<int> segmentedCalls{0};  // calls that asked for segmentation and were refused
std::atomic<int> plainMessages{0};   // messages that went out unsegmented

bool segmented(const mmsghdr& m) {
  msghdr h = m.msg_hdr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
    if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_SEGMENT) return true;
  }
  return false;
}

// A kernel that sends plain messages and refuses, with EIO, any segmented one it reaches.
int refuseSegmented(int fd, mmsghdr* msgs, unsigned int n, int flags) {
  unsigned int plain = 0;
  while (plain < n && !segmented(msgs[plain])) ++plain;
  if (plain == 0) {
    segmentedCalls.fetch_add(1);
    errno = EIO;
    return -1;
  }
  const int sent = sendmmsg(fd, msgs, plain, flags);
  if (sent > 0) plainMessages.fetch_add(sent);
  return sent;
}

struct Override {
  Override() {
    segmentedCalls = 0;
    plainMessages = 0;
    conn::SetSendmmsgForTesting(refuseSegmented);
  }
  ~Override() { conn::SetSendmmsgForTesting(nullptr); }
};

// A plain loopback socket of the test's own (no coalescing), to count what arrives.
struct Receiver {
  Receiver() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    socklen_t len = sizeof sin;
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len), 0);
    port = ntohs(sin.sin_port);
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Receiver() { close(fd); }
  // The datagrams until none comes for two seconds, or `want` arrived.
  std::vector<std::vector<uint8_t>> take(size_t want) {
    std::vector<std::vector<uint8_t>> got;
    std::vector<uint8_t> buf(65536);
    while (got.size() < want) {
      const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
      if (n < 0) break;
      got.emplace_back(buf.begin(), buf.begin() + n);
    }
    // Nothing more (a datagram sent twice would show here).
    timeval tv{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (recv(fd, buf.data(), buf.size(), 0) >= 0) got.emplace_back();
    return got;
  }
  int fd = -1;
  uint16_t port = 0;
};

std::vector<std::vector<uint8_t>> datagrams(const std::vector<size_t>& sizes, uint8_t tag) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < sizes.size(); ++i) {
    out.emplace_back(sizes[i]);
    for (size_t j = 0; j < sizes[i]; ++j) out.back()[j] = static_cast<uint8_t>(tag + i * 31 + j);
  }
  return out;
}

TEST(LinuxUDPSocket, RefusedSegmentationTurnsItOffAndTheDatagramsStillGo) {
  Override kernel;
  Receiver rx;
  auto [sock, port, err] = conn::ListenUDP(false, 0);
  ASSERT_FALSE(err) << err.Message();
  const base::AddrPort to{base::Addr::V4({127, 0, 0, 1}), rx.port};

  // One lone datagram that goes out plain, then a run of equal ones that would be segmented,
  // then more: the refusal comes mid-batch, after the first was sent.
  const auto first = datagrams({100, 300, 300, 300, 300, 300, 120, 80, 80}, 1);
  std::vector<std::span<const uint8_t>> spans(first.begin(), first.end());
  base::Error sent = sock->SendBatch(spans, to);
  if (segmentedCalls.load() == 0) GTEST_SKIP() << "this kernel has no UDP segmentation offload: nothing to refuse";
  ASSERT_TRUE(sent);
  const auto* off = sent.As<conn::ErrUDPGSODisabled>();
  ASSERT_NE(off, nullptr) << sent.Message();
  EXPECT_FALSE(off->RetryErr) << off->RetryErr.Message();
  EXPECT_EQ(segmentedCalls.load(), 1);
  EXPECT_EQ(rx.take(first.size()), first);

  // From now on the socket sends plain datagrams from the start: nothing more is refused.
  const auto second = datagrams({300, 300, 300, 300, 200, 200, 200}, 9);
  spans.assign(second.begin(), second.end());
  plainMessages = 0;
  EXPECT_FALSE(sock->SendBatch(spans, to));
  EXPECT_EQ(segmentedCalls.load(), 1);
  EXPECT_EQ(plainMessages.load(), static_cast<int>(second.size()));
  EXPECT_EQ(rx.take(second.size()), second);
  (void)sock->Close();
}

// Sockets sharing a port: the kernel hands each sender (address and port) to one of them, so one
// peer's datagrams reach one receive function, and the senders spread over the sockets.
TEST(LinuxSharedPort, EachSenderStaysOnOneSocket) {
  conn::StdNetBind b(conn::ListenUDP, 4, conn::ListenUDPShared);
  auto r = b.Open(0);
  ASSERT_FALSE(r.err) << r.err.Message();
  const size_t socks = b.Sockets(false);
  if (socks < 2) GTEST_SKIP() << "this kernel does not share UDP ports (SO_REUSEPORT)";
  constexpr int kSenders = 16, kEach = 8;
  std::vector<int> senders;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(r.port);
  for (int s = 0; s < kSenders; ++s) {
    senders.push_back(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    for (int k = 0; k < kEach; ++k) {
      const uint8_t msg[2] = {static_cast<uint8_t>(s), static_cast<uint8_t>(k)};
      ASSERT_EQ(sendto(senders.back(), msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 2);
    }
  }
  std::map<int, std::set<size_t>> socketsOf;  // sender -> receive functions that got its datagrams
  std::map<int, int> next;                    // sender -> the next datagram number it should show
  std::vector<std::array<uint8_t, 64>> bufs(8);
  std::vector<std::span<uint8_t>> slots(bufs.begin(), bufs.end());
  std::vector<int64_t> sizes(bufs.size());
  std::vector<conn::EndpointPtr> eps(bufs.size());
  int got = 0;
  for (int round = 0; round < 2000 && got < kSenders * kEach; ++round) {
    for (size_t f = 0; f < socks; ++f) {
      auto [n, err] = r.fns[f].tryFn(slots, sizes, eps);
      ASSERT_FALSE(err) << err.Message();
      for (int64_t i = 0; i < n; ++i) {
        const int s = bufs[static_cast<size_t>(i)][0];
        socketsOf[s].insert(f);
        EXPECT_EQ(bufs[static_cast<size_t>(i)][1], next[s]++) << "sender " << s;
        ++got;
      }
    }
    if (got < kSenders * kEach) usleep(1000);
  }
  for (int fd : senders) close(fd);
  EXPECT_EQ(got, kSenders * kEach);
  std::set<size_t> used;
  for (const auto& [s, fns] : socketsOf) {
    EXPECT_EQ(fns.size(), 1u) << "sender " << s << " came in on several sockets";
    used.insert(fns.begin(), fns.end());
  }
  EXPECT_GE(used.size(), 2u) << "every sender on one socket";
  EXPECT_FALSE(b.Close());
}

}  // namespace
#endif

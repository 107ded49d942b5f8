#if defined(__linux__)
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/syserror.h"
#include "base/wakeable_linux.h"
#include "conn/bind_std_socket.h"
#include "conn/bind_std_socket_linux.h"
#include "conn/conn.h"
#include "conn/controlfns.h"
#include "conn/gso.h"
#include "conn/sockaddr.h"

namespace conn {

namespace {

std::atomic<SendmmsgFunc> sendmmsgOverride{nullptr};

int sendMessages(int fd, mmsghdr* msgs, unsigned int n, int flags) {
  if (SendmmsgFunc f = sendmmsgOverride.load(std::memory_order_relaxed)) return f(fd, msgs, n, flags);
  return sendmmsg(fd, msgs, n, flags);
}

base::Error sysErr(const std::string& prefix, const char* call, int e) {
  return base::SysErr(base::Sprintf("%s: %s", prefix, call), e);
}

constexpr SockaddrFamilies kFamilies{AF_INET, AF_INET6};
static_assert(SockaddrLayoutIsShared<sockaddr_in, sockaddr_in6, sockaddr_storage>());

base::AddrPort fromSockaddr(const sockaddr_storage& ss) {
  return AddrPortFromSockaddr({reinterpret_cast<const uint8_t*>(&ss), sizeof ss}, kFamilies);
}

bool zoneToScope(const std::string& zone, uint32_t* scope) {
  if (zone.empty()) {
    *scope = 0;
    return true;
  }
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), *scope);
  if (ec == std::errc() && p == zone.data() + zone.size()) return true;
  *scope = if_nametoindex(zone.c_str());
  return *scope != 0;
}

class LinuxUDPSocket final : public UDPSocket {
 public:
  LinuxUDPSocket(int fd, int wake, bool ipv6, uint16_t port, bool gso, bool gro)
      : w_(fd, wake), ipv6_(ipv6), port_(port), gso_(gso), gro_(gro) {
    if (gro_) groBuf_.resize(kGROMessages * kGROMessageSize);
  }
  ~LinuxUDPSocket() override { Close(); }

  base::Result<size_t> RecvFrom(std::span<uint8_t> buf, base::AddrPort* from) override {
    base::WakeableCall call(w_);
    if (!call) return {0, closedErr("read")};
    // Read first and wait only when nothing is queued: one system call per datagram under load.
    for (;;) {
      sockaddr_storage ss{};
      iovec iov{buf.data(), buf.size()};
      msghdr msg{};
      msg.msg_name = &ss;
      msg.msg_namelen = sizeof ss;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      ssize_t n = recvmsg(call.fd(), &msg, MSG_DONTWAIT);
      if (n < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          if (call.Wait(POLLIN)) continue;
          return {0, closedErr("read")};
        }
        return {0, sysErr(base::Sprintf("read %s", localText()), "recvmsg", e)};
      }
      // Longer than the buffer: what arrived is only a prefix, never handed on as a datagram.
      if (msg.msg_flags & MSG_TRUNC) continue;
      if (from) *from = fromSockaddr(ss);
      return {static_cast<size_t>(n), {}};
    }
  }

  base::Error SendTo(std::span<const uint8_t> buf, const base::AddrPort& to) override {
    const std::span<const uint8_t> one[1] = {buf};
    return SendBatch(one, to);
  }

  base::Result<size_t> RecvBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<base::AddrPort> from) override {
    const size_t n = std::min(bufs.size(), kMax);
    if (n == 0) return {0, {}};
    base::WakeableCall call(w_);
    if (!call) return {0, closedErr("read")};
    if (gro_) return recvCoalesced(call, bufs.first(n), sizes, from);
    for (size_t i = 0; i < n; ++i) {
      rxIov_[i] = {bufs[i].data(), bufs[i].size()};
      rxMsgs_[i] = {};
      rxMsgs_[i].msg_hdr.msg_name = &rxAddr_[i];
      rxMsgs_[i].msg_hdr.msg_namelen = sizeof rxAddr_[i];
      rxMsgs_[i].msg_hdr.msg_iov = &rxIov_[i];
      rxMsgs_[i].msg_hdr.msg_iovlen = 1;
    }
    // Read first and wait only when nothing is queued; one call takes all that is queued.
    for (;;) {
      int got = recvmmsg(call.fd(), rxMsgs_, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
      if (got < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          if (noWait_) return {0, {}};
          if (call.Wait(POLLIN)) continue;
          return {0, closedErr("read")};
        }
        return {0, sysErr(base::Sprintf("read %s", localText()), "recvmmsg", e)};
      }
      size_t kept = 0;
      for (int i = 0; i < got; ++i) {
        // Longer than the buffer: what arrived is only a prefix, never handed on as a datagram.
        // The rare cut one is closed up behind, so slots stay whole datagrams in order.
        if (rxMsgs_[i].msg_hdr.msg_flags & MSG_TRUNC) continue;
        if (kept != static_cast<size_t>(i)) std::memcpy(bufs[kept].data(), bufs[i].data(), rxMsgs_[i].msg_len);
        sizes[kept] = rxMsgs_[i].msg_len;
        from[kept] = fromSockaddr(rxAddr_[i]);
        ++kept;
      }
      if (kept == 0) continue;
      return {kept, {}};
    }
  }

  base::Error SendBatch(std::span<const std::span<const uint8_t>> bufs, const base::AddrPort& to) override {
    if (bufs.empty()) return {};
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (base::Error err = toSockaddr(to, &ss, &len)) return err;
    base::WakeableCall call(w_);
    if (!call) return closedErr("write");
    size_t failedAt = 0;
    base::Error err = sendLocked(call, bufs, to, ss, len, gso_.load(std::memory_order_relaxed), &failedAt);
    if (err.Is(errGSORefused())) {
      // EIO generally means the route or the NIC cannot segment (no checksum offload, or a
      // segment larger than the path MTU); the socket sends plain datagrams from now on.
      gso_.store(false, std::memory_order_relaxed);
      base::Error retry = sendLocked(call, bufs.subspan(failedAt), to, ss, len, false, &failedAt);
      return base::Error(std::make_shared<ErrUDPGSODisabled>(localText(), std::move(retry)));
    }
    return err;
  }

  base::Result<size_t> RecvQueued(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  std::span<base::AddrPort> from) override {
    noWait_ = true;
    base::Result<size_t> r = RecvBatch(bufs, sizes, from);
    noWait_ = false;
    return r;
  }

  intptr_t ReadyHandle() const override { return w_.fd(); }

  uint16_t LocalPort() const override { return port_; }

  base::Error Close() override {
    int e = w_.Close();
    if (e > 0) return sysErr(base::Sprintf("close %s", localText()), "close", e);
    return {};
  }

 private:
  static const base::Error& errGSORefused() {
    static const base::Error e = base::Error::New("segmented send refused");
    return e;
  }

  // Sends `bufs` in order, segmented where `gso` and the sizes allow. On errGSORefused(),
  // `failedAt` is the first datagram not sent.
  base::Error sendLocked(base::WakeableCall& call, std::span<const std::span<const uint8_t>> bufs,
                         const base::AddrPort& to, sockaddr_storage& ss, socklen_t len, bool gso,
                         size_t* failedAt) {
    thread_local std::vector<GSOGroup> groups;
    constexpr size_t kCtrl = CMSG_SPACE(sizeof(uint16_t));
    mmsghdr msgs[kMax];
    iovec iov[kMax];
    alignas(cmsghdr) uint8_t ctrl[kMax][kCtrl];
    size_t base = 0;
    while (base < bufs.size()) {
      const auto chunk = bufs.subspan(base, std::min(bufs.size() - base, kMax));
      groups.clear();
      if (gso) {
        PlanGSO(chunk, groups);
      } else {
        for (size_t i = 0; i < chunk.size(); ++i) groups.push_back(GSOGroup{i, 1, 0});
      }
      for (size_t i = 0; i < chunk.size(); ++i) iov[i] = {const_cast<uint8_t*>(chunk[i].data()), chunk[i].size()};
      for (size_t g = 0; g < groups.size(); ++g) {
        msgs[g] = {};
        msghdr& h = msgs[g].msg_hdr;
        h.msg_name = &ss;
        h.msg_namelen = len;
        h.msg_iov = &iov[groups[g].first];
        h.msg_iovlen = groups[g].count;
        if (groups[g].segmentSize) {
          h.msg_control = ctrl[g];
          h.msg_controllen = kCtrl;
          cmsghdr* c = CMSG_FIRSTHDR(&h);
          c->cmsg_level = SOL_UDP;
          c->cmsg_type = UDP_SEGMENT;
          c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
          const uint16_t seg = groups[g].segmentSize;
          std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
        }
      }
      size_t done = 0;
      while (done < groups.size()) {
        int sent = sendMessages(call.fd(), msgs + done, static_cast<unsigned>(groups.size() - done),
                                MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent > 0) {
          done += static_cast<size_t>(sent);
          continue;
        }
        int e = sent < 0 ? errno : EAGAIN;
        if (e == EINTR) continue;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          if (call.Wait(POLLOUT)) continue;
          return closedErr("write");
        }
        if (e == EIO && gso) {
          *failedAt = base + groups[done].first;
          return errGSORefused();
        }
        if (e == EINVAL && groups[done].segmentSize) {
          // Segments larger than the route allows unsegmented: this group goes out plain (and
          // is fragmented as a plain datagram would be); the socket keeps segmenting.
          const GSOGroup g = groups[done];
          if (base::Error err = sendLocked(call, chunk.subspan(g.first, g.count), to, ss, len, false, failedAt)) {
            return err;
          }
          ++done;
          continue;
        }
        return sysErr(base::Sprintf("write %s->%s", localText(), to.String()), "sendmmsg", e);
      }
      base += chunk.size();
    }
    return {};
  }

  // Receives into large buffers, for datagrams the stack coalesced, and hands them out one
  // segment a slot; what does not fit this call's slots is handed out by the next call first.
  base::Result<size_t> recvCoalesced(base::WakeableCall& call, std::span<const std::span<uint8_t>> bufs,
                                     std::span<size_t> sizes, std::span<base::AddrPort> from) {
    size_t filled = 0;
    auto emit = [&] {
      while (groNext_ < groCount_ && filled < bufs.size()) {
        const groMessage& m = groMsgs_[groNext_];
        if (m.len == 0 && !m.truncated && groSegment_ == 0) {
          // An empty datagram is one, of size 0.
          ++groSegment_;
          sizes[filled] = 0;
          from[filled] = m.from;
          ++filled;
          continue;
        }
        const size_t segLen = m.truncated ? 0 : GROSegmentLength(m.len, m.segment, groSegment_);
        if (segLen == 0) {
          ++groNext_;
          groSegment_ = 0;
          continue;
        }
        const uint8_t* src = groBuf_.data() + groNext_ * kGROMessageSize + groSegment_ * (m.segment ? m.segment : 0);
        ++groSegment_;
        // Longer than the slot: never handed on cut short.
        if (segLen > bufs[filled].size()) continue;
        std::memcpy(bufs[filled].data(), src, segLen);
        sizes[filled] = segLen;
        from[filled] = m.from;
        ++filled;
      }
    };
    emit();
    if (filled == bufs.size()) return {filled, {}};
    // In place also behind what was handed out above, once none of it is left: that is how
    // the rest of a datagram that did not fit the last call's slots comes.
    if (groGuess_ != 0 && groNext_ >= groCount_) {
      base::Result<size_t> r =
          recvInPlace(call, bufs.subspan(filled), sizes.subspan(filled), from.subspan(filled), filled == 0);
      if (r.err) return filled > 0 ? base::Result<size_t>{filled, {}} : r;
      if (r.value > 0) {
        // A datagram of another shape met behind them waits in the coalesced buffer, where the
        // ready handle does not show it: it goes out now, in the slots left.
        filled += r.value;
        emit();
        return {filled, {}};
      }
      emit();
      if (filled > 0) return {filled, {}};
    }
    constexpr size_t kCtrl = CMSG_SPACE(sizeof(int));
    mmsghdr msgs[kGROMessages];
    iovec iov[kGROMessages];
    sockaddr_storage addrs[kGROMessages];
    alignas(cmsghdr) uint8_t ctrl[kGROMessages][kCtrl];
    for (;;) {
      for (size_t i = 0; i < kGROMessages; ++i) {
        iov[i] = {groBuf_.data() + i * kGROMessageSize, kGROMessageSize};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_name = &addrs[i];
        msgs[i].msg_hdr.msg_namelen = sizeof addrs[i];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_control = ctrl[i];
        msgs[i].msg_hdr.msg_controllen = kCtrl;
      }
      int got = recvmmsg(call.fd(), msgs, static_cast<unsigned>(kGROMessages), MSG_DONTWAIT, nullptr);
      if (got < 0) {
        int e = errno;
        if (e == EINTR) continue;
        if (filled > 0) return {filled, {}};
        if (e == EAGAIN || e == EWOULDBLOCK) {
          if (noWait_) return {0, {}};
          if (call.Wait(POLLIN)) continue;
          return {0, closedErr("read")};
        }
        return {0, sysErr(base::Sprintf("read %s", localText()), "recvmmsg", e)};
      }
      groCount_ = static_cast<size_t>(got);
      groNext_ = 0;
      groSegment_ = 0;
      for (int i = 0; i < got; ++i) {
        groMessage& m = groMsgs_[i];
        const msghdr& h = msgs[i].msg_hdr;
        m.truncated = (h.msg_flags & MSG_TRUNC) != 0;
        m.len = msgs[i].msg_len;
        m.segment = groSegmentSize(h);
        m.from = fromSockaddr(addrs[i]);
        if (!m.truncated && m.segment != 0 && m.len > m.segment) groGuess_ = m.segment;
      }
      emit();
      if (filled > 0) return {filled, {}};
    }
  }

  // The segment size the stack reports for a coalesced datagram; 0 for one it did not coalesce.
  static size_t groSegmentSize(const msghdr& h) {
    for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int seg;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        if (seg > 0) return static_cast<size_t>(seg);
      }
    }
    return 0;
  }

  // While coalesced datagrams keep one segment size, they are received straight into the
  // slots: each slot takes that many bytes, so every segment lands whole in a slot of its own,
  // and a spill area behind them takes what goes beyond. More are taken while they are queued
  // and the slots left can hold one more of that shape. A datagram of another shape is gathered
  // into the coalesced buffer, to be handed out from there (a result of 0 when it is the first),
  // and one the stack did not coalesce ends the guess. 0 also when the slots cannot take one.
  base::Result<size_t> recvInPlace(base::WakeableCall& call, std::span<const std::span<uint8_t>> bufs,
                                   std::span<size_t> sizes, std::span<base::AddrPort> from, bool wait) {
    const size_t seg = groGuess_;
    size_t filled = 0;
    size_t last = 1;  // segments of the datagram received last
    while (groGuess_ == seg && bufs.size() - filled >= last) {
      const size_t k = std::min(bufs.size() - filled, kInPlaceSlots);
      iovec iov[kInPlaceSlots + 1];
      for (size_t i = 0; i < k; ++i) {
        if (bufs[filled + i].size() < seg) return {filled, {}};
        iov[i] = {bufs[filled + i].data(), seg};
      }
      uint8_t* spill = groBuf_.data() + (kGROMessages - 1) * kGROMessageSize;
      iov[k] = {spill, kGROMessageSize};
      sockaddr_storage addr{};
      alignas(cmsghdr) uint8_t ctrl[CMSG_SPACE(sizeof(int))];
      msghdr h{};
      h.msg_name = &addr;
      h.msg_namelen = sizeof addr;
      h.msg_iov = iov;
      h.msg_iovlen = k + 1;
      h.msg_control = ctrl;
      h.msg_controllen = sizeof ctrl;
      const ssize_t got = recvmsg(call.fd(), &h, MSG_DONTWAIT);
      if (got < 0) {
        const int e = errno;
        if (e == EINTR) continue;
        if (filled > 0) break;
        if (e == EAGAIN || e == EWOULDBLOCK) {
          if (noWait_ || !wait) return {0, {}};
          if (call.Wait(POLLIN)) continue;
          return {0, closedErr("read")};
        }
        return {0, sysErr(base::Sprintf("read %s", localText()), "recvmsg", e)};
      }
      // Longer than all the room: only a prefix arrived, never handed on.
      if (h.msg_flags & MSG_TRUNC) continue;
      const size_t len = static_cast<size_t>(got);
      const size_t segment = groSegmentSize(h);
      const base::AddrPort src = fromSockaddr(addr);
      if (segment == 0) groGuess_ = 0;
      if (len == 0) {
        sizes[filled] = 0;
        from[filled] = src;
        ++filled;
        continue;
      }
      const size_t count = segment == 0 ? 1 : (len + segment - 1) / segment;
      if ((segment == seg || (segment == 0 && len <= seg)) && count <= k) {
        for (size_t i = 0; i < count; ++i) {
          sizes[filled + i] = std::min(seg, len - i * seg);
          from[filled + i] = src;
        }
        filled += count;
        last = count;
        continue;
      }
      if (segment == seg && count > k) {
        // The slots took the first k segments whole; the rest, in the spill area, is handed out
        // from there by the next call.
        for (size_t i = 0; i < k; ++i) {
          sizes[filled + i] = seg;
          from[filled + i] = src;
        }
        filled += k;
        static_assert(kGROMessages >= 2);
        groMsgs_[kGROMessages - 1] = {len - k * seg, segment, false, src};
        groCount_ = kGROMessages;
        groNext_ = kGROMessages - 1;
        groSegment_ = 0;
        break;
      }
      // Another shape: the pieces go back together at the start of the coalesced buffer, the
      // spilled part first (it lies beyond where the message ends there).
      const size_t inSlots = std::min(len, k * seg);
      if (len > inSlots) std::memmove(groBuf_.data() + inSlots, spill, len - inSlots);
      for (size_t i = 0; i * seg < inSlots; ++i) {
        std::memcpy(groBuf_.data() + i * seg, bufs[filled + i].data(), std::min(seg, inSlots - i * seg));
      }
      groMsgs_[0] = {len, segment, false, src};
      groCount_ = 1;
      groNext_ = 0;
      groSegment_ = 0;
      if (segment != 0 && len > segment) groGuess_ = segment;
      break;
    }
    return {filled, {}};
  }

  base::Error toSockaddr(const base::AddrPort& to, sockaddr_storage* ss, socklen_t* len) const {
    uint32_t scope = 0;
    if (ipv6_ && !zoneToScope(to.addr().Zone(), &scope)) {
      return base::Errorf("write %s: unknown zone %q", localText(), to.addr().Zone());
    }
    *len = static_cast<socklen_t>(
        SockaddrFromAddrPort(to, ipv6_, scope, kFamilies, {reinterpret_cast<uint8_t*>(ss), sizeof *ss}));
    return {};
  }
  std::string localText() const { return base::Sprintf(ipv6_ ? "udp6 [::]:%d" : "udp4 0.0.0.0:%d", port_); }
  base::Error closedErr(const char* op) const { return base::Errorf("%s %s: %w", op, localText(), ErrNetClosed()); }

  static constexpr size_t kMax = static_cast<size_t>(kSocketBatchSize);

  base::Wakeable w_;
  const bool ipv6_;
  const uint16_t port_;
  std::atomic<bool> gso_;  // sends may be segmented; cleared for good by a refusal
  const bool gro_;         // the stack may hand over coalesced datagrams
  // Coalesced receives: messages of up to 64 KiB each, and how far they were handed out.
  static constexpr size_t kGROMessages = 8;
  static constexpr size_t kGROMessageSize = 65536;
  struct groMessage {
    size_t len = 0;
    size_t segment = 0;
    bool truncated = false;
    base::AddrPort from;
  };
  std::vector<uint8_t> groBuf_;
  groMessage groMsgs_[kGROMessages];
  size_t groCount_ = 0;
  size_t groNext_ = 0;
  size_t groSegment_ = 0;
  // The segment size of the last datagram coalesced from several; 0 while there is none.
  size_t groGuess_ = 0;
  // Slots one coalesced datagram may fill in place: the stack coalesces at most 64 segments.
  static constexpr size_t kInPlaceSlots = 64;
  bool noWait_ = false;  // RecvQueued's call: nothing queued returns 0
  // RecvBatch's scratch: receives run on one thread at a time.
  mmsghdr rxMsgs_[kMax];
  iovec rxIov_[kMax];
  sockaddr_storage rxAddr_[kMax];
};

}  // namespace

void SetSendmmsgForTesting(SendmmsgFunc f) { sendmmsgOverride.store(f, std::memory_order_relaxed); }

namespace {

ListenResult listenUDP(bool ipv6, uint16_t port, bool share) {
  const char* network = ipv6 ? "udp6" : "udp4";
  const std::string address = base::Sprintf(":%d", port);
  const std::string prefix = base::Sprintf("listen %s %s", network, address);
  int fd = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {nullptr, 0, sysErr(prefix, "socket", errno)};
  auto fail = [&](const char* call, int e) {
    ::close(fd);
    return ListenResult{nullptr, 0, sysErr(prefix, call, e)};
  };
  if (ipv6) {
    int one = 1;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) return fail("setsockopt", errno);
  }
  if (share) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) return fail("setsockopt", errno);
  }
  for (const auto& fn : ControlFns()) {
    if (base::Error err = fn(network, address, fd)) {
      ::close(fd);
      return {nullptr, 0, base::Errorf("%s: %w", prefix, err)};
    }
  }
  sockaddr_storage ss{};
  const base::AddrPort any(ipv6 ? base::Addr::V6(std::array<uint8_t, 16>{}) : base::Addr::V4(std::array<uint8_t, 4>{}),
                           port);
  socklen_t len = static_cast<socklen_t>(
      SockaddrFromAddrPort(any, ipv6, 0, kFamilies, {reinterpret_cast<uint8_t*>(&ss), sizeof ss}));
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname", errno);
  uint16_t bound = fromSockaddr(ss).port();
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail("eventfd", errno);
  // Segmented sends where the kernel has them; coalesced receives where it hands them over.
  int v = 0;
  socklen_t vlen = sizeof v;
  const bool gso = getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &vlen) == 0;
  int one = 1;
  const bool gro = setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  return {std::make_shared<LinuxUDPSocket>(fd, wake, ipv6, bound, gso, gro), bound, {}};
}

}  // namespace

ListenResult ListenUDP(bool ipv6, uint16_t port) { return listenUDP(ipv6, port, false); }

ListenResult ListenUDPShared(bool ipv6, uint16_t port) { return listenUDP(ipv6, port, true); }

int DefaultSocketsPerFamily() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return static_cast<int>(std::clamp(cores / 2, 1u, 8u));
}

}  // namespace conn
#else
#error "bind_std_socket_linux.cpp is built only on Linux"
#endif

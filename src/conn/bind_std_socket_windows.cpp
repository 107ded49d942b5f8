#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>
// clang-format on

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/syserror.h"
#include "conn/bind_std_socket.h"
#include "conn/conn.h"
#include "conn/controlfns.h"
#include "conn/sockaddr.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace conn {

namespace {

base::Error sysErr(const std::string& prefix, const char* call, int code) {
  return base::SysErr(base::Sprintf("%s: %s", prefix, call), code);
}

// Winsock is started once for the process and never cleaned up: sockets may outlive any
// owner that could call WSACleanup.
int startWinsock() {
  static const int rc = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return rc;
}

constexpr SockaddrFamilies kFamilies{AF_INET, AF_INET6};
static_assert(SockaddrLayoutIsShared<sockaddr_in, sockaddr_in6, sockaddr_storage>());

base::AddrPort fromSockaddr(const sockaddr_storage& ss) {
  return AddrPortFromSockaddr({reinterpret_cast<const uint8_t*>(&ss), sizeof ss}, kFamilies);
}

bool zoneToScope(const std::string& zone, ULONG* scope) {
  *scope = 0;
  if (zone.empty()) return true;
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), v);
  if (ec != std::errc() || p != zone.data() + zone.size()) return false;
  *scope = static_cast<ULONG>(v);
  return true;
}

// One event per thread for its overlapped calls: a call waits on it together with the
// socket's stop event.
HANDLE threadEvent() {
  struct Holder {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~Holder() {
      if (h) CloseHandle(h);
    }
  };
  thread_local Holder holder;
  return holder.h;
}

// Receives and sends go non-blocking while the socket has room or datagrams; only a call that
// must wait is overlapped, waiting on its completion and the socket's stop event, so Close can
// end it with CancelIoEx and release the handle only once no call is inside: a closed handle
// value that Windows hands out again is never used by a late call.
//
// The socket's FD_READ events set `ready`, a manual-reset event: each receive re-arms the
// recording, so after a drain that ends on WSAEWOULDBLOCK the event stays clear until a datagram
// arrives, and one left queued behind a full batch sets it again at once.
class WindowsUDPSocket final : public UDPSocket {
 public:
  WindowsUDPSocket(SOCKET s, HANDLE stop, HANDLE ready, bool ipv6, uint16_t port)
      : s_(s), stop_(stop), ready_(ready), ipv6_(ipv6), port_(port) {}
  ~WindowsUDPSocket() override {
    Close();
    CloseHandle(ready_);
  }

  base::Result<size_t> RecvFrom(std::span<uint8_t> buf, base::AddrPort* from) override {
    const std::span<uint8_t> bufs[1] = {buf};
    size_t size = 0;
    base::AddrPort src;
    auto r = RecvBatch(bufs, std::span(&size, 1), std::span(&src, 1));
    if (r.err) return r;
    if (from) *from = std::move(src);
    return {size, {}};
  }

  base::Error SendTo(std::span<const uint8_t> buf, const base::AddrPort& to) override {
    const std::span<const uint8_t> one[1] = {buf};
    return SendBatch(one, to);
  }

  base::Result<size_t> RecvBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                 std::span<base::AddrPort> from) override {
    if (bufs.empty()) return {0, {}};
    if (!enter()) return {0, closedErr("read")};
    base::Result<size_t> r = drain(bufs, sizes, from);
    while (!r.err && r.value == 0) {
      // Nothing queued: the first datagram is waited for, the rest taken as they are queued.
      sockaddr_storage ss{};
      INT fromLen = sizeof ss;
      DWORD flags = 0;
      DWORD n = 0;
      WSABUF wb{static_cast<ULONG>(bufs[0].size()), reinterpret_cast<char*>(bufs[0].data())};
      int code = overlapped(
          [&](OVERLAPPED* ov) {
            return WSARecvFrom(s_, &wb, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&ss), &fromLen,
                               reinterpret_cast<LPWSAOVERLAPPED>(ov), nullptr);
          },
          &n, &flags);
      if (code == -1) {
        r = {0, closedErr("read")};
        break;
      }
      // Longer than the buffer: what arrived is only a prefix, never handed on as a datagram.
      if (code == WSAEMSGSIZE) {
        r = drain(bufs, sizes, from);
        continue;
      }
      if (code != 0) {
        r = {0, sysErr(base::Sprintf("read %s", localText()), "WSARecvFrom", code)};
        break;
      }
      sizes[0] = n;
      from[0] = fromSockaddr(ss);
      base::Result<size_t> more = drain(bufs.subspan(1), sizes.subspan(1), from.subspan(1));
      r = {1 + more.value, {}};
    }
    leave();
    return r;
  }

  base::Result<size_t> RecvQueued(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                  std::span<base::AddrPort> from) override {
    if (!enter()) return {0, closedErr("read")};
    base::Result<size_t> r = drain(bufs, sizes, from);
    leave();
    return r;
  }

  intptr_t ReadyHandle() const override { return reinterpret_cast<intptr_t>(ready_); }

  base::Error SendBatch(std::span<const std::span<const uint8_t>> bufs, const base::AddrPort& to) override {
    if (bufs.empty()) return {};
    sockaddr_storage ss{};
    int len = 0;
    if (base::Error err = toSockaddr(to, &ss, &len)) return err;
    if (!enter()) return closedErr("write");
    base::Error err;
    for (const auto& b : bufs) {
      char* data = reinterpret_cast<char*>(const_cast<uint8_t*>(b.data()));
      if (sendto(s_, data, static_cast<int>(b.size()), 0, reinterpret_cast<sockaddr*>(&ss), len) != SOCKET_ERROR) {
        continue;
      }
      int code = WSAGetLastError();
      const char* call = "sendto";
      if (code == WSAEWOULDBLOCK) {
        // The send buffer is full: this one waits for room, or for Close.
        call = "WSASendTo";
        WSABUF wb{static_cast<ULONG>(b.size()), data};
        DWORD n = 0, flags = 0;
        code = overlapped(
            [&](OVERLAPPED* ov) {
              return WSASendTo(s_, &wb, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&ss), len,
                               reinterpret_cast<LPWSAOVERLAPPED>(ov), nullptr);
            },
            &n, &flags);
        if (code == 0) continue;
      }
      err = code == -1 ? closedErr("write")
                       : sysErr(base::Sprintf("write %s->%s", localText(), to.String()), call, code);
      break;
    }
    leave();
    return err;
  }

  uint16_t LocalPort() const override { return port_; }

  base::Error Close() override {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    SetEvent(stop_);
    idle_.wait(lk, [&] { return active_ == 0; });
    int code = closesocket(s_) == 0 ? 0 : WSAGetLastError();
    CloseHandle(stop_);
    // Whoever waits on the ready event wakes and finds the socket closed.
    SetEvent(ready_);
    if (code != 0) return sysErr(base::Sprintf("close %s", localText()), "closesocket", code);
    return {};
  }

 private:
  bool enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void leave() {
    std::lock_guard lk(mu_);
    if (--active_ == 0) idle_.notify_all();
  }

  // Takes what is queued, up to bufs.size() datagrams, without waiting. A datagram longer than its
  // buffer is dropped and its slot reused, so the slots stay whole datagrams in order. An error
  // after some datagrams is left to the next call.
  base::Result<size_t> drain(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                             std::span<base::AddrPort> from) {
    // Cleared only before receives, which re-arm it: an arrival from here on sets it again.
    if (bufs.empty()) return {0, {}};
    ResetEvent(ready_);
    size_t n = 0;
    while (n < bufs.size()) {
      sockaddr_storage ss;
      int fromLen = sizeof ss;
      int got = recvfrom(s_, reinterpret_cast<char*>(bufs[n].data()), static_cast<int>(bufs[n].size()), 0,
                         reinterpret_cast<sockaddr*>(&ss), &fromLen);
      if (got == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        if (code == WSAEMSGSIZE) continue;
        if (code == WSAEWOULDBLOCK || n > 0) break;
        return {0, sysErr(base::Sprintf("read %s", localText()), "recvfrom", code)};
      }
      sizes[n] = static_cast<size_t>(got);
      from[n] = fromSockaddr(ss);
      ++n;
    }
    return {n, {}};
  }

  base::Error toSockaddr(const base::AddrPort& to, sockaddr_storage* ss, int* len) const {
    ULONG scope = 0;
    if (ipv6_ && !zoneToScope(to.addr().Zone(), &scope)) {
      return base::Errorf("write %s: unknown zone %q", localText(), to.addr().Zone());
    }
    *len = static_cast<int>(
        SockaddrFromAddrPort(to, ipv6_, scope, kFamilies, {reinterpret_cast<uint8_t*>(ss), sizeof *ss}));
    return {};
  }

  // Starts one overlapped operation and waits for it or for Close. Returns 0 on success,
  // the Winsock code of a failure, or -1 when Close ended the wait. Any failure once Close
  // has begun counts as the close: closing may surface as 995, 10004, 10022 or 676.
  template <class Start>
  int overlapped(Start start, DWORD* bytes, DWORD* flags) {
    OVERLAPPED ov{};
    ov.hEvent = threadEvent();
    if (!ov.hEvent) return static_cast<int>(GetLastError());
    ResetEvent(ov.hEvent);
    int code = 0;
    if (start(&ov) != 0) {
      code = WSAGetLastError();
      if (code != WSA_IO_PENDING) return stopping() ? -1 : code;
      HANDLE hs[2] = {ov.hEvent, stop_};
      DWORD w = WaitForMultipleObjects(2, hs, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0) {
        CancelIoEx(reinterpret_cast<HANDLE>(s_), &ov);
      }
    }
    if (!WSAGetOverlappedResult(s_, reinterpret_cast<LPWSAOVERLAPPED>(&ov), bytes, TRUE, flags)) {
      code = WSAGetLastError();
      return stopping() ? -1 : code;
    }
    return 0;
  }

  bool stopping() const { return WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }

  std::string localText() const { return base::Sprintf(ipv6_ ? "udp6 [::]:%d" : "udp4 0.0.0.0:%d", port_); }
  base::Error closedErr(const char* op) const { return base::Errorf("%s %s: %w", op, localText(), ErrNetClosed()); }

  const SOCKET s_;
  const HANDLE stop_;
  const HANDLE ready_;
  const bool ipv6_;
  const uint16_t port_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
};

}  // namespace

ListenResult ListenUDP(bool ipv6, uint16_t port) {
  const char* network = ipv6 ? "udp6" : "udp4";
  const std::string address = base::Sprintf(":%d", port);
  const std::string prefix = base::Sprintf("listen %s %s", network, address);
  if (int rc = startWinsock(); rc != 0) return {nullptr, 0, sysErr(prefix, "WSAStartup", rc)};
  SOCKET s = WSASocketW(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                        WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {nullptr, 0, sysErr(prefix, "socket", WSAGetLastError())};
  auto fail = [&](const char* call, int code) {
    closesocket(s);
    return ListenResult{nullptr, 0, sysErr(prefix, call, code)};
  };
  if (ipv6) {
    // Both families share the port: the IPv6 socket must not claim IPv4 as well.
    DWORD one = 1;
    if (setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one) != 0) {
      return fail("setsockopt", WSAGetLastError());
    }
  }
  // Otherwise an ICMP port-unreachable for an earlier send fails a later receive with
  // WSAECONNRESET; the tunnel does not care which datagram went unanswered.
  {
    BOOL off = FALSE;
    DWORD ret = 0;
    (void)WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  }
  for (const auto& fn : ControlFns()) {
    if (base::Error err = fn(network, address, static_cast<RawSocket>(s))) {
      closesocket(s);
      return {nullptr, 0, base::Errorf("%s: %w", prefix, err)};
    }
  }
  sockaddr_storage ss{};
  const base::AddrPort any(ipv6 ? base::Addr::V6(std::array<uint8_t, 16>{}) : base::Addr::V4(std::array<uint8_t, 4>{}),
                           port);
  int len = static_cast<int>(
      SockaddrFromAddrPort(any, ipv6, 0, kFamilies, {reinterpret_cast<uint8_t*>(&ss), sizeof ss}));
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", WSAGetLastError());
  len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname", WSAGetLastError());
  uint16_t bound = fromSockaddr(ss).port();
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop) return fail("CreateEvent", static_cast<int>(GetLastError()));
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ready) {
    CloseHandle(stop);
    return fail("CreateEvent", static_cast<int>(GetLastError()));
  }
  // This also makes the socket non-blocking, which the drains rely on; overlapped calls are
  // not affected by the mode.
  if (WSAEventSelect(s, ready, FD_READ) != 0) {
    const int code = WSAGetLastError();
    CloseHandle(stop);
    CloseHandle(ready);
    return fail("WSAEventSelect", code);
  }
  return {std::make_shared<WindowsUDPSocket>(s, stop, ready, ipv6, bound), bound, {}};
}

}  // namespace conn
#else
#error "bind_std_socket_windows.cpp is built only on Windows"
#endif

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

base::AddrPort fromSockaddr(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &sin.sin_addr, 4);
    return {base::Addr::V4(b), ntohs(sin.sin_port)};
  }
  if (ss.ss_family == AF_INET6) {
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6.sin6_addr, 16);
    // Zones are kept numeric: the interface index is what Winsock gives and takes back.
    std::string zone = sin6.sin6_scope_id ? std::to_string(sin6.sin6_scope_id) : std::string();
    return {base::Addr::V6(b, std::move(zone)), ntohs(sin6.sin6_port)};
  }
  return {};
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

// Each call is overlapped and waits on its completion and the socket's stop event, so Close
// can end a blocked call with CancelIoEx and release the handle only once no call is inside:
// a closed handle value that Windows hands out again is never used by a late call.
class WindowsUDPSocket final : public UDPSocket {
 public:
  WindowsUDPSocket(SOCKET s, HANDLE stop, bool ipv6, uint16_t port) : s_(s), stop_(stop), ipv6_(ipv6), port_(port) {}
  ~WindowsUDPSocket() override { Close(); }

  base::Result<size_t> RecvFrom(std::span<uint8_t> buf, base::AddrPort* from) override {
    if (!enter()) return {0, closedErr("read")};
    for (;;) {
      sockaddr_storage ss{};
      INT fromLen = sizeof ss;
      DWORD flags = 0;
      DWORD n = 0;
      WSABUF wb{static_cast<ULONG>(buf.size()), reinterpret_cast<char*>(buf.data())};
      int code = overlapped(
          [&](OVERLAPPED* ov) {
            return WSARecvFrom(s_, &wb, 1, nullptr, &flags, reinterpret_cast<sockaddr*>(&ss), &fromLen,
                               reinterpret_cast<LPWSAOVERLAPPED>(ov), nullptr);
          },
          &n, &flags);
      if (code == -1) {
        leave();
        return {0, closedErr("read")};
      }
      // Longer than the buffer: what arrived is only a prefix, never handed on as a datagram.
      if (code == WSAEMSGSIZE) continue;
      if (code != 0) {
        leave();
        return {0, sysErr(base::Sprintf("read %s", localText()), "WSARecvFrom", code)};
      }
      if (from) *from = fromSockaddr(ss);
      leave();
      return {static_cast<size_t>(n), {}};
    }
  }

  base::Error SendTo(std::span<const uint8_t> buf, const base::AddrPort& to) override {
    sockaddr_storage ss{};
    int len = 0;
    const base::Addr& a = to.addr();
    if (ipv6_) {
      auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
      sin6.sin6_family = AF_INET6;
      sin6.sin6_port = htons(to.port());
      auto b = a.As16();
      std::memcpy(&sin6.sin6_addr, b.data(), 16);
      ULONG scope = 0;
      if (!zoneToScope(a.Zone(), &scope)) return base::Errorf("write %s: unknown zone %q", localText(), a.Zone());
      sin6.sin6_scope_id = scope;
      len = sizeof sin6;
    } else {
      auto& sin = reinterpret_cast<sockaddr_in&>(ss);
      sin.sin_family = AF_INET;
      sin.sin_port = htons(to.port());
      auto b = a.As4();
      std::memcpy(&sin.sin_addr, b.data(), 4);
      len = sizeof sin;
    }
    if (!enter()) return closedErr("write");
    WSABUF wb{static_cast<ULONG>(buf.size()), reinterpret_cast<char*>(const_cast<uint8_t*>(buf.data()))};
    DWORD n = 0, flags = 0;
    int code = overlapped(
        [&](OVERLAPPED* ov) {
          return WSASendTo(s_, &wb, 1, nullptr, 0, reinterpret_cast<sockaddr*>(&ss), len,
                           reinterpret_cast<LPWSAOVERLAPPED>(ov), nullptr);
        },
        &n, &flags);
    leave();
    if (code == -1) return closedErr("write");
    if (code != 0) return sysErr(base::Sprintf("write %s->%s", localText(), to.String()), "WSASendTo", code);
    return {};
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
  int len;
  if (ipv6) {
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
    sin6.sin6_family = AF_INET6;
    sin6.sin6_addr = in6addr_any;
    sin6.sin6_port = htons(port);
    len = sizeof sin6;
  } else {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(port);
    len = sizeof sin;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", WSAGetLastError());
  len = sizeof ss;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return fail("getsockname", WSAGetLastError());
  uint16_t bound = fromSockaddr(ss).port();
  HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!stop) return fail("CreateEvent", static_cast<int>(GetLastError()));
  return {std::make_shared<WindowsUDPSocket>(s, stop, ipv6, bound), bound, {}};
}

}  // namespace conn
#else
#error "bind_std_socket_windows.cpp is built only on Windows"
#endif

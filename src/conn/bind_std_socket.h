// The thin socket layer under StdNetBind: one UDP socket per address family, with
// a receive that a Close on another thread wakes. Implemented per platform
// (bind_std_socket_<platform>.cpp); everything above it is portable.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/netip.h"
#include "base/syserror.h"

namespace conn {

// "address family not supported by protocol", with the kAFNoSupport condition. The
// socket layer's errors are system errors (base::SysError); the port rule tests their condition.
base::Error ErrAFNoSupport();

class UDPSocket {
 public:
  virtual ~UDPSocket() = default;
  // Receives one datagram into buf. A datagram longer than buf is dropped and the
  // receive waits for the next one. Blocks until a datagram arrives or Close runs;
  // after Close the error unwraps to ErrNetClosed().
  virtual base::Result<size_t> RecvFrom(std::span<uint8_t> buf, base::AddrPort* from) = 0;
  // Sends buf as one datagram. After Close the error unwraps to ErrNetClosed().
  virtual base::Error SendTo(std::span<const uint8_t> buf, const base::AddrPort& to) = 0;
  // Receives up to bufs.size() datagrams (sizes and from as long as bufs), blocking as RecvFrom
  // for the first and taking only what is already queued after it. A datagram longer than its
  // buffer is dropped as by RecvFrom. Returns how many slots were filled, at least 1. Called by
  // one thread at a time. Platforms without a multi-datagram call receive one.
  virtual base::Result<size_t> RecvBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                         std::span<base::AddrPort> from);
  // As RecvBatch, but returns 0 at once when nothing is queued; platforms without it always do.
  virtual base::Result<size_t> RecvQueued(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                          std::span<base::AddrPort> from) {
    (void)bufs, (void)sizes, (void)from;
    return {0, {}};
  }
  // A handle for base::ReadySet that is ready while a datagram may be queued, -1 without one.
  // After a RecvQueued that found nothing it is not ready until a datagram arrives. On Linux it
  // is the socket's descriptor and closes with it; on Windows it is an event that Close leaves
  // set, so a wait on it ends, and it lives as long as the socket object.
  virtual intptr_t ReadyHandle() const { return -1; }
  // Sends each buffer as one datagram to `to`, in order, with as few system calls as the
  // platform allows; stops at the first error. Safe from many threads.
  virtual base::Error SendBatch(std::span<const std::span<const uint8_t>> bufs, const base::AddrPort& to);
  virtual uint16_t LocalPort() const = 0;
  // Idempotent. When it returns, no call is inside the socket any more, calls that were
  // blocked have returned the closed error, and the handle is released.
  virtual base::Error Close() = 0;
};

// The most datagrams one RecvBatch or SendBatch call of this platform's sockets moves, and so
// the batch size of StdNetBind.
#if defined(__linux__) || defined(_WIN32)
inline constexpr int kSocketBatchSize = 128;
#else
inline constexpr int kSocketBatchSize = 1;
#endif

struct ListenResult {
  std::shared_ptr<UDPSocket> sock;
  uint16_t port = 0;
  base::Error err;
};

// Binds a UDP socket of one family ("udp4" or "udp6"; the IPv6 one is IPv6-only) to the
// wildcard address and `port` (0 = any), passing it through ControlFns() before the bind.
ListenResult ListenUDP(bool ipv6, uint16_t port);

}  // namespace conn

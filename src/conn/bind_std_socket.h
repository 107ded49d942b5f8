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

namespace conn {

// Socket failures carry the condition the bind's port rule tests, already mapped from
// the platform's own codes.
enum class SocketCondition { kOther, kAddrInUse, kAFNoSupport };

class SocketError final : public base::ErrorImpl {
 public:
  SocketError(std::string message, SocketCondition condition, int code, bool temporary = true)
      : message_(std::move(message)), condition_(condition), code_(code), temporary_(temporary) {}
  std::string Message() const override { return message_; }
  bool Temporary() const override { return temporary_; }
  SocketCondition condition() const { return condition_; }
  int code() const { return code_; }  // the platform's error number

 private:
  std::string message_;
  SocketCondition condition_;
  int code_;
  bool temporary_;
};

// The condition of err (kOther when it is not a socket error).
SocketCondition ConditionOf(const base::Error& err);

// "address family not supported by protocol", with the kAFNoSupport condition.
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
  virtual uint16_t LocalPort() const = 0;
  // Idempotent. When it returns, no call is inside the socket any more, calls that were
  // blocked have returned the closed error, and the handle is released.
  virtual base::Error Close() = 0;
};

struct ListenResult {
  std::shared_ptr<UDPSocket> sock;
  uint16_t port = 0;
  base::Error err;
};

// Binds a UDP socket of one family ("udp4" or "udp6"; the IPv6 one is IPv6-only) to the
// wildcard address and `port` (0 = any), passing it through ControlFns() before the bind.
ListenResult ListenUDP(bool ipv6, uint16_t port);

}  // namespace conn

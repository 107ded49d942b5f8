// The UDP transport seam: Bind, Endpoint, ReceiveFunc and the shared errors.
// The device core sees the network only through these.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/netip.h"

namespace conn {

// "bind is already open": Open of an open bind.
const base::Error& ErrBindAlreadyOpen();
// "use of closed network connection": receives on a closed or closing bind.
const base::Error& ErrNetClosed();

// One remote address, with an optional remembered local source.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void ClearSrc() = 0;
  virtual std::string SrcToString() const = 0;
  virtual std::string DstToString() const = 0;
  // Address bytes (4 or 16), then the port least significant byte first.
  virtual std::vector<uint8_t> DstToBytes() const = 0;
  virtual base::Addr DstIP() const = 0;
  virtual base::Addr SrcIP() const = 0;
  // True when `other` names the same destination (address, zone and port). Each received
  // datagram may bring an endpoint object of its own, so roaming compares values, not objects.
  virtual bool DstEquals(const Endpoint& other) const {
    return this == &other || DstToString() == other.DstToString();
  }
};
using EndpointPtr = std::shared_ptr<Endpoint>;

// Receives up to packets.size() datagrams (all three spans have equal length).
// Blocks until at least one arrives or the bind closes. Sets sizes[i] and eps[i];
// returns the count. Errors on close unwrap to ErrNetClosed().
using ReceiveFn = std::function<base::Result<int64_t>(std::span<const std::span<uint8_t>> packets,
                                                       std::span<int64_t> sizes, std::span<EndpointPtr> eps)>;

struct ReceiveFunc {
  ReceiveFn fn;
  // Fully qualified routine name or plain display name ("v4", "v6"); PrettyName derives the display form.
  std::string qualified_name;
  // Optional, together: as fn but returning 0 at once when nothing is queued, and a handle that
  // is readable while something is (base::ReadySet). Without them the caller blocks in fn.
  ReceiveFn tryFn;
  intptr_t readyHandle = -1;
};

// Display name of a receive function from its qualified name; `address` names it when nothing is left.
std::string PrettyName(std::string_view qualified_name, const void* address);
inline std::string PrettyName(const ReceiveFunc& f) { return PrettyName(f.qualified_name, &f); }

struct OpenResult {
  std::vector<ReceiveFunc> fns;  // IPv4 first, then IPv6; only families that opened
  uint16_t port = 0;             // port actually bound
  base::Error err;
};

class Bind {
 public:
  virtual ~Bind() = default;
  virtual int BatchSize() = 0;
  // Closes every socket. When it returns, every receive function blocked in or later entering a
  // receive returns an error unwrapping to ErrNetClosed(). The bind may be opened again.
  virtual base::Error Close() = 0;
  virtual OpenResult Open(uint16_t port) = 0;
  virtual base::Result<EndpointPtr> ParseEndpoint(std::string_view text) = 0;
  // Sends each buffer as one datagram, in order; stops at the first error. Thread-safe, also during Close.
  virtual base::Error Send(std::span<const std::span<const uint8_t>> buffers, const Endpoint& ep) = 0;
  virtual base::Error SetMark(uint32_t mark) = 0;
  // From HaltSends until the matching ResumeSends (pairs nest), every Send, one waiting inside
  // the bind included, returns an error unwrapping to ErrNetClosed() without waiting; nothing
  // closes and receives go on. A caller that must wait for senders to leave before it may
  // close the bind calls it first. Binds whose Send waits for nothing but their sockets
  // draining on their own keep these empty.
  virtual void HaltSends() {}
  virtual void ResumeSends() {}
};

// Segmentation offload was switched off on `onLaddr`; the plain retry's result is RetryErr.
class ErrUDPGSODisabled final : public base::ErrorImpl {
 public:
  ErrUDPGSODisabled(std::string onLaddr, base::Error retryErr)
      : onLaddr_(std::move(onLaddr)), RetryErr(std::move(retryErr)) {}
  std::string Message() const override;
  std::shared_ptr<const base::ErrorImpl> Unwrap() const override { return RetryErr.impl(); }

  std::string onLaddr_;
  base::Error RetryErr;
};

}  // namespace conn

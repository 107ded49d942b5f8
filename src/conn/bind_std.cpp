/*
 * Joins an IPv4 and an IPv6 UDP socket into one bind on a shared port. Open makes the sockets
 * through listen_ and wraps each in a receive function holding its own reference, so receiving
 * never takes mu_. Send picks a socket by the destination's family under mu_ and sends after
 * releasing it. Close shuts and drops both sockets, after which Open can run again.
 */
#include "conn/bind_std.h"

#include <algorithm>

#include "base/format.h"

namespace conn {

base::Error ErrAFNoSupport() {
  static const base::Error e =
      base::NewSysError("address family not supported by protocol", base::SysCondition::kAFNoSupport);
  return e;
}

// Fallback that fills only slot 0, so sizes and from need at least one entry whenever bufs isn't
// empty.
base::Result<size_t> UDPSocket::RecvBatch(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                          std::span<base::AddrPort> from) {
  if (bufs.empty()) return {0, {}};
  auto [n, err] = RecvFrom(bufs[0], &from[0]);
  if (err) return {0, err};
  sizes[0] = n;
  return {1, {}};
}

// On an error the earlier datagrams have already gone out, and the caller isn't told how many.
base::Error UDPSocket::SendBatch(std::span<const std::span<const uint8_t>> bufs, const base::AddrPort& to) {
  for (const auto& b : bufs) {
    if (base::Error err = SendTo(b, to)) return err;
  }
  return {};
}

std::vector<uint8_t> StdNetEndpoint::DstToBytes() const {
  std::vector<uint8_t> out;
  const base::Addr& a = ap_.addr();
  auto bytes = a.Bytes();
  out.assign(bytes.begin(), bytes.end());
  if (a.Is6()) out.insert(out.end(), a.Zone().begin(), a.Zone().end());
  out.push_back(static_cast<uint8_t>(ap_.port() & 0xff));
  out.push_back(static_cast<uint8_t>(ap_.port() >> 8));
  return out;
}

namespace {

// Routine names end in the family so that the receive workers are named "v4" and "v6".
// A receive function (fn and tryFn together) is called by one thread at a time, so its scratch
// state needs no lock.
ReceiveFunc makeReceiveFunc(std::shared_ptr<UDPSocket> sock, bool ipv6) {
  struct scratch {
    std::vector<size_t> sizes;
    std::vector<base::AddrPort> from;
    // The endpoint handed out last: datagrams from the same sender share it (it never changes
    // once made), so a steady flow costs no allocation per datagram.
    std::shared_ptr<StdNetEndpoint> last;
  };
  ReceiveFunc f;
  f.qualified_name = ipv6 ? "conn.(*StdNetBind).receiveIPv6" : "conn.(*StdNetBind).receiveIPv4";
  // The scratch sits behind a shared_ptr because fn and tryFn each hold a copy of this lambda;
  // both copies must use the same arrays and last endpoint.
  auto receive = [sock, st = std::make_shared<scratch>()](std::span<const std::span<uint8_t>> packets,
                                                           std::span<int64_t> sizes, std::span<EndpointPtr> eps,
                                                           bool queued) -> base::Result<int64_t> {
    if (packets.empty()) return {0, {}};
    const size_t n = std::min(packets.size(), static_cast<size_t>(kSocketBatchSize));
    // The arrays only grow, so the calls below pass first(n) rather than their full length.
    if (st->sizes.size() < n) {
      st->sizes.resize(n);
      st->from.resize(n);
    }
    auto [got, err] = queued ? sock->RecvQueued(packets.first(n), std::span(st->sizes).first(n),
                                                std::span(st->from).first(n))
                             : sock->RecvBatch(packets.first(n), std::span(st->sizes).first(n),
                                               std::span(st->from).first(n));
    if (err) return {0, err};
    for (size_t i = 0; i < got; ++i) {
      sizes[i] = static_cast<int64_t>(st->sizes[i]);
      // An empty datagram leaves eps[i] as it was; callers must check the size before using the
      // endpoint.
      if (st->sizes[i] == 0) continue;
      // A new sender gets a new object, since slots filled earlier may still point to the old one.
      // Senders A, A, B, A make three endpoints.
      if (!st->last || st->last->AddrPort() != st->from[i]) st->last = std::make_shared<StdNetEndpoint>(st->from[i]);
      eps[i] = st->last;
    }
    return {static_cast<int64_t>(got), {}};
  };
  f.fn = [receive](std::span<const std::span<uint8_t>> packets, std::span<int64_t> sizes,
                   std::span<EndpointPtr> eps) { return receive(packets, sizes, eps, false); };
  if (sock->ReadyHandle() >= 0) {
    f.readyHandle = sock->ReadyHandle();
    f.tryFn = [receive](std::span<const std::span<uint8_t>> packets, std::span<int64_t> sizes,
                        std::span<EndpointPtr> eps) { return receive(packets, sizes, eps, true); };
  }
  return f;
}

}  // namespace

OpenResult StdNetBind::Open(uint16_t port) {
  std::lock_guard lk(mu_);
  if (ipv4_ || ipv6_) return {{}, 0, ErrBindAlreadyOpen()};
  constexpr int kAttempts = 101;  // the first try and 100 retries of a port taken on IPv6
  for (int attempt = 0;; ++attempt) {
    ListenResult v4 = listen_(false, port);
    if (v4.err && base::ConditionOf(v4.err) != base::SysCondition::kAFNoSupport) return {{}, 0, v4.err};
    // IPv6 is asked for the port IPv4 actually got. With port 0, if IPv4 gets 40000 and IPv6 finds
    // it in use, IPv4 is closed and both start over from 0.
    ListenResult v6 = listen_(true, v4.sock ? v4.port : port);
    if (port == 0 && v6.err && base::ConditionOf(v6.err) == base::SysCondition::kAddrInUse && attempt + 1 < kAttempts) {
      if (v4.sock) v4.sock->Close();
      continue;
    }
    // The last attempt's port clash also lands here, because the retry above requires attempt + 1
    // < kAttempts. A missing family is tolerated.
    if (v6.err && base::ConditionOf(v6.err) != base::SysCondition::kAFNoSupport) {
      if (v4.sock) v4.sock->Close();
      return {{}, 0, v6.err};
    }
    // Members are set only past the socket failures above, so a failed Open leaves the bind
    // reopenable.
    OpenResult r;
    if (v4.sock) {
      ipv4_ = v4.sock;
      r.fns.push_back(makeReceiveFunc(v4.sock, false));
      r.port = v4.port;
    }
    if (v6.sock) {
      ipv6_ = v6.sock;
      r.fns.push_back(makeReceiveFunc(v6.sock, true));
      r.port = v6.port;
    }
    if (r.fns.empty()) return {{}, 0, ErrAFNoSupport()};
    return r;
  }
}

// Holding mu_ while the sockets wait for their callers can't deadlock: neither receives nor the
// sending part of Send need it. IPv6 is closed even when IPv4 reports an error, and a repeated
// Close returns no error.
base::Error StdNetBind::Close() {
  std::lock_guard lk(mu_);
  base::Error err4, err6;
  if (ipv4_) {
    err4 = ipv4_->Close();
    ipv4_.reset();
  }
  if (ipv6_) {
    err6 = ipv6_->Close();
    ipv6_.reset();
  }
  blackhole4_ = blackhole6_ = false;
  return err4 ? err4 : err6;
}

base::Result<EndpointPtr> StdNetBind::ParseEndpoint(std::string_view text) {
  auto [ap, err] = base::AddrPort::Parse(text);
  if (err) return {nullptr, err};
  return {std::make_shared<StdNetEndpoint>(std::move(ap)), {}};
}

base::Error StdNetBind::Send(std::span<const std::span<const uint8_t>> buffers, const Endpoint& ep) {
  const auto* std_ep = dynamic_cast<const StdNetEndpoint*>(&ep);
  if (!std_ep) return base::Error::New("endpoint was not made by this bind");
  const auto& dst = std_ep->AddrPort();
  std::shared_ptr<UDPSocket> sock;
  bool blackhole;
  {
    // The copied shared_ptr keeps the socket object alive if Close resets the member before
    // SendBatch runs; that send then gets the closed error.
    std::lock_guard lk(mu_);
    if (dst.addr().Is6()) {
      sock = ipv6_;
      blackhole = blackhole6_;
    } else {
      sock = ipv4_;
      blackhole = blackhole4_;
    }
  }
  if (blackhole) return {};
  if (!sock) return ErrAFNoSupport();
  return sock->SendBatch(buffers, dst);
}

}  // namespace conn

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
ReceiveFunc makeReceiveFunc(std::shared_ptr<UDPSocket> sock, bool ipv6, size_t index) {
  struct scratch {
    std::vector<size_t> sizes;
    std::vector<base::AddrPort> from;
    // The endpoint handed out last: datagrams from the same sender share it (it never changes
    // once made), so a steady flow costs no allocation per datagram.
    std::shared_ptr<StdNetEndpoint> last;
  };
  ReceiveFunc f;
  f.qualified_name = ipv6 ? "conn.(*StdNetBind).receiveIPv6" : "conn.(*StdNetBind).receiveIPv4";
  // Further sockets of a family are "v4-1", "v4-2", ...
  if (index > 0) f.qualified_name = base::Sprintf("%s-%d", ipv6 ? "v6" : "v4", index);
  auto receive = [sock, index, st = std::make_shared<scratch>()](std::span<const std::span<uint8_t>> packets,
                                                           std::span<int64_t> sizes, std::span<EndpointPtr> eps,
                                                           bool queued) -> base::Result<int64_t> {
    if (packets.empty()) return {0, {}};
    const size_t n = std::min(packets.size(), static_cast<size_t>(kSocketBatchSize));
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
      if (st->sizes[i] == 0) continue;
      if (!st->last || st->last->AddrPort() != st->from[i]) {
        st->last = std::make_shared<StdNetEndpoint>(st->from[i], index);
      }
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
  if (!ipv4_.empty() || !ipv6_.empty()) return {{}, 0, ErrBindAlreadyOpen()};
  if (perFamily_ <= 1) return openFirst(port, listen_);
  OpenResult r = openFirst(port, share_);
  // A kernel that will not share the port: one socket per family, as without sharing. A port
  // taken stays taken either way.
  if (r.err && base::ConditionOf(r.err) != base::SysCondition::kAddrInUse) return openFirst(port, listen_);
  if (r.err) return r;
  // The rest of each family's share, IPv4 first as the receive functions are; a refusal ends
  // that family's share where it is.
  std::vector<ReceiveFunc> v6fns;
  if (!ipv6_.empty()) {
    v6fns.push_back(std::move(r.fns.back()));
    r.fns.pop_back();
  }
  for (bool ipv6 : {false, true}) {
    auto& socks = ipv6 ? ipv6_ : ipv4_;
    auto& fns = ipv6 ? v6fns : r.fns;
    while (!socks.empty() && socks.size() < static_cast<size_t>(perFamily_)) {
      ListenResult more = share_(ipv6, r.port);
      if (more.err || !more.sock) break;
      fns.push_back(makeReceiveFunc(more.sock, ipv6, socks.size()));
      socks.push_back(std::move(more.sock));
    }
  }
  for (auto& f : v6fns) r.fns.push_back(std::move(f));
  return r;
}

OpenResult StdNetBind::openFirst(uint16_t port, const ListenFn& listen) {
  constexpr int kAttempts = 101;  // the first try and 100 retries of a port taken on IPv6
  for (int attempt = 0;; ++attempt) {
    ListenResult v4 = listen(false, port);
    if (v4.err && base::ConditionOf(v4.err) != base::SysCondition::kAFNoSupport) return {{}, 0, v4.err};
    ListenResult v6 = listen(true, v4.sock ? v4.port : port);
    if (port == 0 && v6.err && base::ConditionOf(v6.err) == base::SysCondition::kAddrInUse && attempt + 1 < kAttempts) {
      if (v4.sock) v4.sock->Close();
      continue;
    }
    if (v6.err && base::ConditionOf(v6.err) != base::SysCondition::kAFNoSupport) {
      if (v4.sock) v4.sock->Close();
      return {{}, 0, v6.err};
    }
    OpenResult r;
    if (v4.sock) {
      ipv4_.push_back(v4.sock);
      r.fns.push_back(makeReceiveFunc(v4.sock, false, 0));
      r.port = v4.port;
    }
    if (v6.sock) {
      ipv6_.push_back(v6.sock);
      r.fns.push_back(makeReceiveFunc(v6.sock, true, 0));
      r.port = v6.port;
    }
    if (r.fns.empty()) return {{}, 0, ErrAFNoSupport()};
    return r;
  }
}

base::Error StdNetBind::Close() {
  std::lock_guard lk(mu_);
  base::Error err4, err6;
  for (auto& s : ipv4_) {
    base::Error e = s->Close();
    if (!err4) err4 = e;
  }
  for (auto& s : ipv6_) {
    base::Error e = s->Close();
    if (!err6) err6 = e;
  }
  ipv4_.clear();
  ipv6_.clear();
  blackhole4_ = blackhole6_ = false;
  return err4 ? err4 : err6;
}

size_t StdNetBind::Sockets(bool ipv6) {
  std::lock_guard lk(mu_);
  return ipv6 ? ipv6_.size() : ipv4_.size();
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
    std::lock_guard lk(mu_);
    const auto& socks = dst.addr().Is6() ? ipv6_ : ipv4_;
    blackhole = dst.addr().Is6() ? blackhole6_ : blackhole4_;
    // The socket the peer was last heard on answers it; one of a closed and reopened bind, the first.
    if (!socks.empty()) sock = socks[std_ep->Socket() < socks.size() ? std_ep->Socket() : 0];
  }
  if (blackhole) return {};
  if (!sock) return ErrAFNoSupport();
  return sock->SendBatch(buffers, dst);
}

}  // namespace conn

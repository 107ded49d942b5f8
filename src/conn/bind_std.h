// StdNetBind: the Bind on the platform's ordinary UDP sockets, IPv4 and IPv6 sockets on one
// port (one per family, or several sharing the port), up to kSocketBatchSize datagrams per
// receive or send.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/netip.h"
#include "conn/bind_std_socket.h"
#include "conn/conn.h"

namespace conn {

class StdNetEndpoint final : public Endpoint {
 public:
  StdNetEndpoint() = default;
  explicit StdNetEndpoint(base::AddrPort ap, size_t socket = 0) : ap_(std::move(ap)), socket_(socket) {}

  // Writes nothing when there is nothing to forget: one endpoint may serve many datagrams.
  void ClearSrc() override {
    if (!src_.empty()) src_.clear();
  }
  std::string SrcToString() const override { return {}; }
  std::string DstToString() const override { return ap_.String(); }
  // Address bytes (none, 4, or 16 then the zone text), then the port, low byte first.
  std::vector<uint8_t> DstToBytes() const override;
  base::Addr DstIP() const override { return ap_.addr(); }
  base::Addr SrcIP() const override { return {}; }
  bool DstEquals(const Endpoint& other) const override {
    const auto* o = dynamic_cast<const StdNetEndpoint*>(&other);
    return o ? o->ap_ == ap_ : Endpoint::DstEquals(other);
  }
  std::string String() const { return DstToString(); }

  const base::AddrPort& AddrPort() const { return ap_; }
  // Which of its family's sockets the datagram came in on, and so the one that answers it.
  size_t Socket() const { return socket_; }

 private:
  base::AddrPort ap_;
  size_t socket_ = 0;
  std::vector<uint8_t> src_;  // remembered source; nothing fills it here
};

class StdNetBind final : public Bind {
 public:
  // How one family's socket is made; tests substitute their own.
  using ListenFn = std::function<ListenResult(bool ipv6, uint16_t port)>;

  explicit StdNetBind(ListenFn listen = ListenUDP) : listen_(std::move(listen)) {}
  // Up to `perFamily` sockets of each family on the port, each made by `share` (which lets the
  // port be shared, the kernel spreading senders over the sockets by address and port) and each
  // with a receive function of its own. One socket per family, made by `listen`, where `share`
  // fails for the first socket; fewer where it fails for a later one.
  StdNetBind(ListenFn listen, int perFamily, ListenFn share)
      : listen_(std::move(listen)), share_(std::move(share)), perFamily_(share_ ? std::max(perFamily, 1) : 1) {}
  ~StdNetBind() override { Close(); }

  int BatchSize() override { return kSocketBatchSize; }
  // When it returns every socket is closed and every receive function, blocked or later
  // called, returns an error unwrapping to ErrNetClosed(). Returns the first IPv4 close error
  // if there was one, else the first IPv6 one.
  base::Error Close() override;
  // Port 0 picks one port free on both families. Fails with ErrBindAlreadyOpen() when open;
  // a failed Open leaves nothing open.
  OpenResult Open(uint16_t port) override;
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  // Safe from many threads and during Close. IPv6 destinations (IPv4-mapped included) go
  // out on an IPv6 socket; a family that is not open gives ErrAFNoSupport(). An endpoint this
  // bind received goes out on the socket it came in on.
  base::Error Send(std::span<const std::span<const uint8_t>> buffers, const Endpoint& ep) override;
  base::Error SetMark(uint32_t) override { return {}; }

  // The sockets per family now open, for tests.
  size_t Sockets(bool ipv6);

 private:
  OpenResult openFirst(uint16_t port, const ListenFn& listen);

  const ListenFn listen_;
  const ListenFn share_;
  const int perFamily_ = 1;
  std::mutex mu_;
  std::vector<std::shared_ptr<UDPSocket>> ipv4_;
  std::vector<std::shared_ptr<UDPSocket>> ipv6_;
  bool blackhole4_ = false;  // while set, sends to the family are dropped without error
  bool blackhole6_ = false;
};

}  // namespace conn

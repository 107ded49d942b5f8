// IP address, prefix and address-and-port values with their text and byte forms.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// An IPv4 or IPv6 address (IPv6 may carry a zone). A default Addr is invalid.
class Addr {
 public:
  Addr() = default;
  static Addr V4(const std::array<uint8_t, 4>& b);
  static Addr V6(const std::array<uint8_t, 16>& b, std::string zone = {});
  // 4 bytes make an IPv4 address, 16 an IPv6 one; any other length an invalid Addr.
  static Addr FromSlice(std::span<const uint8_t> b);
  // Parses dotted quad, or IPv6 text (with "%zone", and IPv4-mapped/embedded forms).
  static Result<Addr> Parse(std::string_view text);

  bool IsValid() const { return kind_ != Kind::kInvalid; }
  bool Is4() const { return kind_ == Kind::kV4; }
  bool Is6() const { return kind_ == Kind::kV6; }
  bool Is4In6() const;  // ::ffff:a.b.c.d
  Addr Unmap() const;   // IPv4-mapped IPv6 -> IPv4; otherwise unchanged
  int BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  // 4 bytes for IPv4, 16 for IPv6.
  std::span<const uint8_t> Bytes() const { return {bytes_.data(), static_cast<size_t>(BitLen() / 8)}; }
  std::array<uint8_t, 16> As16() const;  // IPv4 as ::ffff:a.b.c.d
  std::array<uint8_t, 4> As4() const;    // IPv4 (or mapped) bytes
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;
  // "a.b.c.d"; IPv6 in shortest form (RFC 5952), "::ffff:a.b.c.d" for mapped, "%zone" appended.
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  enum class Kind : uint8_t { kInvalid, kV4, kV6 };
  Kind kind_ = Kind::kInvalid;
  std::array<uint8_t, 16> bytes_{};
  std::string zone_;
};

class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  // "addr/bits"; bits must fit the family.
  static Result<Prefix> Parse(std::string_view text);
  const Addr& addr() const { return addr_; }
  int bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  Prefix Masked() const;  // host bits cleared
  bool Contains(const Addr& a) const;
  std::string String() const;  // addr.String() + "/" + bits
  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

class AddrPort {
 public:
  AddrPort() = default;
  AddrPort(Addr addr, uint16_t port) : addr_(std::move(addr)), port_(port) {}
  // "a.b.c.d:port" or "[v6(%zone)]:port"; a host name is an error.
  static Result<AddrPort> Parse(std::string_view text);
  const Addr& addr() const { return addr_; }
  uint16_t port() const { return port_; }
  bool IsValid() const { return addr_.IsValid(); }
  std::string String() const;  // "a.b.c.d:port" / "[v6%zone]:port"
  friend bool operator==(const AddrPort&, const AddrPort&) = default;

 private:
  Addr addr_;
  uint16_t port_ = 0;
};

// Keyed hash (SipHash) of an Addr (family, bytes and zone), for unordered
// containers. Addresses come from the network, so an unkeyed hash would let a
// sender pick addresses that all land in one bucket chain. The default key is
// drawn once per process from the secure source; a table that outlives many
// senders (the rate limiter) passes its own.
class AddrHash {
 public:
  using Key = std::array<uint8_t, 16>;
  AddrHash();
  explicit AddrHash(const Key& key) : key_(key) {}
  size_t operator()(const Addr& a) const noexcept { return hash(a, nullptr); }

 private:
  friend class AddrPortHash;
  size_t hash(const Addr& a, const uint16_t* port) const noexcept;
  Key key_;
};
class AddrPortHash {
 public:
  AddrPortHash() = default;
  explicit AddrPortHash(const AddrHash::Key& key) : addr_(key) {}
  size_t operator()(const AddrPort& ap) const noexcept {
    const uint16_t port = ap.port();
    return addr_.hash(ap.addr(), &port);
  }

 private:
  AddrHash addr_;
};

}  // namespace base

template <>
struct std::hash<base::Addr> : base::AddrHash {};
template <>
struct std::hash<base::AddrPort> : base::AddrPortHash {};

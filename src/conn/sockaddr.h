// Socket addresses as bytes. Linux and Windows lay sockaddr_in and sockaddr_in6 out alike (family
// in host order at 0, port in network order at 2; the IPv4 address at 4; the IPv6 flow label at 4,
// address at 8 and scope id in host order at 24) and differ only in the families' numbers, so one
// conversion serves both socket layers; each checks the layout against its own headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/netip.h"

namespace conn {

// The system's AF_INET and AF_INET6.
struct SockaddrFamilies {
  uint16_t inet;
  uint16_t inet6;
};

inline constexpr size_t kSockaddrIn4Size = 16;
inline constexpr size_t kSockaddrIn6Size = 28;

// Whether the system's structures have the layout this conversion reads and writes.
template <class In4, class In6, class Storage>
constexpr bool SockaddrLayoutIsShared() {
  return sizeof(In4) == kSockaddrIn4Size && offsetof(In4, sin_family) == 0 && offsetof(In4, sin_port) == 2 &&
         offsetof(In4, sin_addr) == 4 && sizeof(In6) == kSockaddrIn6Size && offsetof(In6, sin6_family) == 0 &&
         offsetof(In6, sin6_port) == 2 && offsetof(In6, sin6_flowinfo) == 4 && offsetof(In6, sin6_addr) == 8 &&
         offsetof(In6, sin6_scope_id) == 24 && offsetof(Storage, ss_family) == 0 && sizeof(Storage::ss_family) == 2 &&
         sizeof(Storage) >= kSockaddrIn6Size;
}

// The address and port in `sa` (an IPv6 scope id becomes a numeric zone: the index is what the
// system gives and takes back); empty for another family or too few bytes.
base::AddrPort AddrPortFromSockaddr(std::span<const uint8_t> sa, SockaddrFamilies fam);

// Writes `to` into `out` as the family's structure, every byte of it (IPv6 with `scope`, an
// IPv4 address there as ::ffff:a.b.c.d), and returns its length; 0 when `out` is too small.
size_t SockaddrFromAddrPort(const base::AddrPort& to, bool ipv6, uint32_t scope, SockaddrFamilies fam,
                            std::span<uint8_t> out);

}  // namespace conn

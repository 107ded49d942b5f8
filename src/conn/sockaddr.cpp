#include "conn/sockaddr.h"

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "base/wire.h"

namespace conn {

namespace {

uint16_t familyOf(std::span<const uint8_t> sa) {
  uint16_t f = 0;
  std::memcpy(&f, sa.data(), sizeof f);
  return f;
}

}  // namespace

base::AddrPort AddrPortFromSockaddr(std::span<const uint8_t> sa, SockaddrFamilies fam) {
  if (sa.size() < kSockaddrIn4Size) return {};
  const uint16_t family = familyOf(sa);
  const uint16_t port = base::LoadBE16(sa.subspan<2, 2>());
  if (family == fam.inet) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), sa.data() + 4, b.size());
    return {base::Addr::V4(b), port};
  }
  if (family == fam.inet6 && sa.size() >= kSockaddrIn6Size) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), sa.data() + 8, b.size());
    uint32_t scope = 0;
    std::memcpy(&scope, sa.data() + 24, sizeof scope);
    std::string zone = scope ? std::to_string(scope) : std::string();
    return {base::Addr::V6(b, std::move(zone)), port};
  }
  return {};
}

size_t SockaddrFromAddrPort(const base::AddrPort& to, bool ipv6, uint32_t scope, SockaddrFamilies fam,
                            std::span<uint8_t> out) {
  const size_t len = ipv6 ? kSockaddrIn6Size : kSockaddrIn4Size;
  if (out.size() < len) return 0;
  std::memset(out.data(), 0, len);
  const uint16_t family = ipv6 ? fam.inet6 : fam.inet;
  std::memcpy(out.data(), &family, sizeof family);
  base::StoreBE16(out.subspan<2, 2>(), to.port());
  if (ipv6) {
    const auto b = to.addr().As16();
    std::memcpy(out.data() + 8, b.data(), b.size());
    std::memcpy(out.data() + 24, &scope, sizeof scope);
  } else {
    const auto b = to.addr().As4();
    std::memcpy(out.data() + 4, b.data(), b.size());
  }
  return len;
}

}  // namespace conn

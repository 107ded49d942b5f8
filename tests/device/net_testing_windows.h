// What the Windows device tests over real binds share: a free port and a plain IPv4 packet.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace devtest {

// A UDP port that was free a moment ago on both families.
inline uint16_t FreePort() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  SOCKET s = socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  int len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  closesocket(s);
  return ntohs(a.sin6_port);
}

// `size` bytes from `src` to `dst`: an IPv4 header with its length and a TTL of 64, and every other
// byte `fill`.
inline std::vector<uint8_t> IPv4Packet(const uint8_t src[4], const uint8_t dst[4], size_t size, uint8_t fill) {
  std::array<uint8_t, 20> h;
  h.fill(fill);
  h[0] = 0x45;
  h[1] = 0;
  h[2] = static_cast<uint8_t>(size >> 8);
  h[3] = static_cast<uint8_t>(size);
  h[6] = h[7] = 0;
  h[8] = 64;
  h[9] = 0;
  std::memcpy(h.data() + 12, src, 4);
  std::memcpy(h.data() + 16, dst, 4);
  std::vector<uint8_t> p(size, fill);
  std::copy_n(h.begin(), std::min(size, h.size()), p.begin());
  return p;
}

}  // namespace devtest

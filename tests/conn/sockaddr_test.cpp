// The byte-level socket address conversion against the system's own structures, filled field by
// field through the system's headers: what the conversion writes must be those bytes exactly,
// and what it reads from them the same address.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "conn/sockaddr.h"

namespace {

constexpr conn::SockaddrFamilies kFamilies{AF_INET, AF_INET6};
static_assert(conn::SockaddrLayoutIsShared<sockaddr_in, sockaddr_in6, sockaddr_storage>());

struct Case {
  const char* name;
  const char* addr;  // as AddrPort::Parse takes it
  bool ipv6;         // the socket's family
  const char* want;  // the address the system structure holds, as inet_pton takes it
  uint32_t scope;
};

const Case kCases[] = {
    {"IPv4", "198.18.7.9:51820", false, "198.18.7.9", 0},
    {"IPv6", "[2001:db8::17]:443", true, "2001:db8::17", 0},
    {"IPv6WithScope", "[fe80::1%7]:9", true, "fe80::1", 7},
    {"IPv4OnAnIPv6Socket", "198.18.0.1:1", true, "::ffff:198.18.0.1", 0},
    {"HighPort", "198.19.255.255:65535", false, "198.19.255.255", 0},
};

TEST(Sockaddr, MatchesTheSystemsStructuresBothWays) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto [ap, perr] = base::AddrPort::Parse(c.addr);
    ASSERT_FALSE(perr) << perr.Message();
    sockaddr_storage sys{};
    size_t sysLen = 0;
    if (c.ipv6) {
      auto& s6 = reinterpret_cast<sockaddr_in6&>(sys);
      s6.sin6_family = AF_INET6;
      s6.sin6_port = htons(ap.port());
      ASSERT_EQ(inet_pton(AF_INET6, c.want, &s6.sin6_addr), 1);
      s6.sin6_scope_id = c.scope;
      sysLen = sizeof s6;
    } else {
      auto& s4 = reinterpret_cast<sockaddr_in&>(sys);
      s4.sin_family = AF_INET;
      s4.sin_port = htons(ap.port());
      ASSERT_EQ(inet_pton(AF_INET, c.want, &s4.sin_addr), 1);
      sysLen = sizeof s4;
    }
    std::vector<uint8_t> out(sizeof(sockaddr_storage), 0xee);
    ASSERT_EQ(conn::SockaddrFromAddrPort(ap, c.ipv6, c.scope, kFamilies, out), sysLen);
    EXPECT_EQ(std::memcmp(out.data(), &sys, sysLen), 0);
    EXPECT_EQ(out[sysLen], 0xee) << "wrote past the structure";

    const base::AddrPort back =
        conn::AddrPortFromSockaddr({reinterpret_cast<const uint8_t*>(&sys), sizeof sys}, kFamilies);
    EXPECT_EQ(back.port(), ap.port());
    if (c.ipv6 && ap.addr().Is4()) {
      EXPECT_TRUE(back.addr().Is4In6());  // the socket reports the mapped form
      EXPECT_EQ(back.addr().As4(), ap.addr().As4());
    } else {
      EXPECT_EQ(back, ap);  // the scope comes back as the numeric zone it was
    }
  }
}

TEST(Sockaddr, RefusesWhatItCannotHold) {
  auto [ap, perr] = base::AddrPort::Parse("[2001:db8::1]:7");
  ASSERT_FALSE(perr);
  std::vector<uint8_t> small(conn::kSockaddrIn6Size - 1, 0xee);
  EXPECT_EQ(conn::SockaddrFromAddrPort(ap, true, 0, kFamilies, small), 0u);
  EXPECT_EQ(small, std::vector<uint8_t>(small.size(), 0xee)) << "wrote into a buffer too small";

  sockaddr_storage other{};
  other.ss_family = AF_UNIX;
  EXPECT_FALSE(
      conn::AddrPortFromSockaddr({reinterpret_cast<const uint8_t*>(&other), sizeof other}, kFamilies).IsValid());
  // An IPv6 family on fewer bytes than its structure is not read past them.
  sockaddr_storage v6{};
  v6.ss_family = AF_INET6;
  EXPECT_FALSE(
      conn::AddrPortFromSockaddr({reinterpret_cast<const uint8_t*>(&v6), conn::kSockaddrIn6Size - 1}, kFamilies)
          .IsValid());
}

}  // namespace

/*
 * Checks how a qualified function name is cut down to a short display name, with an address as the
 * last resort, and pins the texts of the shared connection errors.
 */
#include <gtest/gtest.h>

#include "conn/conn.h"

namespace {

TEST(PrettyName, Derivation) {
  int dummy = 0;
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"example.org/tunnel/conn.(*StdNetBind).receiveIPv4-fm", "v4"},
      {"example.org/tunnel/conn.(*StdNetBind).makeReceiveIPv6.func12", "v6"},
      {"example.org/tunnel/conn.handler", "handler"},
      {"v4", "v4"},
      {"v6", "v6"},
      {"pkg.Type.method.func1.func2", "method"},
  };
  for (const auto& c : cases) EXPECT_EQ(conn::PrettyName(c.name, &dummy), c.want) << c.name;
  // Nothing left: the address names it.
  std::string byAddress = conn::PrettyName("a/b.", &dummy);
  // Finding "0x" at position 0 is a prefix test; the size check after it demands at least one
  // digit.
  EXPECT_EQ(byAddress.rfind("0x", 0), 0u);
  EXPECT_GT(byAddress.size(), 2u);
}

TEST(SharedErrors, Messages) {
  EXPECT_EQ(conn::ErrBindAlreadyOpen().Message(), "bind is already open");
  EXPECT_EQ(conn::ErrNetClosed().Message(), "use of closed network connection");
  EXPECT_FALSE(conn::ErrNetClosed().Temporary());
  // The error wraps another one, yet its text names the address alone and leaves the inner message
  // out.
  conn::ErrUDPGSODisabled gso("192.0.2.1:51820", conn::ErrNetClosed());
  EXPECT_EQ(gso.Message(),
            "disabled UDP GSO on 192.0.2.1:51820, NIC(s) may not support checksum offload or peer MTU with protocol "
            "headers is greater than path MTU");
}

}  // namespace

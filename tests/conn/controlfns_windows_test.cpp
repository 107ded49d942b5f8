/*
 * Applies the single socket control function to a plain UDP socket on Windows and reads both
 * buffer sizes back, which must equal the request itself.
 */
#if defined(_WIN32)
#include <winsock2.h>

#include <gtest/gtest.h>

#include "conn/bind_std.h"
#include "conn/controlfns.h"

namespace {

TEST(ControlFns, EnlargeSocketBuffers) {
  // Opening a bind starts Winsock for the process.
  conn::StdNetBind b;
  ASSERT_FALSE(b.Open(0).err);
  // The exact count makes entry 0, called below, stand for the whole list.
  ASSERT_EQ(conn::ControlFns().size(), 1u);
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  ASSERT_NE(s, INVALID_SOCKET) << WSAGetLastError();
  EXPECT_FALSE(conn::ControlFns()[0]("udp4", ":0", static_cast<conn::RawSocket>(s)));
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int v = 0;
    int len = sizeof v;
    ASSERT_EQ(getsockopt(s, SOL_SOCKET, opt, reinterpret_cast<char*>(&v), &len), 0) << WSAGetLastError();
    EXPECT_EQ(v, conn::kSocketBufferSize) << opt;
  }
  closesocket(s);
}

}  // namespace
#endif

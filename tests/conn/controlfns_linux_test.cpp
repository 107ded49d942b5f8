/*
 * Applies the socket control functions to a real UDP socket and reads both buffer sizes back from
 * the kernel; without root the test is skipped.
 */
#include "conn/controlfns.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

TEST(ControlFns, EnlargeSocketBuffers) {
  if (geteuid() != 0) GTEST_SKIP() << "buffers beyond rmem_max/wmem_max need root";
  ASSERT_FALSE(conn::ControlFns().empty());
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  // All of them run on one descriptor, so the sizes read below are their combined effect.
  for (const auto& fn : conn::ControlFns()) EXPECT_FALSE(fn("udp4", ":0", fd));
  for (int opt : {SO_RCVBUF, SO_SNDBUF}) {
    int v = 0;
    socklen_t len = sizeof v;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, opt, &v, &len), 0);
    // The kernel reports twice the request (its bookkeeping share).
    EXPECT_EQ(v, 2 * conn::kSocketBufferSize) << opt;
  }
  close(fd);
}

}  // namespace

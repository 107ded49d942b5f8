// A seam of the Linux socket layer: the multi-datagram send, for tests that play a kernel or a
// route that refuses part of what the bind asks (segmentation, for one).
#pragma once

#if defined(__linux__)
#include <sys/socket.h>

#include "conn/bind_std_socket.h"

namespace conn {

using SendmmsgFunc = int (*)(int fd, mmsghdr* msgs, unsigned int n, int flags);

// Every socket of the bind sends through `f` from now on; null puts the system call back.
void SetSendmmsgForTesting(SendmmsgFunc f);

// As ListenUDP, but the port may be shared (SO_REUSEPORT) with further sockets made so: the
// kernel then hands each sender (by address and port) to one of them. Fails where the kernel
// does not share ports.
ListenResult ListenUDPShared(bool ipv6, uint16_t port);

// How many sockets per family a server opens: half the processors, one to eight. (Eight peers on
// fifteen processors measured best with seven, of one, two, four and seven.)
int DefaultSocketsPerFamily();

}  // namespace conn
#endif

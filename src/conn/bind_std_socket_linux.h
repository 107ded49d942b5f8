// A seam of the Linux socket layer: the multi-datagram send, for tests that play a kernel or a
// route that refuses part of what the bind asks (segmentation, for one).
#pragma once

#if defined(__linux__)
#include <sys/socket.h>

namespace conn {

using SendmmsgFunc = int (*)(int fd, mmsghdr* msgs, unsigned int n, int flags);

// Every socket of the bind sends through `f` from now on; null puts the system call back.
void SetSendmmsgForTesting(SendmmsgFunc f);

}  // namespace conn
#endif

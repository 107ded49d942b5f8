#if defined(__linux__)
#include <sys/socket.h>

#include "conn/controlfns.h"

namespace conn {

namespace {

// Larger buffers absorb bursts (a handshake batch with its junk train, bulk traffic)
// without drops. The FORCE variants pass the rmem_max/wmem_max limits and need
// CAP_NET_ADMIN; without it they fail and the plain request, capped by the limits, stays.
base::Error setSocketBuffers(std::string_view, std::string_view, RawSocket s) {
  const int fd = static_cast<int>(s);
  const int size = kSocketBufferSize;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  return {};
}

}  // namespace

const std::vector<ControlFn>& ControlFns() {
  static const std::vector<ControlFn> fns = {setSocketBuffers};
  return fns;
}

}  // namespace conn
#else
#error "controlfns_linux.cpp is built only on Linux"
#endif

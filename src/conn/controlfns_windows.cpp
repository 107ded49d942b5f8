#if defined(_WIN32)
#include <winsock2.h>

#include "conn/controlfns.h"

namespace conn {

namespace {

// Larger buffers absorb bursts (a handshake batch with its junk train, bulk traffic)
// without drops. Both results are ignored: a smaller buffer is no reason not to listen.
base::Error setSocketBuffers(std::string_view, std::string_view, RawSocket s) {
  const SOCKET sock = static_cast<SOCKET>(s);
  const int size = kSocketBufferSize;
  (void)setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  (void)setsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  return {};
}

}  // namespace

const std::vector<ControlFn>& ControlFns() {
  static const std::vector<ControlFn> fns = {setSocketBuffers};
  return fns;
}

}  // namespace conn
#else
#error "controlfns_windows.cpp is built only on Windows"
#endif

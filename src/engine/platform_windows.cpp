#if defined(_WIN32)
#include "engine/platform_windows.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
// clang-format on

#include <string>

#include "conn/bind_windows.h"
#include "ipc/uapi.h"
#include "ipc/uapi_windows.h"
#include "tun/tun_windows.h"

namespace engine {

Platform WindowsPlatform() {
  Platform p;
  p.createTun = [](const std::string& name,
                   const device::Logger& logger) -> base::Result<std::shared_ptr<tun::Device>> {
    // No requested adapter identifier (the library picks one); MTU 0: the TUN device's default.
    auto [dev, err] = tun::CreateTUNWithRequestedGUID(
        name, nullptr, 0, [logger](std::string_view message) { logger.Verbosef("%s", std::string(message)); });
    if (err) return {nullptr, err};
    return {std::shared_ptr<tun::Device>(std::move(dev)), {}};
  };
  // The one place where the UDP bind is chosen: the ring bind where Registered I/O works,
  // else the standard bind (NewWinRingBind probes once and says which on the standard log).
  p.createBind = [] { return conn::NewWinRingBind(); };
  p.secureControlChannel = [] { return ipc::SetControlPipeSecurity(ipc::kControlPipeSDDL); };
  p.listen = [](const std::string& name) { return ipc::UAPIListen(name); };
  p.serveConn = [](device::Device& dev, std::unique_ptr<device::IpcConn> c) { dev.IpcHandle(*c); };
  p.openParent = OpenParent;
  p.subscribeSignals = SubscribeConsoleSignals;
  p.writeStderr = [](std::string_view text) { WriteStdHandle(STD_ERROR_HANDLE, text); };
  p.logWriter = [](std::string_view line) { WriteStdHandle(STD_OUTPUT_HANDLE, line); };
  return p;
}

}  // namespace engine
#else
#error "platform_windows.cpp is built only on Windows"
#endif

// The entry point's portable half: the argument scan, the start-up order, the
// four-way wait and the orderly shutdown. Every platform mechanism (adapter,
// bind, control listener, its security, signals, parent process, standard
// error) comes in through Platform, so the orchestration runs the same on
// every system and under test.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "conn/conn.h"
#include "device/device.h"
#include "device/logger.h"
#include "device/uapi.h"
#include "engine/control_pool.h"
#include "engine/ready.h"
#include "ipc/uapi.h"
#include "tun/tun.h"

namespace engine {

inline constexpr const char* kWrapperVersion = "1.0.0";
inline constexpr const char* kCoreVersion = "3.1.20260814";
inline constexpr const char* kUsageLine =
    "использование: oskavel-engine <имя-адаптера> [--log info|error|silent] [--parent <pid>]\n";

// What the command line asks for: an engine, or only the usage or version text.
enum class Action { kRun, kHelp, kVersion };

struct Args {
  Action action = Action::kRun;
  std::string name;              // the adapter name as given
  int logLevel = device::LogLevelError;
  int64_t parent = 0;            // 0 or negative: no watchdog
};

// The level a --log word selects, compared in lower case: "off"/"silent" 0, "info"/"verbose" 2, else 1.
int LogLevelFromWord(std::string_view word);
// A signed decimal with optional sign; 0 when it does not parse, the nearest limit beyond 64 bits.
int64_t ParentFromText(std::string_view text);
// Scans argv (program name first). None when the adapter name is missing. "--help", "-h" and
// "--version" ask for a text only when alone: no parent names an adapter so, and with more
// arguments they are the adapter's name as any other word.
std::optional<Args> ParseArgs(std::span<const std::string> argv);

// Watches the parent process: Wait blocks until the process has ended (or the wait failed)
// and releases whatever it holds.
class ParentWatch {
 public:
  virtual ~ParentWatch() = default;
  virtual void Wait() = 0;
};

// The platform mechanisms. Every member must be set, except the control pool's.
struct Platform {
  // The adapter named `name`, MTU 0 (the TUN device's default). The adapter's own verbose
  // lines go to `logger`.
  std::function<base::Result<std::shared_ptr<tun::Device>>(const std::string& name, const device::Logger& logger)>
      createTun;
  std::function<std::shared_ptr<conn::Bind>()> createBind;
  // Restricts who may open the control channel, before it listens; an error keeps the
  // channel's default.
  std::function<base::Error()> secureControlChannel;
  // Opens the control channel's listener for adapter `name` (ipc::UAPIListen on both platforms).
  std::function<base::Result<std::unique_ptr<ipc::Listener>>(const std::string& name)> listen;
  // Serves one control connection; runs on a thread of its own; the connection is the callee's.
  std::function<void(device::Device&, std::unique_ptr<device::IpcConn>)> serveConn;
  // Opens the parent process (its low 32 bits) for waiting.
  std::function<base::Result<std::unique_ptr<ParentWatch>>(uint32_t pid)> openParent;
  // Arranges for `deliver` to be called with 2, 9 or 15 whenever such a signal arrives.
  // `deliver` never blocks and may be called from any thread, also after Run returned.
  std::function<void(std::function<void(int)> deliver)> subscribeSignals;
  // Writes one text to standard error.
  std::function<void(std::string_view)> writeStderr;
  // Writes one text to standard output (empty: base::WriteStdout).
  std::function<void(std::string_view)> writeStdout;
  // How many control connections are served at once and how many may wait.
  ControlPool::Limits controlLimits;
  // Starts a configuration worker (empty: a detached std::thread).
  ControlPool::Spawn spawnThread;
  // Where the tunnel's log lines go (empty: standard output).
  device::LineWriter logWriter;
  device::DeviceOptions deviceOptions;
};

// "oskavel-engine <version>\n", what --version prints.
std::string VersionLine();

// Runs the engine and returns the process exit status: 1 for a start-up failure, 0 after an
// orderly shutdown or a usage or version text asked for.
int Run(std::span<const std::string> argv, Platform& platform);

}  // namespace engine

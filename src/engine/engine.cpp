#include "engine/engine.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/queue.h"
#include "base/stdout.h"
#include "base/strconv.h"
#include "base/sync.h"
#include "base/version.h"
#include "engine/control_pool.h"

namespace engine {

int LogLevelFromWord(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "off" || lower == "silent") return device::LogLevelSilent;
  if (lower == "info" || lower == "verbose") return device::LogLevelVerbose;
  return device::LogLevelError;
}

int64_t ParentFromText(std::string_view text) {
  auto [value, err] = base::ParseInt64(text);
  if (err && !err.Is(base::ErrRange())) return 0;
  return value;  // on a range error: the limit on the input's side
}

std::optional<Args> ParseArgs(std::span<const std::string> argv) {
  if (argv.size() < 2) return std::nullopt;
  Args args;
  if (argv.size() == 2) {
    if (argv[1] == "--help" || argv[1] == "-h") {
      args.action = Action::kHelp;
      return args;
    }
    if (argv[1] == "--version") {
      args.action = Action::kVersion;
      return args;
    }
  }
  args.name = argv[1];
  // An option's value is looked at again as a possible option: "--log --parent 42" reads
  // "--parent" as the level word and then 42 as the parent.
  for (size_t i = 2; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--log") {
      args.logLevel = LogLevelFromWord(argv[i + 1]);
    } else if (argv[i] == "--parent") {
      args.parent = ParentFromText(argv[i + 1]);
    }
  }
  return args;
}

namespace {

// The four shutdown events and what wakes the main thread when one of them happens.
struct ShutdownEvents {
  std::mutex mu;
  std::condition_variable cv;
  base::BoundedQueue<int> signals{1};
  base::BoundedQueue<base::Error> acceptErrors{1};
  base::ClosedEvent parent;

  void Notify() {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
};

enum class Taken { kSignal, kAcceptError, kParent, kDeviceClosed };

Taken WaitFirst(ShutdownEvents& ev, device::Device& dev) {
  std::unique_lock lk(ev.mu);
  std::optional<Taken> taken;
  while (!ev.cv.wait_for(lk, std::chrono::seconds(1), [&] {
    if (ev.signals.TryPop()) {
      taken = Taken::kSignal;
    } else if (ev.acceptErrors.TryPop()) {
      taken = Taken::kAcceptError;  // the error itself is dropped
    } else if (ev.parent.IsClosed()) {
      taken = Taken::kParent;
    } else if (dev.Wait().IsClosed()) {
      taken = Taken::kDeviceClosed;
    }
    return taken.has_value();
  })) {
  }
  return *taken;
}

// Starts the parent watchdog, or says why there is none; a parent that cannot be followed
// counts as ended.
void watchParent(int64_t parent, Platform& platform, const std::shared_ptr<ShutdownEvents>& events) {
  const auto& say = platform.writeStderr;
  if (parent <= 0) {
    say("номер родителя не передан — сторож выключен\n");
  } else {
    auto [watch, openErr] = platform.openParent(static_cast<uint32_t>(static_cast<uint64_t>(parent)));
    if (openErr) {
      say(base::Sprintf("не открыл родительский процесс %d: %v\n", parent, openErr));
      events->parent.Close();
      events->Notify();
    } else {
      std::shared_ptr<ParentWatch> w(std::move(watch));
      // The parent may outlive the engine's shutdown; the watchdog is left to the process exit.
      // Without a thread to watch it the parent cannot be followed: as if it could not be opened.
      if (base::Error spawnErr = SpawnDetached([w, events] {
            w->Wait();
            events->parent.Close();
            events->Notify();
          })) {
        say(base::Sprintf("не открыл родительский процесс %d: %v\n", parent, spawnErr));
        events->parent.Close();
        events->Notify();
      }
    }
  }
}

// Interrupt, kill and terminate requests become shutdown events.
void subscribeShutdownSignals(Platform& platform, const std::shared_ptr<ShutdownEvents>& events) {
  platform.subscribeSignals([weak = std::weak_ptr<ShutdownEvents>(events)](int sig) {
    if (sig != 2 && sig != 9 && sig != 15) return;
    if (auto ev = weak.lock()) {
      (void)ev->signals.TryPush(std::move(sig));
      ev->Notify();
    }
  });
}

}  // namespace

std::string VersionLine() { return base::Sprintf("oskavel-engine %s\n", base::kVersionText); }

int Run(std::span<const std::string> argv, Platform& platform) {
  const auto& say = platform.writeStderr;
  std::optional<Args> args = ParseArgs(argv);
  if (!args) {
    say(kUsageLine);
    return 1;
  }
  if (args->action != Action::kRun) {
    const std::string text = args->action == Action::kHelp ? std::string(kUsageLine) : VersionLine();
    if (platform.writeStdout) {
      platform.writeStdout(text);
    } else {
      base::WriteStdout(text);
    }
    return 0;
  }

  device::Logger logger = device::NewLogger(args->logLevel, base::Sprintf("(%s) ", args->name), platform.logWriter);

  auto [tunDevice, tunErr] = platform.createTun(args->name, logger);
  if (tunErr) {
    say(base::Sprintf("не удалось создать адаптер %s: %v\n", args->name, tunErr));
    return 1;
  }
  // The control channel and the ready line use the adapter's own name; the log keeps the given one.
  std::string name = args->name;
  if (auto [actual, nameErr] = tunDevice->Name(); !nameErr) name = actual;

  std::shared_ptr<conn::Bind> bind = platform.createBind();
  std::shared_ptr<device::Device> dev = device::NewDevice(tunDevice, bind, logger, platform.deviceOptions);

  if (base::Error err = dev->Up()) {
    say(base::Sprintf("не удалось поднять устройство: %v\n", err));
    (void)tunDevice->Close();
    return 1;
  }

  if (base::Error err = platform.secureControlChannel()) {
    logger.Errorf("не разобрал описание безопасности канала: %v", err);
  }

  auto [listenerPtr, listenErr] = platform.listen(name);
  if (listenErr) {
    say(base::Sprintf("не удалось открыть канал управления: %v\n", listenErr));
    dev->Close();
    return 1;
  }
  std::shared_ptr<ipc::Listener> listener(std::move(listenerPtr));

  // Shared with workers and the signal delivery, which may outlive this call.
  auto events = std::make_shared<ShutdownEvents>();

  // Configuration workers are not stopped one by one: process exit ends them.
  std::shared_ptr<ControlPool> pool = ControlPool::New(
      [dev, serveConn = platform.serveConn](std::unique_ptr<device::IpcConn> c) { serveConn(*dev, std::move(c)); },
      logger, platform.controlLimits, platform.spawnThread);
  std::thread acceptWorker;
  try {
    acceptWorker = std::thread([listener, events, pool] {
      for (;;) {
        auto [conn, err] = listener->Accept();
        if (err) {
          (void)events->acceptErrors.TryPush(std::move(err));
          events->Notify();
          return;
        }
        pool->Submit(std::move(conn));
      }
    });
  } catch (const std::system_error& e) {
    say(base::Sprintf("не удалось открыть канал управления: %s\n", e.code().message()));
    pool->Close();
    (void)listener->Close();
    dev->Close();
    return 1;
  }

  say(base::Sprintf("%s: адаптер %s, обёртка %s, ядро %s\n", kReadyText, name, kWrapperVersion, kCoreVersion));

  watchParent(args->parent, platform, events);
  subscribeShutdownSignals(platform, events);

  // Without this thread the main thread still sees the device close, a second later.
  std::thread closedWatch;
  try {
    closedWatch = std::thread([dev, events] {
      dev->Wait().Wait();
      events->Notify();
    });
  } catch (const std::system_error&) {
  }

  if (WaitFirst(*events, *dev) == Taken::kParent) say("родительский процесс закрылся — снимаю туннель\n");

  (void)listener->Close();
  // Workers still serving a client let go of the device when that connection ends.
  pool->Close();
  dev->Close();
  if (closedWatch.joinable()) closedWatch.join();
  acceptWorker.join();
  return 0;
}

}  // namespace engine

// The Linux mechanisms behind the entry point: the TUN device, the standard UDP bind,
// the Unix control socket, SIGINT/SIGTERM and the parent watchdog.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "base/error.h"
#include "engine/engine.h"

namespace engine {

// BlockShutdownSignals must run first in main, before any thread exists, so that every
// thread inherits the mask and only the signal thread of the platform's subscribeSignals
// takes SIGINT, SIGTERM and SIGHUP (the terminal closing, delivered as terminate; left ignored
// when the engine was started with it ignored, as nohup does). Their dispositions are reset to
// the default first: a shell starts background jobs with SIGINT ignored. SIGPIPE is ignored so
// that a closed standard output cannot kill the engine.
// SIGKILL cannot be caught: it ends the engine without a shutdown; the kernel still removes
// the adapter with the last descriptor, and the next engine of that name replaces the
// socket file it leaves behind.
void BlockShutdownSignals();

// KeepOutOfCoreDumps makes the process non-dumpable (no core file, no ptrace or /proc
// memory access by other processes of the same user) and sets its core size limit to 0,
// so a crash never writes the keys to disk. Called first thing in main. Errors: the
// system refused either setting.
base::Error KeepOutOfCoreDumps();

// The platform for the real engine. Its subscribeSignals needs BlockShutdownSignals.
Platform LinuxPlatform();

// Watches process `pid` through a pidfd, which wakes the moment the process ends (also
// while it is left a zombie). Where pidfd_open is not available (kernels before 5.3, or a
// sandbox refusing it) it falls back to OpenParentPolling with a 100 ms period.
// Errors: the process does not exist or the pid is not a valid one.
base::Result<std::unique_ptr<ParentWatch>> OpenParent(uint32_t pid);

// The fallback: looks at the process every `period`. The process is known by its pid and
// its start time, so a recycled pid counts as the end of the watched process.
base::Result<std::unique_ptr<ParentWatch>> OpenParentPolling(uint32_t pid, std::chrono::milliseconds period);

}  // namespace engine

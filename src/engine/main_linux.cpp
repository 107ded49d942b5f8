// oskavel-engine on Linux: the entry point with the Linux mechanisms plugged in.
#if defined(__linux__)
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/format.h"
#include "engine/engine.h"
#include "engine/platform_linux.h"

int main(int argc, char** argv) {
  // Before any key exists: a crash must not write one to disk.
  if (base::Error err = engine::KeepOutOfCoreDumps()) {
    std::fputs(base::Sprintf("не удалось запретить дамп памяти: %v\n", err).c_str(), stderr);
    return 1;
  }
  engine::BlockShutdownSignals();
  std::vector<std::string> args(argv, argv + argc);
  engine::Platform platform = engine::LinuxPlatform();
  const int status = engine::Run(args, platform);
  // Detached workers (configuration connections, the watchdog, the signal thread) may still
  // run: leave without static destructors pulling things from under them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}
#else
#error "main_linux.cpp is built only on Linux"
#endif

// oskavel-engine on Linux: the entry point with the Linux mechanisms plugged in.
#if defined(__linux__)
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/platform_linux.h"

int main(int argc, char** argv) {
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

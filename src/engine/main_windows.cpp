// oskavel-engine on Windows: the entry point with the Windows mechanisms plugged in.
#if defined(_WIN32)
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/platform_windows.h"

namespace {

std::string utf8Of(const wchar_t* w) {
  int len = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (len <= 1) return {};
  std::string out(static_cast<size_t>(len - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), len, nullptr, nullptr);
  return out;
}

}  // namespace

// The C runtime calls it (the program is linked with -municode); nothing else declares it.
int wmain(int argc, wchar_t** argv);

int wmain(int argc, wchar_t** argv) {
  engine::PrepareConsole();
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.push_back(utf8Of(argv[i]));
  engine::Platform platform = engine::WindowsPlatform();
  const int status = engine::Run(args, platform);
  // Detached workers (configuration connections, the watchdog, a console handler holding
  // the process for a close event) may still run: end the process without running static
  // destructors or library detach code under them.
  std::fflush(stdout);
  std::fflush(stderr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));
}
#else
#error "main_windows.cpp is built only on Windows"
#endif

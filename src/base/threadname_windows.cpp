#if defined(_WIN32)
#include <windows.h>

#include <string>

#include "base/threadname.h"

namespace base {

// Looked up at run time: older systems (and the toolchain's headers) lack it.
void detail::SetNativeThreadName(const char* name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (!set) return;
  std::wstring wide;
  for (const char* p = name; *p; ++p) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
  (void)set(GetCurrentThread(), wide.c_str());
}

}  // namespace base
#endif

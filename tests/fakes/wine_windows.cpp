#if defined(_WIN32)
#include <windows.h>

#include "fakes/wine.h"

namespace fakes {

// Wine's ntdll exports its version; Windows' does not.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace fakes
#endif

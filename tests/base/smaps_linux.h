// The kernel's own account of how a mapping is treated, read from /proc/self/smaps.
#pragma once
#if defined(__linux__)

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace testsmaps {

// The VmFlags line of the mapping of /proc/self/smaps that holds `p`; empty when none does.
inline std::string vmFlagsOf(const void* p) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  return {};
}

// True when the mapping holding `p` is left out of core dumps.
inline bool excludedFromDumps(const void* p) { return vmFlagsOf(p).find(" dd") != std::string::npos; }

}  // namespace testsmaps

#endif

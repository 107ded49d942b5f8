#if defined(__linux__)
#include "base/secretpages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// The VmFlags of the mapping of /proc/self/smaps that holds `p`; empty when none does.
std::string vmFlagsOf(const void* p) {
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

TEST(SecretPages, ZeroedAndLeftOutOfCoreDumps) {
  for (size_t size : {size_t{1}, size_t{32}, size_t{4096}, size_t{4097}}) {
    SCOPED_TRACE(size);
    base::SecretPages pages(size);
    ASSERT_EQ(pages.Bytes().size(), size);
    EXPECT_TRUE(std::all_of(pages.Bytes().begin(), pages.Bytes().end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pages.Bytes().data()) % 4096, 0u);
    ASSERT_TRUE(pages.ExcludedFromDumps());
    const std::string flags = vmFlagsOf(pages.Bytes().data());
    ASSERT_FALSE(flags.empty()) << "no mapping found";
    EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
    // Every page of it, not only the first.
    EXPECT_EQ(vmFlagsOf(pages.Bytes().data() + size - 1), flags);
    pages.Bytes().back() = 0x5a;
  }
  // An ordinary heap block is dumped, so the check above can tell the two apart.
  std::string heap(100000, 'x');
  EXPECT_EQ(vmFlagsOf(heap.data()).find(" dd"), std::string::npos);
}

}  // namespace
#endif

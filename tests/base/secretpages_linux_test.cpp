#if defined(__linux__)
#include "base/secretpages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "base/smaps_linux.h"

namespace {

using testsmaps::vmFlagsOf;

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

// The one way to die on a broken invariant: a state the code can never reach by any input, where
// going on would hand out wrong data or corrupt memory.
#pragma once

#include <string_view>

namespace base {

// Fatal writes `message` and a line feed to standard error and aborts the process.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace base

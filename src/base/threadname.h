// Names the calling thread, so that top, perf and debuggers tell the engine's threads apart.
#pragma once

#include <string_view>

namespace base {

// At most 15 characters are kept on Linux; a failure is ignored (the name is a courtesy).
void SetThreadName(const char* name);
// The name the calling thread was given last with SetThreadName (its first 63 bytes); empty
// when none.
std::string_view ThreadName();

namespace detail {
// The system's part of SetThreadName (threadname_<platform>.cpp).
void SetNativeThreadName(const char* name);
}  // namespace detail

}  // namespace base

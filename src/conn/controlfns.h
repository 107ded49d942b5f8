// Socket control functions: every socket the standard bind makes passes through
// them, in list order, after it is created and before it is bound.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace conn {

// The platform's socket handle (a file descriptor, or a SOCKET on Windows).
using RawSocket = intptr_t;

// (network "udp4"/"udp6", address text, raw socket) -> error. The first error stops the
// listen and is returned by it.
using ControlFn = std::function<base::Error(std::string_view network, std::string_view address, RawSocket s)>;

// The package-wide list: this platform's functions (controlfns_<platform>.cpp), made on first use.
const std::vector<ControlFn>& ControlFns();

// Socket buffer size the platform control function asks for.
inline constexpr int kSocketBufferSize = 7 << 20;

}  // namespace conn

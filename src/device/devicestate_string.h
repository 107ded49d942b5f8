// Device states and their text forms.
#pragma once

#include <cstdint>
#include <string>

namespace device {

enum class deviceState : uint32_t {
  down = 0,    // created or brought down: no bind open, peers stopped
  up = 1,      // bind open, receive workers running, peers started
  closed = 2,  // final
};
inline constexpr deviceState deviceStateDown = deviceState::down;
inline constexpr deviceState deviceStateUp = deviceState::up;
inline constexpr deviceState deviceStateClosed = deviceState::closed;

// "down", "up", "closed", or "deviceState(N)" for any other value.
std::string ToString(deviceState s);

}  // namespace device

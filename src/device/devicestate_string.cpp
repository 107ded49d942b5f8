/*
 * Turns a device state into text; a value outside the named states keeps its number, as in
 * "deviceState(7)".
 */
#include "device/devicestate_string.h"

namespace device {

std::string ToString(deviceState s) {
  switch (s) {
    case deviceState::down:
      return "down";
    case deviceState::up:
      return "up";
    case deviceState::closed:
      return "closed";
  }
  return "deviceState(" + std::to_string(static_cast<uint32_t>(s)) + ")";
}

}  // namespace device

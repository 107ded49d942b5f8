/*
 * Builds the platform's list once, thread-safely, and shares it by reference.
 */
#include "conn/controlfns.h"

namespace conn {

const std::vector<ControlFn>& ControlFns() {
  static const std::vector<ControlFn> fns = PlatformControlFns();
  return fns;
}

}  // namespace conn

/*
 * A Linux build runs natively, so the answer is constant.
 */
#if defined(__linux__)
#include "fakes/wine.h"

namespace fakes {

bool UnderWine() { return false; }

}  // namespace fakes
#endif

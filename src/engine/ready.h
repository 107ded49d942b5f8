// The start of the line the engine writes once it serves its adapter; parent programs and the
// control tool wait for it, so it does not follow releases.
#pragma once

namespace engine {

inline constexpr const char* kReadyText = "oskavel-engine ready";

}  // namespace engine

// genprofile: a fresh set of obfuscation settings for both ends of one tunnel, as a [device]
// block of a configuration file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ctl {

// The protocol whose first datagram the signature datagrams imitate.
enum class ProfileLike { kTls, kQuic, kDns, kNone };

std::optional<ProfileLike> ParseProfileLike(std::string_view name);
std::string_view ProfileLikeName(ProfileLike like);

struct ProfileOptions {
  ProfileLike like = ProfileLike::kQuic;
  bool headerProtection = true;
};

// Fills the buffer with random bytes. The tool passes the system's secure source; tests pass
// a seeded one so a failing profile can be drawn again.
using RandomFill = std::function<void(std::span<uint8_t>)>;

// GenerateProfile: a [device] block, each setting under a comment line saying what it does.
// Every value is drawn from `random`; the header protection key is the only secret in it.
// The block passes ParseConf without an error or a warning and is accepted by the engine.
std::string GenerateProfile(const ProfileOptions& options, const RandomFill& random);

// Where the header values of the four message kinds are drawn from: four ranges that never
// overlap, each at least kMinHeaderRangeWidth values wide, all above the plain kind numbers
// 1 to 4 (so no plain message fits them).
inline constexpr uint32_t kMinHeaderRangeWidth = uint32_t{1} << 28;

}  // namespace ctl

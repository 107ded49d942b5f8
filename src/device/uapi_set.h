// The records one set operation keeps while it reads its lines.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "device/headerprotection.h"
#include "device/uintrange.h"
#include "device/wireprofile.h"

namespace device {

class Device;
class Peer;

// Settings that reach the data path only together, after they were checked
// against each other: header ranges, prefix lengths, the header protection
// key and the junk length bounds.
struct ipcSetDevice {
  UintRange H1;
  UintRange H2;
  UintRange H3;
  UintRange H4;
  uint32_t S1 = 0;
  uint32_t S2 = 0;
  uint32_t S3 = 0;
  uint32_t S4 = 0;
  HeaderCipherKey key;
  // Checked on the final values, so that one set may move both bounds past each other.
  uint32_t JMin = 0;
  uint32_t JMax = 0;

  ipcSetDevice() = default;
  ipcSetDevice(const ipcSetDevice&) = delete;
  ipcSetDevice& operator=(const ipcSetDevice&) = delete;
  ~ipcSetDevice();

  // Starts from the device's current profile, so a set that names none of
  // these keys merges them back unchanged.
  void fromDevice(Device& device);
  // Refuses overlapping header ranges ("headers must not overlap") and a junk
  // min above the junk max ("jmin %d is above jmax %d"), nothing stored then,
  // and, with a non-zero key, prefix lengths below the header
  // protection nonce ("S%d must be more then %d to use headerProtection"; the
  // header ranges are already stored then, prefix lengths and key are not).
  // Stores into the draft; publish makes it the device's.
  base::Error mergeWithDevice(Device& device);

  // The draft profile, for a key that applies at once.
  WireProfile& edit() {
    changed_ = true;
    return *draft_;
  }
  // Publishes the draft as the device's profile when anything was stored since the last call.
  void publish(Device& device);

 private:
  std::shared_ptr<WireProfile> draft_;
  bool changed_ = false;
};

// The header protection nonce is taken from the random prefix.
inline constexpr uint32_t headerProtectionMinPrefix = 12;

// The peer that the lines after a "public_key" line act on.
struct ipcSetPeer {
  std::shared_ptr<Peer> peer;
  // A blank peer outside every device table: its lines are checked, and their
  // effect stays on it.
  bool placeholder = false;
  bool newlyCreated = false;
  // The last persistent keepalive line switched keepalives on; it carries over
  // to the next peer of the same operation until another such line.
  bool keepaliveTurnedOn = false;

  // Finishes the current peer: a new one gets its roaming flag; on an up
  // device the peer is started, sent a keepalive when one was turned on, and
  // its staged packets go out.
  // Fails when the peer cannot be started (no thread for its workers).
  base::Error handlePostConfig(Device& device);
};

}  // namespace device

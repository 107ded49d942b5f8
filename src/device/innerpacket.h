// The checks the in-order receiver makes on a decrypted transport payload before it may go to
// the TUN device: a keepalive, or an IP packet whose own length fits the payload (the rest is
// padding), with the source address the allowed-IPs check then needs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace device {

struct InnerPacket {
  enum Verdict {
    kKeepalive,   // empty, or a first byte of 0
    kData,        // an IPv4 or IPv6 packet: length and source are set
    kBadVersion,  // neither IP version
    kMalformed,   // shorter than its header, or a length field beyond the payload
  };
  Verdict verdict = kMalformed;
  size_t length = 0;                // the packet without the padding behind it
  std::span<const uint8_t> source;  // 4 or 16 bytes inside the payload
};

// CheckInnerPacket reads only inside `payload`, whatever it holds.
InnerPacket CheckInnerPacket(std::span<const uint8_t> payload);

}  // namespace device

// Size rules that vary datagram lengths: content padding of transport
// messages and random trailers behind handshake messages. Every length here
// is bounded so the datagram stays within MaxMessageSize.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "device/obf_framing.h"
#include "device/uintrange.h"

namespace device {

// Initial `udpWindow` of a peer, and the bound of device trailers.
inline constexpr uint32_t kDefaultUdpWindow = 500;

// RandomPaddingAddition (`randomPaddingAddition` of Device): padding for an
// inner packet of `length` bytes drawn from `contentPaddingAddition`, limited
// to what is left of the MTU (mtu 0 or negative: no limit); -1 when the range
// is unset.
int64_t RandomPaddingAddition(UintRange contentPaddingAddition, uint32_t length, int32_t mtu);

// PeerRandomTrailer (`randomTrailer` of Peer): -1 when trailers are off; 0
// when `udpWindow` is below `size`; else a draw from 0 to udpWindow - size - 1,
// so size plus the trailer stays below the window. The window is capped at
// MaxMessageSize.
int64_t PeerRandomTrailer(bool randomTrailers, uint32_t udpWindow, uint64_t size);

// DeviceRandomTrailer (the cookie reply's trailer before CookieReplyTrailer cuts it): -1 when
// trailers are off; a draw from 0 to 499 - size for size up to 500 (0 at 500);
// 0 above.
int64_t DeviceRandomTrailer(bool randomTrailers, uint64_t size);

// CookieReplyTrailer: the trailer of a cookie reply with prefix `prefix` that
// answers a datagram of `triggerSize` bytes. A reply is never longer than what
// caused it, so a spoofed source cannot be sent more than it sent: the device
// trailer (0 when trailers are off) is cut to fit; none (send no reply) when
// the prefix and the 64-byte reply alone are longer than the trigger.
std::optional<uint32_t> CookieReplyTrailer(bool randomTrailers, uint64_t prefix, uint64_t triggerSize);

// Raises a peer's `udpWindow` to `size` when it is smaller (never lowers it,
// also when two workers race).
void RaiseUdpWindow(std::atomic<uint32_t>& udpWindow, uint32_t size);

// ContentPaddingLength: the zero bytes an encryption worker appends to an
// inner packet of `length` bytes sent with transport prefix `s4`. Raises
// `udpWindow` to length + s4 + 32, then takes the first rule that applies:
// RandomPaddingAddition when the range is set; PeerRandomTrailer of
// length + s4 + 32 when trailers are on; else the standard padding (round up
// to a multiple of 16, not beyond the MTU). The result never makes the
// datagram longer than MaxMessageSize; when the packet itself does not fit
// (length > TransportPayloadRoom(s4)) it is 0 and the caller must drop the
// packet.
uint32_t ContentPaddingLength(uint32_t length, int32_t mtu, uint32_t s4, UintRange contentPaddingAddition,
                              bool randomTrailers, std::atomic<uint32_t>& udpWindow);

}  // namespace device

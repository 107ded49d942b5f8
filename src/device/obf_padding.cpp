#include "device/obf_padding.h"

#include <algorithm>

namespace device {

namespace {

// Length within the MTU that the padding completes: length, or length mod mtu
// beyond one MTU.
uint32_t lengthInMtu(uint32_t length, uint32_t mtu) { return length > mtu ? length % mtu : length; }

uint32_t standardPadding(uint32_t length, int32_t mtu) {
  constexpr uint32_t kMultiple = 16;
  // The outer remainder turns a full 16 into 0: length 20 gets 12, length 32 gets 0.
  if (mtu <= 0) return (kMultiple - length % kMultiple) % kMultiple;
  auto m = static_cast<uint32_t>(mtu);
  uint32_t l = lengthInMtu(length, m);
  uint64_t rounded = (uint64_t{l} + kMultiple - 1) / kMultiple * kMultiple;
  // With mtu 1420 and length 1410, rounding gives 1424, the MTU caps it at 1420, and 10 bytes
  // remain.
  return static_cast<uint32_t>(std::min<uint64_t>(rounded, m) - l);
}

}  // namespace

int64_t RandomPaddingAddition(UintRange contentPaddingAddition, uint32_t length, int32_t mtu) {
  if (contentPaddingAddition.IsZero()) return -1;
  uint32_t r = contentPaddingAddition.PickOne();
  if (mtu <= 0) return r;
  auto m = static_cast<uint32_t>(mtu);
  return std::min(m - lengthInMtu(length, m), r);
}

int64_t PeerRandomTrailer(bool randomTrailers, uint32_t udpWindow, uint64_t size) {
  if (!randomTrailers) return -1;
  uint64_t window = std::min<uint64_t>(udpWindow, MaxMessageSize);
  if (window < size) return 0;
  return RandBelow(window - size);
}

int64_t DeviceRandomTrailer(bool randomTrailers, uint64_t size) {
  if (!randomTrailers) return -1;
  if (size > kDefaultUdpWindow) return 0;
  return RandBelow(kDefaultUdpWindow - size);
}

std::optional<uint32_t> CookieReplyTrailer(bool randomTrailers, uint64_t prefix, uint64_t triggerSize) {
  const uint64_t bare = prefix + MessageCookieReplySize;
  if (bare > triggerSize) return std::nullopt;
  const int64_t drawn = DeviceRandomTrailer(randomTrailers, bare);
  return static_cast<uint32_t>(std::min<uint64_t>(drawn < 0 ? 0 : static_cast<uint64_t>(drawn), triggerSize - bare));
}

void RaiseUdpWindow(std::atomic<uint32_t>& udpWindow, uint32_t size) {
  uint32_t cur = udpWindow.load(std::memory_order_relaxed);
  // A failed exchange reloads cur, so the loop ends as soon as another thread has stored a value
  // of at least size.
  while (cur < size && !udpWindow.compare_exchange_weak(cur, size, std::memory_order_relaxed)) {
  }
}

uint32_t ContentPaddingLength(uint32_t length, int32_t mtu, uint32_t s4, UintRange contentPaddingAddition,
                              bool randomTrailers, std::atomic<uint32_t>& udpWindow) {
  uint64_t size = uint64_t{length} + s4 + MessageTransportSize;
  RaiseUdpWindow(udpWindow, static_cast<uint32_t>(std::min<uint64_t>(size, UINT32_MAX)));
  int64_t padding = RandomPaddingAddition(contentPaddingAddition, length, mtu);
  if (padding < 0) padding = PeerRandomTrailer(randomTrailers, udpWindow.load(std::memory_order_relaxed), size);
  if (padding < 0) padding = standardPadding(length, mtu);
  uint32_t room = TransportPayloadRoom(s4);
  if (length >= room) return 0;
  return static_cast<uint32_t>(std::min<int64_t>(padding, room - length));
}

}  // namespace device

#include "device/obf_framing.h"

#include <algorithm>

#include "base/crypto.h"
#include "base/format.h"
#include "base/wire.h"
#include "device/pools.h"

namespace device {

UintRange HeaderRanges::ForKind(uint32_t kind) const {
  switch (kind) {
    case kKindInitiation: return init;
    case kKindResponse: return response;
    case kKindCookieReply: return cookie;
    default: return transport;
  }
}

uint32_t PrefixPaddings::ForKind(uint32_t kind) const {
  switch (kind) {
    case kKindInitiation: return init;
    case kKindResponse: return response;
    case kKindCookieReply: return cookie;
    default: return transport;
  }
}

uint32_t JunkLength(uint32_t jmin, uint32_t jmax) {
  constexpr auto kLimit = static_cast<uint32_t>(MaxMessageSize);
  uint32_t lo = std::min(jmin, kLimit);
  // Exclusive bound; kLimit + 1 keeps the largest datagram reachable.
  uint32_t hi = std::min(std::max(jmax, lo), kLimit + 1);
  // For jmin 40 and jmax 70 this draws from 40 to 69. Taking the larger of jmax and lo above keeps
  // hi - lo from wrapping when jmax is below jmin.
  return lo + RandBelow(hi - lo);
}

std::vector<std::vector<uint8_t>> JunkPackets(const JunkSettings& junk) {
  const uint32_t jmin = junk.min;
  const uint32_t jmax = junk.max;
  const uint32_t count = std::min(junk.count, kMaxJunkCount);
  std::vector<std::vector<uint8_t>> train(count);
  for (auto& datagram : train) {
    datagram.resize(JunkLength(jmin, jmax));
    base::crypto::FastRandomBytes(datagram);
  }
  return train;
}

namespace {

// The unmasked header value at off; callers have matched the datagram's length to a
// layout that holds it.
uint32_t headerValueAt(std::span<const uint8_t> d, size_t off, uint32_t mask) {
  uint32_t v = 0;
  base::LE32At(d, off, &v);
  return v ^ mask;
}

}  // namespace

PacketCandidates DeterminePacketCandidates(std::span<const uint8_t> datagram, std::array<uint8_t, 4> mask,
                                           const HeaderRanges& headers, const PrefixPaddings& paddings,
                                           bool randomTrailers) {
  PacketCandidates out;
  const uint64_t len = datagram.size();
  const uint32_t m = base::LoadLE32(mask);

  // 64-bit sums: a prefix length near 2^32 must not wrap into a match.
  for (uint32_t kind : {kKindInitiation, kKindResponse, kKindCookieReply}) {
    uint64_t s = paddings.ForKind(kind);
    uint64_t end = s + MessageSize(kind);
    if (len == end || (randomTrailers && len > end)) {
      if (headers.ForKind(kind).Contains(headerValueAt(datagram, s, m))) {
        out.kinds[out.count++] = {MessageSize(kind), kind, static_cast<uint32_t>(s)};
      }
    }
  }
  const uint64_t s4 = paddings.transport;
  if (len >= s4 + MessageTransportSize && headers.transport.Contains(headerValueAt(datagram, s4, m))) {
    out.kinds[out.count++] = {MessageTransportSize, kKindTransport, static_cast<uint32_t>(s4)};
  }
  return out;
}

PacketTypeAndPadding DeterminePacketTypeAndPadding(std::span<const uint8_t> datagram,
                                                   std::array<uint8_t, 4> mask, const HeaderRanges& headers,
                                                   const PrefixPaddings& paddings, bool randomTrailers) {
  PacketCandidates c = DeterminePacketCandidates(datagram, mask, headers, paddings, randomTrailers);
  return c.count ? c.kinds[0] : PacketTypeAndPadding{};
}

base::Result<std::vector<uint8_t>> NewMessageDatagram(size_t prefix, size_t size, int64_t trailer) {
  uint64_t total = uint64_t{prefix} + size + static_cast<uint64_t>(std::max<int64_t>(trailer, 0));
  // prefix and size are also tested singly because the 64-bit sum can wrap: a prefix of 2^64 - 1
  // and a size of 1 add up to 0.
  if (prefix > MaxMessageSize || size > MaxMessageSize || total > MaxMessageSize) {
    return {{}, base::Errorf("datagram of %d bytes is above the largest datagram of %d bytes", total, MaxMessageSize)};
  }
  std::vector<uint8_t> d(static_cast<size_t>(total), 0);
  base::crypto::FastRandomBytes(std::span(d).first(prefix));
  return {std::move(d), {}};
}

base::Error CheckJunkCount(uint32_t count) {
  if (count > kMaxJunkCount) {
    return base::Errorf("junk count %d is above the limit of %d", count, kMaxJunkCount);
  }
  return {};
}

base::Error CheckJunkMin(uint32_t jmin) {
  if (jmin > MaxMessageSize) {
    return base::Errorf("junk min %d is above the largest datagram of %d bytes", jmin, MaxMessageSize);
  }
  return {};
}

base::Error CheckPrefixLength(uint32_t kind, uint32_t s) {
  // Must come first: MaxPrefixLength is 0 for an unknown kind, so a prefix of 0 would otherwise
  // pass.
  if (MessageSize(kind) == 0) return base::Errorf("unknown message kind %d", kind);
  // Comparing against the remaining room avoids adding s to the message size, a sum that could
  // wrap in 32 bits.
  if (s > MaxPrefixLength(kind)) {
    return base::Errorf("S%d of %d bytes leaves no room for its message in a %d-byte datagram (at most %d)", kind, s,
                        MaxMessageSize, MaxPrefixLength(kind));
  }
  return {};
}

}  // namespace device

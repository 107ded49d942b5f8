// Datagram framing of the four message kinds: the setting groups the Device
// holds (junk train, header value ranges, random prefix lengths), the junk
// train, the receiver's classification, and the size limits every datagram
// must respect.
//
// On the wire a message datagram is: prefix (s random bytes), the message with
// its first 4 bytes a header value drawn from the kind's range (little-endian),
// then for handshake kinds an optional random trailer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "device/messages.h"
#include "device/uintrange.h"

namespace device {

// Upper bound of the junk train. Larger counts are refused at set time
// (CheckJunkCount) and capped by JunkPackets, so one initiation costs at most
// 128 datagrams of at most MaxMessageSize bytes.
inline constexpr uint32_t kMaxJunkCount = 128;

enum MessageKind : uint32_t {
  kKindNone = 0,
  kKindInitiation = MessageInitiationType,
  kKindResponse = MessageResponseType,
  kKindCookieReply = MessageCookieReplyType,
  kKindTransport = MessageTransportType,
};

// Message size of a kind (the minimum for transport); 0 for anything else.
constexpr uint32_t MessageSize(uint32_t kind) {
  switch (kind) {
    case kKindInitiation: return MessageInitiationSize;
    case kKindResponse: return MessageResponseSize;
    case kKindCookieReply: return MessageCookieReplySize;
    case kKindTransport: return MessageTransportSize;
    default: return 0;
  }
}

// jc, jmin, jmax. Read once per initiation.
struct JunkSettings {
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t count = 0;
};

// h1..h4; the field order is init, cookie, response, transport.
struct HeaderRanges {
  UintRange init{1, 1};
  UintRange cookie{3, 3};
  UintRange response{2, 2};
  UintRange transport{4, 4};

  UintRange ForKind(uint32_t kind) const;
};

// s1..s4, random prefix lengths in bytes; the field order is init, response,
// cookie, transport.
struct PrefixPaddings {
  uint32_t init = 0;
  uint32_t response = 0;
  uint32_t cookie = 0;
  uint32_t transport = 0;

  uint32_t ForKind(uint32_t kind) const;
};

// Length of one junk datagram for the given jmin and jmax: jmin + R(jmax - jmin),
// so from jmin to jmax - 1, or exactly jmin when jmax equals it. jmax below
// jmin is treated as jmax == jmin (every datagram jmin bytes) rather than
// wrapping around to lengths near 4 GiB. Lengths never exceed MaxMessageSize.
uint32_t JunkLength(uint32_t jmin, uint32_t jmax);

// JunkPackets: the junk train for one initiation, in send order. The settings
// are read once; the count is capped at kMaxJunkCount. Contents come from the
// secure random source.
std::vector<std::vector<uint8_t>> JunkPackets(const JunkSettings& junk);

// Result of classification: message size (32 for transport, whose message runs
// to the end of the datagram), kind (0 = none) and prefix length.
struct PacketTypeAndPadding {
  uint32_t size = 0;
  uint32_t kind = kKindNone;
  uint32_t padding = 0;
  friend bool operator==(const PacketTypeAndPadding&, const PacketTypeAndPadding&) = default;
};

// DeterminePacketTypeAndPadding: classifies a received datagram by its length
// and the header value at each candidate's prefix offset, XORed with `mask`
// (the first 4 header protection keystream bytes, or zeros). Candidates in
// order initiation, response, cookie reply, transport; the first match wins.
// With trailers on, a handshake datagram may be longer than prefix + message.
// Allocates nothing, never reads out of bounds
// (any length is accepted; the caller drops datagrams under 32 bytes first).
PacketTypeAndPadding DeterminePacketTypeAndPadding(std::span<const uint8_t> datagram,
                                                   std::array<uint8_t, 4> mask, const HeaderRanges& headers,
                                                   const PrefixPaddings& paddings, bool randomTrailers);

// Every kind the datagram fits, in the order DeterminePacketTypeAndPadding
// tries them (it returns the first). More than one means the datagram is
// ambiguous: the receiver then decides by what each reading would contain.
struct PacketCandidates {
  std::array<PacketTypeAndPadding, 4> kinds{};
  size_t count = 0;
};
PacketCandidates DeterminePacketCandidates(std::span<const uint8_t> datagram, std::array<uint8_t, 4> mask,
                                           const HeaderRanges& headers, const PrefixPaddings& paddings,
                                           bool randomTrailers);

// NewMessageDatagram: the first step of sending a handshake message. A
// datagram of prefix + size + trailer bytes (a negative trailer means none)
// whose prefix is filled from the secure random source; the message area and
// trailer are zero. The caller writes the message (header value drawn with
// PickOne, MACs added) at offset `prefix`, then calls FinishMessageDatagram.
// Error, and no datagram: the total is above MaxMessageSize (a datagram the
// binds could not send whole).
base::Result<std::vector<uint8_t>> NewMessageDatagram(size_t prefix, size_t size, int64_t trailer);

// Set-time checks for values that can never work; the configuration refuses
// them (errno -22). Each returns no error for a usable value.
//
// CheckJunkCount: jc above kMaxJunkCount.
base::Error CheckJunkCount(uint32_t count);
// CheckJunkMin: jmin above MaxMessageSize (no junk datagram could be sent).
// jmax is not checked: jmax below jmin, or above the datagram limit, is
// handled by JunkLength.
base::Error CheckJunkMin(uint32_t jmin);
// CheckPrefixLength: prefix length `s` of kind 1..4 (S1..S4) such that prefix
// plus the kind's (minimum) message does not fit MaxMessageSize.
base::Error CheckPrefixLength(uint32_t kind, uint32_t s);

// Largest prefix length of a kind that still fits its message in one datagram.
constexpr uint32_t MaxPrefixLength(uint32_t kind) {
  return MessageSize(kind) == 0 ? 0 : static_cast<uint32_t>(MaxMessageSize) - MessageSize(kind);
}

// Room for an inner packet plus its content padding in one transport datagram
// with prefix s4: MaxMessageSize - s4 - 32, or 0 when even a keepalive does
// not fit.
constexpr uint32_t TransportPayloadRoom(uint32_t s4) {
  return s4 > MaxPrefixLength(kKindTransport) ? 0 : MaxPrefixLength(kKindTransport) - s4;
}

}  // namespace device

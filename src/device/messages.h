// The sizes and offsets of the four message kinds and of the buffer every datagram
// lives in: one set for the framing, the message layouts and the pools.
#pragma once

#include <cstddef>
#include <cstdint>

namespace device {

inline constexpr uint32_t MessageInitiationType = 1;
inline constexpr uint32_t MessageResponseType = 2;
inline constexpr uint32_t MessageCookieReplyType = 3;
inline constexpr uint32_t MessageTransportType = 4;

inline constexpr size_t MessageInitiationSize = 148;
inline constexpr size_t MessageResponseSize = 92;
inline constexpr size_t MessageCookieReplySize = 64;
inline constexpr size_t MessageTransportHeaderSize = 16;
// The smallest transport message: the header and the tag of empty content.
inline constexpr size_t MessageTransportSize = MessageTransportHeaderSize + 16;
inline constexpr size_t MessageKeepaliveSize = MessageTransportSize;

inline constexpr size_t MessageTransportOffsetReceiver = 4;
inline constexpr size_t MessageTransportOffsetCounter = 8;
inline constexpr size_t MessageTransportOffsetContent = 16;

// The largest datagram the device sends or receives: one message buffer.
inline constexpr size_t MaxMessageSize = 2016;
// The largest inner packet: the datagram less the transport header and tag.
inline constexpr size_t MaxContentSize = MaxMessageSize - MessageTransportSize;

}  // namespace device

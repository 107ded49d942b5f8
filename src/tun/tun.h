// The TUN device seam: whole IP packets between the device and the host stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"
#include "base/queue.h"

namespace tun {

using Event = int;
inline constexpr Event EventRequestUp = 1;
inline constexpr Event EventRequestDown = 2;
inline constexpr Event EventMTUChanged = 4;

// "file already closed": Read/Write of a closed or closing device.
const base::Error& ErrClosedFile();
// "too many segments": a multi-packet Read had to drop packets; its count is still valid.
const base::Error& ErrTooManySegments();

using EventQueue = base::BoundedQueue<Event>;

// Where the transport checksum of a packet read is still to be completed: the field at
// start + offset holds the pseudo-header sum, and the sum from `start` to the packet's end,
// inverted, belongs there. A start of 0: nothing pending.
struct PendingChecksum {
  uint16_t start = 0;
  uint16_t offset = 0;
};
// Completes a pending checksum of `pkt` in place; nothing when none is pending or it lies
// outside the packet.
void CompleteChecksum(std::span<uint8_t> pkt, PendingChecksum p);

class Device {
 public:
  virtual ~Device() = default;
  virtual int BatchSize() = 0;
  // Stops the device; idempotent. When it returns, blocked Read calls have returned (or will
  // return) ErrClosedFile() and the Events queue is closed.
  virtual base::Error Close() = 0;
  // The same queue on every call; closed when the device closes.
  virtual EventQueue& Events() = 0;
  virtual base::Result<int> MTU() = 0;
  virtual base::Result<std::string> Name() = 0;
  // Blocks for at least one packet; packet i goes to buffers[i] from `offset`, truncated to the room
  // left, its length to sizes[i]. Returns the number of slots filled.
  virtual base::Result<int> Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) = 0;
  // Writes buffers[i] from `offset` to its end as one packet each; returns how many were written.
  virtual base::Result<int> Write(std::span<const std::span<uint8_t>> buffers, int offset) = 0;
  // As Write; checked[i] (one per buffer) true says packet i is TCP with a checksum already found
  // valid (tun::TCPChecksumValid), so a device that checks before it coalesces need not again.
  virtual base::Result<int> WriteChecked(std::span<const std::span<uint8_t>> buffers,
                                         std::span<const uint8_t> checked, int offset) {
    (void)checked;
    return Write(buffers, offset);
  }

  // A device may split Read into its wait and its read, so that a caller can read under a lock of
  // its own without holding it through the wait: WaitReadable returns once a packet may be queued
  // (an error once the device closed, as Read's), ReadQueued reads as Read but returns 0 at once
  // when nothing is queued. A device that does not split answers false and reads nothing here.
  virtual bool SplitsRead() const { return false; }
  // With a split read: a handle that is readable while a packet is queued (base::ReadySet), -1
  // without one. It stays valid until the device is destroyed.
  virtual intptr_t ReadyHandle() const { return -1; }
  virtual base::Error WaitReadable() { return {}; }
  virtual base::Result<int> ReadQueued(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes,
                                       int offset) {
    (void)buffers, (void)sizes, (void)offset;
    return {0, {}};
  }

  // A device may hand out packets on several read queues, each to be read by a reader of its own:
  // Queue(0) is the device itself, every other one reads (and writes) as the device does and
  // closes with it. The device chooses the queue of a packet; a Linux TUN device keeps each flow
  // on one queue and moves a flow to the queue its packets were last written on, so that a flow
  // answered through one queue is read from that queue. Packets of one queue come in order.
  virtual int Queues() const { return 1; }
  virtual Device& Queue(int i) {
    (void)i;
    return *this;
  }

  // Read (`wait`) or ReadQueued, but a device may leave a packet's transport checksum for the
  // caller to complete (with CompleteChecksum, on another thread): pending[i], one per buffer,
  // says where. By default nothing is left pending.
  virtual base::Result<int> ReadPending(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes,
                                        std::span<PendingChecksum> pending, int offset, bool wait) {
    for (PendingChecksum& p : pending) p = {};
    return wait ? Read(buffers, sizes, offset) : ReadQueued(buffers, sizes, offset);
  }
};

}  // namespace tun

// Outbound workers. Until the outbound data path is in place the TUN reader
// drops what it reads, the encryption workers only release the latch, the
// in-order sender returns what it takes to the pools, and keepalives are not
// sent.
#include "device/device.h"
#include "device/peer.h"

namespace device {

void Device::RoutineReadFromTUN() {
  log.Verbosef("Routine: TUN reader - started");
  const int batchSize = BatchSize();
  std::vector<QueueOutboundElement*> elems(static_cast<size_t>(batchSize));
  std::vector<std::span<uint8_t>> bufs(elems.size());
  std::vector<int> sizes(elems.size());
  for (size_t i = 0; i < elems.size(); ++i) {
    elems[i] = NewOutboundElement();
    bufs[i] = std::span<uint8_t>(*elems[i]->buffer);
  }

  base::Error readErr;
  for (;;) {
    const uint32_t offset = paddings.transport.load() + 16;
    auto [count, err] = tun.device->Read(bufs, sizes, static_cast<int>(offset));
    (void)count;  // nothing routes packets yet: everything read is dropped
    if (err) {
      if (err.Is(tun::ErrTooManySegments())) {
        log.Verbosef("Dropped some packets from multi-segment read: %v", err);
        continue;
      }
      readErr = err;
      break;
    }
  }

  if (!isClosed()) {
    if (!readErr.Is(tun::ErrClosedFile())) log.Errorf("Failed to read packet from TUN device: %v", readErr);
    closeInBackground();
  }
  for (QueueOutboundElement* elem : elems) {
    PutMessageBuffer(elem->buffer);
    PutOutboundElement(elem);
  }
  log.Verbosef("Routine: TUN reader - stopped");
}

void Device::RoutineEncryption(int id) {
  log.Verbosef("Routine: encryption worker %d - started", id);
  while (auto c = queue.encryption->c.Pop()) {
    // The peer's in-order sender owns the container; this worker only releases the latch.
    (*c)->Unlock();
  }
  log.Verbosef("Routine: encryption worker %d - stopped", id);
}

void Peer::FlushStagedPackets() {
  while (auto c = queue.staged.TryPop()) device->pool.releaseOutbound(*c);
}

void Peer::SendKeepalive() {}

void Peer::RoutineSequentialSender(int) {
  device->log.Verbosef("%v - Routine: sequential sender - started", *this);
  while (auto entry = queue.outbound->c.Pop()) {
    QueueOutboundElementsContainer* c = *entry;
    if (!c) break;  // stop marker
    c->Lock();      // wait for its encryption worker
    device->pool.releaseOutbound(c);
  }
  device->log.Verbosef("%v - Routine: sequential sender - stopped", *this);
}

}  // namespace device

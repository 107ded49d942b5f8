// Inbound workers. Until the inbound data path is in place received datagrams
// are dropped, decryption workers only release the latch, handshake workers
// return each element's buffer, and the in-order receiver returns what it
// takes to the pools.
#include "device/device.h"
#include "device/peer.h"

#include <chrono>

namespace device {

void Device::RoutineReceiveIncoming(int maxBatchSize, conn::ReceiveFunc recv) {
  const std::string name = conn::PrettyName(recv);
  log.Verbosef("Routine: receive incoming %s - started", name);
  const size_t batch = maxBatchSize > 0 ? static_cast<size_t>(maxBatchSize) : 1;
  std::vector<MessageBuffer*> buffers(batch);
  std::vector<std::span<uint8_t>> packets(batch);
  std::vector<int64_t> sizes(batch);
  std::vector<conn::EndpointPtr> endpoints(batch);
  for (size_t i = 0; i < batch; ++i) {
    buffers[i] = GetMessageBuffer();
    packets[i] = std::span<uint8_t>(*buffers[i]);
  }

  int errorCount = 0;
  for (;;) {
    auto [count, err] = recv.fn(packets, sizes, endpoints);
    if (err) {
      if (err.Is(conn::ErrNetClosed())) break;
      log.Verbosef("Failed to receive %s packet: %v", name, err);
      if (!err.Temporary()) break;
      if (++errorCount > 10) break;
      std::this_thread::sleep_for(std::chrono::nanoseconds(333'333'333));
      continue;
    }
    errorCount = 0;
    (void)count;
    for (auto& ep : endpoints) ep.reset();
  }

  for (MessageBuffer* b : buffers) PutMessageBuffer(b);
  log.Verbosef("Routine: receive incoming %s - stopped", name);
}

void Device::RoutineDecryption(int id) {
  log.Verbosef("Routine: decryption worker %d - started", id);
  while (auto c = queue.decryption->c.Pop()) {
    // The peer's in-order receiver owns the container; this worker only releases the latch.
    (*c)->Unlock();
  }
  log.Verbosef("Routine: decryption worker %d - stopped", id);
}

void Device::RoutineHandshake(int id) {
  log.Verbosef("Routine: handshake worker %d - started", id);
  while (auto elem = queue.handshake->c.Pop()) {
    if (elem->buffer) PutMessageBuffer(elem->buffer);
  }
  log.Verbosef("Routine: handshake worker %d - stopped", id);
}

void Peer::RoutineSequentialReceiver(int) {
  device->log.Verbosef("%v - Routine: sequential receiver - started", *this);
  while (auto entry = queue.inbound->c.Pop()) {
    QueueInboundElementsContainer* c = *entry;
    if (!c) break;  // stop marker
    c->Lock();      // wait for its decryption worker
    device->pool.releaseInbound(c);
  }
  device->log.Verbosef("%v - Routine: sequential receiver - stopped", *this);
}

}  // namespace device

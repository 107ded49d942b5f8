/*
 * Creates the five packet-memory pools and recycles batches through them. A release returns the
 * elements and their buffers first, because emptying the container forgets them, and then the
 * container itself. PopulatePools must run before the other methods, as the pool pointers are null
 * until then.
 */
#include "device/pools.h"

#include <algorithm>
#include <span>
#include <vector>

namespace device {

void DevicePools::PopulatePools(int batchSize) {
  const size_t batch = batchSize > 0 ? static_cast<size_t>(batchSize) : 1;
  inboundElementsContainer = NewWaitPool<QueueInboundElementsContainer>(0, [batch] {
    auto* c = new QueueInboundElementsContainer;
    c->elems.reserve(batch);
    // The TUN writer appends up to three further batches' lists to the first one's: a batch size
    // of 128 reserves 4 * 128 = 512 entries.
    c->writes.reserve(kWriteTogether * batch);
    c->checked.reserve(kWriteTogether * batch);
    // A batch names one keypair, or two or three across a key change.
    c->keypairs.reserve(4);
    return c;
  });
  outboundElementsContainer = NewWaitPool<QueueOutboundElementsContainer>(0, [batch] {
    auto* c = new QueueOutboundElementsContainer;
    c->elems.reserve(batch);
    return c;
  });
  messageBuffers = NewWaitPool<MessageBuffer>(0, [] { return new MessageBuffer{}; });
  inboundElements = NewWaitPool<QueueInboundElement>(0, [] { return new QueueInboundElement{}; });
  outboundElements = NewWaitPool<QueueOutboundElement>(0, [] { return new QueueOutboundElement{}; });
}

QueueOutboundElementsContainer* DevicePools::GetOutboundElementsContainer() {
  QueueOutboundElementsContainer* c = outboundElementsContainer->Get();
  c->latch.reset();
  return c;
}

void DevicePools::PutOutboundElementsContainer(QueueOutboundElementsContainer* c) {
  // clear() keeps the capacity, so a recycled container never allocates.
  c->elems.clear();
  c->peer.reset();
  outboundElementsContainer->Put(c);
}

QueueInboundElementsContainer* DevicePools::GetInboundElementsContainer() {
  QueueInboundElementsContainer* c = inboundElementsContainer->Get();
  // A container can come back with its latch still held, since the in-order receiver locks it and
  // never unlocks it.
  c->latch.reset();
  return c;
}

void DevicePools::PutInboundElementsContainer(QueueInboundElementsContainer* c) {
  c->elems.clear();
  // The writes and checked lists keep stale entries here; the in-order receiver clears both before
  // filling them.
  c->keypairs.clear();
  c->peer.reset();
  inboundElementsContainer->Put(c);
}

namespace {

// Returns the elements of a container and their buffers, a chunk under one lock each.
template <class Element>
void releaseElements(std::vector<Element*>& elems, WaitPool<MessageBuffer>& buffers, WaitPool<Element>& pool) {
  constexpr size_t kChunk = 64;
  MessageBuffer* bufs[kChunk];
  // 150 elements go back as chunks of 64, 64 and 22.
  for (size_t at = 0; at < elems.size(); at += kChunk) {
    const std::span<Element*> chunk = std::span(elems).subspan(at, std::min(kChunk, elems.size() - at));
    size_t nb = 0;
    for (Element* e : chunk) {
      if (e->buffer) bufs[nb++] = e->buffer;
      // Must follow the saving of the buffer pointer, which it nulls, and precede the pool locks:
      // dropping a peer's last reference runs its destructor, which may release batches into these
      // same pools.
      e->clearPointers();
    }
    buffers.PutAll(std::span<MessageBuffer* const>(bufs, nb));
    pool.PutAll(chunk);
  }
}

}  // namespace

void DevicePools::releaseOutbound(QueueOutboundElementsContainer* c) {
  releaseElements(c->elems, *messageBuffers, *outboundElements);
  PutOutboundElementsContainer(c);
}

void DevicePools::releaseInbound(QueueInboundElementsContainer* c) {
  releaseElements(c->elems, *messageBuffers, *inboundElements);
  PutInboundElementsContainer(c);
}

}  // namespace device

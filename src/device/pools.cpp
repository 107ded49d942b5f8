#include "device/pools.h"

namespace device {

void DevicePools::PopulatePools(int batchSize) {
  const size_t batch = batchSize > 0 ? static_cast<size_t>(batchSize) : 1;
  inboundElementsContainer = NewWaitPool<QueueInboundElementsContainer>(0, [batch] {
    auto* c = new QueueInboundElementsContainer;
    c->elems.reserve(batch);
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
  c->latch.reset();
  return c;
}

void DevicePools::PutInboundElementsContainer(QueueInboundElementsContainer* c) {
  c->elems.clear();
  c->peer.reset();
  inboundElementsContainer->Put(c);
}

void DevicePools::releaseOutbound(QueueOutboundElementsContainer* c) {
  for (QueueOutboundElement* e : c->elems) {
    if (e->buffer) PutMessageBuffer(e->buffer);
    PutOutboundElement(e);
  }
  PutOutboundElementsContainer(c);
}

void DevicePools::releaseInbound(QueueInboundElementsContainer* c) {
  for (QueueInboundElement* e : c->elems) {
    if (e->buffer) PutMessageBuffer(e->buffer);
    PutInboundElement(e);
  }
  PutInboundElementsContainer(c);
}

}  // namespace device

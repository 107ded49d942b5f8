#include "device/channels.h"

#include <cstdio>
#include <cstdlib>

namespace device {

void queueWriters::Add(int delta) {
  const int64_t now = count_.fetch_add(delta) + delta;
  if (now < 0) {
    std::fputs("negative queue writer count\n", stderr);
    std::abort();
  }
  if (now == 0 && delta != 0) close_();
}

std::unique_ptr<outboundQueue> newOutboundQueue() { return std::make_unique<outboundQueue>(); }
std::unique_ptr<inboundQueue> newInboundQueue() { return std::make_unique<inboundQueue>(); }
std::unique_ptr<handshakeQueue> newHandshakeQueue() { return std::make_unique<handshakeQueue>(); }

std::unique_ptr<autodrainingOutboundQueue> newAutodrainingOutboundQueue(DevicePools* pools) {
  return std::make_unique<autodrainingOutboundQueue>(pools);
}

std::unique_ptr<autodrainingInboundQueue> newAutodrainingInboundQueue(DevicePools* pools) {
  return std::make_unique<autodrainingInboundQueue>(pools);
}

autodrainingOutboundQueue::~autodrainingOutboundQueue() { flushOutboundQueue(*pools, *this); }
autodrainingInboundQueue::~autodrainingInboundQueue() { flushInboundQueue(*pools, *this); }

void flushOutboundQueue(DevicePools& pools, autodrainingOutboundQueue& q) {
  while (auto entry = q.c.TryPop()) {
    QueueOutboundElementsContainer* c = *entry;
    if (!c) continue;  // stop marker
    c->Lock();
    pools.releaseOutbound(c);
  }
}

void flushInboundQueue(DevicePools& pools, autodrainingInboundQueue& q) {
  while (auto entry = q.c.TryPop()) {
    QueueInboundElementsContainer* c = *entry;
    if (!c) continue;
    c->Lock();
    pools.releaseInbound(c);
  }
}

}  // namespace device

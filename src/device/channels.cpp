#include "device/channels.h"

#include <cstdio>
#include <cstdlib>

namespace device {

void WaitGroup::Add(int delta) {
  std::lock_guard lk(mu_);
  count_ += delta;
  if (count_ < 0) {
    std::fputs("negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return count_ == 0; });
}

int WaitGroup::count() const {
  std::lock_guard lk(mu_);
  return count_;
}

void ClosedEvent::Close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  cv_.notify_all();
}

void ClosedEvent::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [this] { return closed_; });
}

bool ClosedEvent::IsClosed() const {
  std::lock_guard lk(mu_);
  return closed_;
}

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

#include "device/channels.h"

#include <system_error>

#include "base/fatal.h"

namespace device {

void queueWriters::Add(int delta) {
  const int64_t now = count_.fetch_add(delta) + delta;
  if (now < 0) base::Fatal("negative queue writer count");
  if (now == 0 && delta != 0) close_();
}

queueWorkerSet::queueWorkerSet(int max, std::function<void()> enlist, std::function<void(int)> run,
                               std::function<void()> discharge, std::chrono::nanoseconds idle)
    : max_(max < 1 ? 1 : max),
      idle_(idle),
      enlist_(std::move(enlist)),
      run_(std::move(run)),
      discharge_(std::move(discharge)) {}

void queueWorkerSet::Start() {
  std::lock_guard lk(mu_);
  if (!startLocked()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
}

// Callers test the bound without the lock, so it is tested again under mu_, which keeps two
// callers at once from passing max_.
void queueWorkerSet::grow() {
  std::vector<std::thread> reaped;
  {
    std::lock_guard lk(mu_);
    for (auto it : finished_) {
      reaped.push_back(std::move(*it));
      threads_.erase(it);
    }
    finished_.clear();
    // No thread to be had: the running workers take the items in turn.
    if (!stopped_ && running_.load() < max_) (void)startLocked();
  }
  // Joined without mu_, so a worker still in discharge_ does not hold up others who need the lock.
  for (auto& t : reaped) t.join();
}

bool queueWorkerSet::startLocked() {
  int id;
  if (!ids_.empty()) {
    id = ids_.back();
    ids_.pop_back();
  } else {
    id = nextId_++;
  }
  auto it = threads_.emplace(threads_.end());
  enlist_();
  // Counted as free from here, so pushes meanwhile start no further worker for the same items.
  waiting_.fetch_add(1);
  running_.fetch_add(1);
  try {
    *it = std::thread([this, it, id] {
      waiting_.fetch_sub(1);
      run_(id);
      {
        // The starter holds mu_ until the thread is stored in *it, so finished_ never receives an
        // unset slot.
        std::lock_guard lk(mu_);
        running_.fetch_sub(1);
        if (id == 1) {
          stopped_ = true;
        } else {
          ids_.push_back(id);
        }
        // Join takes every thread itself.
        if (!joining_) finished_.push_back(it);
      }
      discharge_();
    });
  } catch (const std::system_error&) {
    waiting_.fetch_sub(1);
    running_.fetch_sub(1);
    threads_.erase(it);
    // If the first Start fails, id 1 goes back, so the next attempt starts worker 1 again and not
    // 2.
    ids_.push_back(id);
    discharge_();
    return false;
  }
  return true;
}

void queueWorkerSet::Join() {
  std::list<std::thread> all;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    joining_ = true;
    // Swapped out so the joins run without mu_, which ending workers still need.
    all.swap(threads_);
    finished_.clear();
  }
  const auto self = std::this_thread::get_id();
  for (auto& t : all) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      // A thread cannot join itself.
      t.detach();
    } else {
      t.join();
    }
  }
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

// The body runs before the members are destroyed, so c can still be emptied here.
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

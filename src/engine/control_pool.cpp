#include "engine/control_pool.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"

namespace engine {

// A connection as its worker serves it: the exchange tells it when it has nothing asked,
// and asks it whether to give way; a parked connection survives the exchange's Close.
class ControlPool::pooledConn final : public device::IpcConn {
 public:
  pooledConn(std::shared_ptr<Slot> slot, std::shared_ptr<ControlPool> pool)
      : slot_(std::move(slot)), pool_(std::move(pool)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return slot_->conn->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return slot_->conn->Write(data); }
  base::Error Close() override {
    {
      std::lock_guard lk(pool_->mu_);
      if (slot_->park) return {};
    }
    return slot_->conn->Close();
  }
  void SetDeadline(std::chrono::steady_clock::time_point d) override { slot_->conn->SetDeadline(d); }
  Input PeekInput() const override { return slot_->conn->PeekInput(); }
  void Idle(bool idle) override {
    std::lock_guard lk(pool_->mu_);
    // Idle since a request ended; a connection taken from the queue has been idle since it came.
    if (idle && !slot_->idle) slot_->idleSince = Clock::now();
    if (!idle) slot_->evict = false;  // a request came: it is no longer the idlest
    slot_->idle = idle;
  }
  bool GiveWay() override { return pool_->giveWay(*slot_); }
  std::chrono::nanoseconds IdleCheck() const override {
    return pool_->Waiting() > 0 ? std::chrono::nanoseconds(kIdleCheckBusy) : std::chrono::nanoseconds(kIdleCheckQuiet);
  }

 private:
  const std::shared_ptr<Slot> slot_;
  const std::shared_ptr<ControlPool> pool_;
};

// std::thread reports a failed start by throwing; this turns it into an error that Submit can
// handle.
base::Error SpawnDetached(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
  } catch (const std::system_error& e) {
    return base::Error::New(e.code().message());
  }
  return {};
}

std::shared_ptr<ControlPool> ControlPool::New(Serve serve, device::Logger log, Limits limits, Spawn spawn) {
  return std::make_shared<ControlPool>(std::move(serve), std::move(log), limits,
                                       spawn ? std::move(spawn) : Spawn(SpawnDetached));
}

ControlPool::ControlPool(Serve serve, device::Logger log, Limits limits, Spawn spawn)
    : serve_(std::move(serve)), log_(std::move(log)), limits_(limits), spawn_(std::move(spawn)) {}

// Leaves out connections an idle worker is about to take: 3 queued with 1 idle gives 2. The
// comparison keeps the unsigned difference from wrapping when more workers are idle than
// connections queued.
size_t ControlPool::Waiting() const {
  std::lock_guard lk(mu_);
  return waiting_.size() > idle_ ? waiting_.size() - idle_ : 0;
}

void ControlPool::Close() {
  std::unique_lock lk(mu_);
  closed_ = true;
  std::deque<std::shared_ptr<Slot>> dropped = std::move(waiting_);
  waiting_.clear();
  cv_.notify_all();
  lk.unlock();
  for (auto& s : dropped) (void)s->conn->Close();
}

bool ControlPool::asked(const Slot& s) { return s.conn->PeekInput() == device::IpcConn::Input::kPending; }

size_t ControlPool::requestsQueuedLocked() const {
  return static_cast<size_t>(
      std::count_if(waiting_.begin(), waiting_.end(), [](const auto& s) { return asked(*s); }));
}

// Asked by a served connection that waited a while with nothing asked.
bool ControlPool::giveWay(Slot& s) {
  std::lock_guard lk(mu_);
  // A request (or the end) that arrived since the wait ended is read first.
  if (s.conn->PeekInput() != device::IpcConn::Input::kNothing) {
    s.evict = false;
    return false;
  }
  if (s.evict) return true;
  // Requests queued beyond the free workers need this one's worker; the connection itself waits
  // in the queue for its own next request.
  if (!closed_ && requestsQueuedLocked() > idle_) {
    s.park = true;
    return true;
  }
  return false;
}

// Makes room for one more in the queue: a connection whose client has gone, or else the one
// idle the longest, gives way; a queued one at once (returned, for the caller to close outside
// the lock), a served one at its next idle look (the queue holds one more until then). A
// connection with a request sent and not yet read is not idle. False when every connection has
// a request in progress or waiting.
bool ControlPool::evictIdlest(std::shared_ptr<device::IpcConn>& closeNow) {
  using Input = device::IpcConn::Input;
  std::shared_ptr<Slot> victim;
  bool queued = false, gone = false;
  auto consider = [&](const std::shared_ptr<Slot>& s, bool inQueue) {
    if (gone) return;
    const Input in = s->conn->PeekInput();
    if (in == Input::kPending) return;
    gone = in == Input::kEnded;
    if (gone || !victim || s->idleSince < victim->idleSince) {
      victim = s;
      queued = inQueue;
    }
  };
  for (const auto& s : waiting_) consider(s, true);
  for (const auto& s : serving_) {
    if (s->evict || s->park) continue;
    // A client that has gone may not be idle yet: its worker may still be writing the last reply.
    if (s->idle || (!gone && s->conn->PeekInput() == Input::kEnded)) consider(s, false);
  }
  if (!victim) return false;
  if (queued) {
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), victim));
    closeNow = victim->conn;
  } else {
    victim->evict = true;
  }
  return true;
}

void ControlPool::Submit(std::unique_ptr<device::IpcConn> conn) {
  std::unique_lock lk(mu_);
  if (closed_) {
    lk.unlock();
    (void)conn->Close();
    return;
  }
  // A worker that is idle (or still starting) takes one of the queued at once; served
  // connections told to go leave their place to one more.
  const size_t leaving =
      static_cast<size_t>(std::count_if(serving_.begin(), serving_.end(), [](const auto& s) { return s->evict; }));
  std::shared_ptr<device::IpcConn> evicted;
  if (waiting_.size() >= limits_.waiting + idle_ + leaving && !evictIdlest(evicted)) {
    const size_t n = waiting_.size() - std::min(idle_, waiting_.size());
    lk.unlock();
    (void)conn->Close();
    log_.Errorf("Control connection refused: %d clients are waiting already, none of them idle", n);
    return;
  }
  auto slot = std::make_shared<Slot>();
  slot->conn = std::shared_ptr<device::IpcConn>(std::move(conn));
  slot->idleSince = Clock::now();
  waiting_.push_back(std::move(slot));
  if (idle_ >= waiting_.size() || workers_ >= limits_.workers) {
    cv_.notify_one();
    lk.unlock();
    if (evicted) (void)evicted->Close();
    return;
  }
  ++workers_;
  ++idle_;
  lk.unlock();
  if (evicted) (void)evicted->Close();
  base::Error err = spawn_([self = shared_from_this()] { self->worker(); });
  if (!err) return;
  lk.lock();
  --workers_;
  --idle_;
  // The workers there are take it in their turn; with none, nobody would.
  if (workers_ > 0) return;
  std::deque<std::shared_ptr<Slot>> refused = std::move(waiting_);
  waiting_.clear();
  lk.unlock();
  for (auto& s : refused) (void)s->conn->Close();
  log_.Errorf("Control connection refused: no thread to serve it: %v", err);
}

void ControlPool::worker() {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return !waiting_.empty() || closed_; });
    if (closed_) {
      --idle_;
      --workers_;
      return;
    }
    --idle_;
    // A request waiting goes first; otherwise the longest queued, which may be about to ask.
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [](const auto& s) { return asked(*s); });
    if (it == waiting_.end()) it = waiting_.begin();
    std::shared_ptr<Slot> slot = std::move(*it);
    waiting_.erase(it);
    serving_.push_back(slot);
    lk.unlock();
    serve_(std::make_unique<pooledConn>(slot, shared_from_this()));
    lk.lock();
    serving_.erase(std::find(serving_.begin(), serving_.end(), slot));
    if (slot->park) {
      slot->park = false;
      slot->evict = false;
      slot->idle = true;
      if (closed_) {
        lk.unlock();
        (void)slot->conn->Close();
        lk.lock();
      } else {
        waiting_.push_back(std::move(slot));
      }
    }
    ++idle_;
  }
}

}  // namespace engine

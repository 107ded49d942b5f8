/*
 * Serves control connections on a bounded set of detached threads that are started on demand.
 * Submit queues a connection and wakes a worker or spawns one; the worker wraps it in a
 * pooledConn, which lets the exchange ask whether others wait, and serves it outside the lock.
 * `mu_` guards the queue and the counters, where `idle_` also includes workers still starting.
 * Pools must be owned by a shared_ptr, as New arranges, because workers and connections keep the
 * pool alive.
 */
#include "engine/control_pool.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/format.h"

namespace engine {

namespace {

// A connection as its worker serves it: it tells the exchange whether others wait.
class pooledConn final : public device::IpcConn {
 public:
  pooledConn(std::unique_ptr<device::IpcConn> conn, std::shared_ptr<const ControlPool> pool,
             std::chrono::nanoseconds queuedFor)
      : conn_(std::move(conn)), pool_(std::move(pool)), queuedFor_(queuedFor) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override { return conn_->Read(buf); }
  base::Error Write(std::span<const uint8_t> data) override { return conn_->Write(data); }
  base::Error Close() override { return conn_->Close(); }
  void SetDeadline(std::chrono::steady_clock::time_point d) override { conn_->SetDeadline(d); }
  bool OthersWaiting() const override { return pool_->Waiting() > 0; }
  std::chrono::nanoseconds QueuedFor() const override { return queuedFor_; }

 private:
  std::unique_ptr<device::IpcConn> conn_;
  std::shared_ptr<const ControlPool> pool_;
  const std::chrono::nanoseconds queuedFor_;
};

}  // namespace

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
  // Moved out so the connections are closed without the lock. Those already being served run to
  // their end.
  std::deque<queued> dropped = std::move(waiting_);
  waiting_.clear();
  cv_.notify_all();
  lk.unlock();
  for (auto& q : dropped) (void)q.conn->Close();
}

void ControlPool::Submit(std::unique_ptr<device::IpcConn> conn) {
  std::unique_lock lk(mu_);
  if (closed_) {
    lk.unlock();
    (void)conn->Close();
    return;
  }
  // A worker that is idle (or still starting) takes one of the queued at once.
  if (waiting_.size() >= limits_.waiting + idle_) {
    const size_t n = waiting_.size() - idle_;
    lk.unlock();
    (void)conn->Close();
    log_.Errorf("Control connection refused: %d clients are waiting already", n);
    return;
  }
  waiting_.push_back({std::move(conn), std::chrono::steady_clock::now()});
  if (idle_ >= waiting_.size() || workers_ >= limits_.workers) {
    cv_.notify_one();
    return;
  }
  // Counted before the thread exists, so another Submit during the unlocked start sees this worker
  // and the limit holds.
  ++workers_;
  ++idle_;
  lk.unlock();
  base::Error err = spawn_([self = shared_from_this()] { self->worker(); });
  if (!err) return;
  lk.lock();
  --workers_;
  --idle_;
  // The workers there are take it in their turn; with none, nobody would.
  if (workers_ > 0) return;
  std::deque<queued> refused = std::move(waiting_);
  waiting_.clear();
  lk.unlock();
  for (auto& q : refused) (void)q.conn->Close();
  log_.Errorf("Control connection refused: no thread to serve it: %v", err);
}

// Starts already counted as idle by Submit, so the count goes up only after a connection was
// served.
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
    queued q = std::move(waiting_.front());
    waiting_.pop_front();
    lk.unlock();
    const auto queuedFor = std::chrono::steady_clock::now() - q.since;
    serve_(std::make_unique<pooledConn>(std::move(q.conn), shared_from_this(), queuedFor));
    lk.lock();
    ++idle_;
  }
}

}  // namespace engine

// The workers that serve control connections: a few threads of their own, made on
// demand and kept, so connections come and go without threads (and their allocator
// arenas) coming and going with them.
//
// A worker is spent on a request, not on a connection: a served connection that has
// nothing asked goes back to the queue when a queued one has a request waiting, and when
// the queue is full the connection idle the longest is closed for the newcomer. A
// connection with a request in progress, or with one sent and not yet read, is never
// closed as idle.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"
#include "device/logger.h"
#include "device/uapi.h"

namespace engine {

struct ControlLimits {
  size_t workers = 4;   // connections served at once
  size_t waiting = 16;  // connections waiting for a worker; beyond, the idlest gives way
};

class ControlPool : public std::enable_shared_from_this<ControlPool> {
 public:
  // Serves one connection to its end and closes it.
  using Serve = std::function<void(std::unique_ptr<device::IpcConn>)>;
  // Starts `fn` on a detached thread of its own, or returns why it could not.
  using Spawn = std::function<base::Error(std::function<void()> fn)>;
  using Limits = ControlLimits;
  using Clock = std::chrono::steady_clock;

  // How often a served connection with nothing asked looks whether it should give way:
  // often while others are queued, seldom when nobody is.
  static constexpr std::chrono::milliseconds kIdleCheckBusy{50};
  static constexpr std::chrono::milliseconds kIdleCheckQuiet{250};

  static std::shared_ptr<ControlPool> New(Serve serve, device::Logger log, Limits limits = {}, Spawn spawn = {});

  // Takes the connection: a worker serves it now or once one is free. When the queue is
  // full, the connection idle the longest (queued or served) is closed to make room; when
  // none is idle, or no worker is there and none can be made, the newcomer is refused
  // (closed, one error line). Any thread; never blocks on a client.
  void Submit(std::unique_ptr<device::IpcConn> conn);
  // Connections waiting with no worker free for them.
  size_t Waiting() const;
  // Refuses further connections and closes the waiting ones; each worker ends once the
  // connection it serves has ended. Returns at once.
  void Close();

  ControlPool(Serve serve, device::Logger log, Limits limits, Spawn spawn);

  // One connection the pool holds, queued or served. Guarded by the pool's lock.
  struct Slot {
    std::shared_ptr<device::IpcConn> conn;
    Clock::time_point idleSince;  // when it last had nothing asked
    bool idle = true;             // nothing of a request read (always so while queued)
    bool evict = false;           // served: closes at its next idle look, unless a request came
    bool park = false;            // served: goes back to the queue instead of being closed
  };

 private:
  class pooledConn;
  void worker();
  bool evictIdlest(std::shared_ptr<device::IpcConn>& closeNow);
  bool giveWay(Slot& s);
  size_t requestsQueuedLocked() const;
  // A request has been sent on it and waits to be read.
  static bool asked(const Slot& s);

  const Serve serve_;
  const device::Logger log_;
  const Limits limits_;
  const Spawn spawn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Slot>> waiting_;
  std::vector<std::shared_ptr<Slot>> serving_;
  size_t workers_ = 0;
  size_t idle_ = 0;  // workers waiting for a connection, or starting
  bool closed_ = false;
};

// std::thread, detached; the failure to get one is an error, not an exception.
base::Error SpawnDetached(std::function<void()> fn);

}  // namespace engine

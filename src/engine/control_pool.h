// The workers that serve control connections: a few threads of their own, made on
// demand and kept, so connections come and go without threads (and their allocator
// arenas) coming and going with them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "device/logger.h"
#include "device/uapi.h"

namespace engine {

struct ControlLimits {
  size_t workers = 4;   // connections served at once
  size_t waiting = 16;  // connections waiting for a worker; further ones are closed
};

class ControlPool : public std::enable_shared_from_this<ControlPool> {
 public:
  // Serves one connection to its end and closes it.
  using Serve = std::function<void(std::unique_ptr<device::IpcConn>)>;
  // Starts `fn` on a detached thread of its own, or returns why it could not.
  using Spawn = std::function<base::Error(std::function<void()> fn)>;
  using Limits = ControlLimits;

  static std::shared_ptr<ControlPool> New(Serve serve, device::Logger log, Limits limits = {}, Spawn spawn = {});

  // Takes the connection: a worker serves it now or once one is free. Refused (closed, one
  // error line) when too many wait already, or when no worker is there and none can be made.
  // Any thread; never blocks on a client.
  void Submit(std::unique_ptr<device::IpcConn> conn);
  // Connections waiting with no worker free for them.
  size_t Waiting() const;
  // Refuses further connections and closes the waiting ones; each worker ends once the
  // connection it serves has ended. Returns at once.
  void Close();

  ControlPool(Serve serve, device::Logger log, Limits limits, Spawn spawn);

 private:
  void worker();

  const Serve serve_;
  const device::Logger log_;
  const Limits limits_;
  const Spawn spawn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  struct queued {
    std::unique_ptr<device::IpcConn> conn;
    std::chrono::steady_clock::time_point since;
  };
  std::deque<queued> waiting_;
  size_t workers_ = 0;
  size_t idle_ = 0;  // workers waiting for a connection, or starting
  bool closed_ = false;
};

// std::thread, detached; the failure to get one is an error, not an exception.
base::Error SpawnDetached(std::function<void()> fn);

}  // namespace engine

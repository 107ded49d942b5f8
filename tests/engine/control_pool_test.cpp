// The pool of configuration workers: a bounded number served at once, a bounded
// queue, refusals that leave the engine running, and threads that are kept.
#include "engine/control_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class CountingConn : public device::IpcConn {
 public:
  explicit CountingConn(std::atomic<int>& closes) : closes_(closes) {}
  base::Result<size_t> Read(std::span<uint8_t>) override { return {0, device::ErrEndOfStream()}; }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Close() override {
    if (!closed_.exchange(true)) ++closes_;
    return {};
  }

 private:
  std::atomic<int>& closes_;
  std::atomic<bool> closed_{false};
};

// Serving blocks until released; records how many were served at once.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, most = 0, served = 0;
  std::vector<bool> sawOthersWaiting;

  void Serve(std::unique_ptr<device::IpcConn> c) {
    std::unique_lock lk(mu);
    ++inside;
    most = std::max(most, inside);
    sawOthersWaiting.push_back(c->OthersWaiting());
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
    --inside;
    c->Close();
    ++served;
    cv.notify_all();
  }
  bool WaitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, pred);
  }
};

// Worker threads the test owns: joined at its end, after the pool was closed.
struct Threads {
  std::mutex mu;
  std::vector<std::thread> all;
  std::atomic<int> spawned{0};
  std::atomic<bool> fail{false};
  engine::ControlPool::Spawn Spawner() {
    return [this](std::function<void()> fn) -> base::Error {
      if (fail.load()) return base::Error::New("resource temporarily unavailable");
      ++spawned;
      std::lock_guard lk(mu);
      all.emplace_back(std::move(fn));
      return {};
    };
  }
  ~Threads() {
    for (auto& t : all) {
      if (t.joinable()) t.detach();  // a test that failed before closing its pool
    }
  }
  void JoinAfter(engine::ControlPool& pool) {
    pool.Close();
    std::lock_guard lk(mu);
    for (auto& t : all) t.join();
  }
};

struct Lines {
  std::mutex mu;
  std::vector<std::string> errors;
  device::Logger Logger() {
    return device::Logger({}, [this](std::string_view m) {
      std::lock_guard lk(mu);
      errors.emplace_back(m);
    });
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return errors;
  }
};

TEST(ControlPoolTest, ServesAFewAtOnceQueuesSomeAndRefusesTheRest) {
  Gate gate;
  Lines log;
  std::atomic<int> closes{0};
  Threads threads;
  auto pool = engine::ControlPool::New([&](auto c) { gate.Serve(std::move(c)); }, log.Logger(), {2, 3},
                                       threads.Spawner());
  for (int i = 0; i < 7; ++i) pool->Submit(std::make_unique<CountingConn>(closes));
  ASSERT_TRUE(gate.WaitFor([&] { return gate.inside == 2; }));
  EXPECT_EQ(pool->Waiting(), 3u);
  EXPECT_EQ(closes.load(), 2);  // the two beyond the queue, closed at once
  EXPECT_EQ(log.Get(), std::vector<std::string>(2, "Control connection refused: 3 clients are waiting already"));
  {
    std::lock_guard lk(gate.mu);
    gate.open = true;
    gate.cv.notify_all();
  }
  ASSERT_TRUE(gate.WaitFor([&] { return gate.served == 5; }));
  EXPECT_EQ(gate.most, 2);
  EXPECT_EQ(closes.load(), 7);
  // Connections served while others queued were told so; the worker threads were kept. The
  // first two may have started before the rest were submitted; the first one taken from the
  // queue left at least one behind it.
  ASSERT_EQ(gate.sawOthersWaiting.size(), 5u);
  EXPECT_TRUE(gate.sawOthersWaiting[2]);
  // One after the other, as a parent configuring peers over fresh connections does.
  for (int i = 1; i <= 50; ++i) {
    pool->Submit(std::make_unique<CountingConn>(closes));
    ASSERT_TRUE(gate.WaitFor([&] { return gate.served == 5 + i; }));
  }
  EXPECT_EQ(threads.spawned.load(), 2);
  EXPECT_FALSE(gate.sawOthersWaiting.back());
  threads.JoinAfter(*pool);
  // A closed pool refuses at once.
  const int before = closes.load();
  pool->Submit(std::make_unique<CountingConn>(closes));
  EXPECT_EQ(closes.load(), before + 1);
}

TEST(ControlPoolTest, NoThreadRefusesTheConnectionAndLaterOnesAreServed) {
  Gate gate;
  gate.open = true;
  Lines log;
  std::atomic<int> closes{0};
  Threads threads;
  threads.fail.store(true);
  auto pool = engine::ControlPool::New([&](auto c) { gate.Serve(std::move(c)); }, log.Logger(), {},
                                       threads.Spawner());
  pool->Submit(std::make_unique<CountingConn>(closes));
  EXPECT_EQ(closes.load(), 1);
  EXPECT_EQ(pool->Waiting(), 0u);
  EXPECT_EQ(log.Get(), std::vector<std::string>{
                           "Control connection refused: no thread to serve it: resource temporarily unavailable"});
  threads.fail.store(false);
  pool->Submit(std::make_unique<CountingConn>(closes));
  ASSERT_TRUE(gate.WaitFor([&] { return gate.served == 1; }));
  // With one worker there, a failure to add another only queues the connection.
  threads.fail.store(true);
  for (int i = 0; i < 3; ++i) pool->Submit(std::make_unique<CountingConn>(closes));
  ASSERT_TRUE(gate.WaitFor([&] { return gate.served == 4; }));
  EXPECT_EQ(log.Get().size(), 1u);
  threads.JoinAfter(*pool);
}

}  // namespace

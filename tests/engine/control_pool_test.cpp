// The pool of configuration workers: a bounded number served at once, a bounded
// queue whose idlest connection gives way to a newcomer, refusals only when nobody is
// idle, and threads that are kept.
#include "engine/control_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/uapi_serve.h"
#include "device/uapi_testing.h"

namespace {

using namespace std::chrono_literals;

// A connection whose request, when `asked`, has been sent and waits to be read.
class CountingConn : public device::IpcConn {
 public:
  explicit CountingConn(std::atomic<int>& closes, bool asked = false) : closes_(closes), asked_(asked) {}
  base::Result<size_t> Read(std::span<uint8_t>) override { return {0, device::ErrEndOfStream()}; }
  Input PeekInput() const override { return asked_ ? Input::kPending : Input::kNothing; }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Close() override {
    if (!closed_.exchange(true)) ++closes_;
    return {};
  }

 private:
  std::atomic<int>& closes_;
  const bool asked_;
  std::atomic<bool> closed_{false};
};

// Serving is one request that lasts until released; records how many were served at once
// and how often each would have looked at whether to give way.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int inside = 0, most = 0, served = 0;
  std::vector<std::chrono::nanoseconds> idleChecks;

  void Serve(std::unique_ptr<device::IpcConn> c) {
    c->Idle(false);
    std::unique_lock lk(mu);
    ++inside;
    most = std::max(most, inside);
    idleChecks.push_back(c->IdleCheck());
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

TEST(ControlPoolTest, ServesAFewAtOnceQueuesSomeAndRefusesOnlyWhenNoneIsIdle) {
  Gate gate;
  Lines log;
  std::atomic<int> closes{0};
  Threads threads;
  auto pool = engine::ControlPool::New([&](auto c) { gate.Serve(std::move(c)); }, log.Logger(), {2, 3},
                                       threads.Spawner());
  // Every one of them has its request sent: none can give way.
  for (int i = 0; i < 7; ++i) pool->Submit(std::make_unique<CountingConn>(closes, true));
  ASSERT_TRUE(gate.WaitFor([&] { return gate.inside == 2; }));
  EXPECT_EQ(pool->Waiting(), 3u);
  EXPECT_EQ(closes.load(), 2);  // the two beyond the queue, closed at once
  EXPECT_EQ(log.Get(), std::vector<std::string>(
                           2, "Control connection refused: 3 clients are waiting already, none of them idle"));
  {
    std::lock_guard lk(gate.mu);
    gate.open = true;
    gate.cv.notify_all();
  }
  ASSERT_TRUE(gate.WaitFor([&] { return gate.served == 5; }));
  EXPECT_EQ(gate.most, 2);
  EXPECT_EQ(closes.load(), 7);
  // Connections served while others queued look often whether to give way; the worker threads
  // were kept. The first two may have started before the rest were submitted; the first one
  // taken from the queue left at least one behind it.
  ASSERT_EQ(gate.idleChecks.size(), 5u);
  EXPECT_EQ(gate.idleChecks[2], engine::ControlPool::kIdleCheckBusy);
  // One after the other, as a parent configuring peers over fresh connections does.
  for (int i = 1; i <= 50; ++i) {
    pool->Submit(std::make_unique<CountingConn>(closes));
    ASSERT_TRUE(gate.WaitFor([&] { return gate.served == 5 + i; }));
  }
  EXPECT_EQ(threads.spawned.load(), 2);
  EXPECT_EQ(gate.idleChecks.back(), engine::ControlPool::kIdleCheckQuiet);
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

// Clients of a pool whose workers run the real exchange over in-memory pipes; a get is
// answered with its errno line alone.
class ExchangePoolTest : public testing::Test {
 protected:
  using PipeEnd = device::testing::PipeEnd;
  struct Client {
    std::unique_ptr<PipeEnd> end;
    std::shared_ptr<PipeEnd> server;  // outlives the pool's hold on it
  };
  // The pool's view of a server end the test keeps.
  class Held final : public device::IpcConn {
   public:
    explicit Held(std::shared_ptr<PipeEnd> end) : end_(std::move(end)) {}
    base::Result<size_t> Read(std::span<uint8_t> buf) override { return end_->Read(buf); }
    base::Error Write(std::span<const uint8_t> data) override { return end_->Write(data); }
    base::Error Close() override { return end_->Close(); }
    void SetDeadline(std::chrono::steady_clock::time_point d) override { end_->SetDeadline(d); }
    Input PeekInput() const override { return end_->PeekInput(); }

   private:
    std::shared_ptr<PipeEnd> end_;
  };

  void Start(engine::ControlLimits limits) {
    pool_ = engine::ControlPool::New(
        [this](std::unique_ptr<device::IpcConn> c) {
          device::ipcServe(
              *c, log_.Logger(), [](device::IpcWriter&) { return base::Error(); },
              [](device::IpcReader&) { return base::Error(); }, 2s);
        },
        log_.Logger(), limits, threads_.Spawner());
  }
  void TearDown() override {
    if (!pool_) return;
    for (auto& c : clients_) c.end->Close();
    threads_.JoinAfter(*pool_);
  }
  // A client connects; index into clients_.
  size_t Connect() {
    auto [client, server] = device::testing::PipePair();
    std::shared_ptr<PipeEnd> kept(std::move(server));
    clients_.push_back({std::move(client), kept});
    pool_->Submit(std::make_unique<Held>(kept));
    return clients_.size() - 1;
  }
  // The reply to `request` on client `i`, or what arrived before it failed or 3 s passed.
  std::string Ask(size_t i, const std::string& request) {
    PipeEnd& c = *clients_[i].end;
    if (!request.empty() && c.Send(request)) return "(send failed)";
    c.SetDeadline(std::chrono::steady_clock::now() + 3s);
    std::string reply;
    uint8_t buf[256];
    while (!reply.ends_with("\n\n")) {
      auto [n, err] = c.Read(buf);
      if (err) return reply + "(" + err.Message() + ")";
      reply.append(reinterpret_cast<const char*>(buf), n);
    }
    return reply;
  }
  // The pool has closed client i's connection, waiting up to 2 s for it.
  bool ClosedByPool(size_t i) {
    for (int k = 0; k < 200 && clients_[i].server->closes() == 0; ++k) std::this_thread::sleep_for(10ms);
    return clients_[i].server->closes() > 0;
  }
  bool WaitUntil(const std::function<bool()>& pred) {
    for (int k = 0; k < 200 && !pred(); ++k) std::this_thread::sleep_for(10ms);
    return pred();
  }

  Lines log_;
  Threads threads_;
  std::shared_ptr<engine::ControlPool> pool_;
  std::vector<Client> clients_;
};

// A full pool of clients that never ask anything: each newcomer is answered at once, and the
// one that gives way is the connection idle the longest, served or queued.
TEST_F(ExchangePoolTest, IdleConnectionsGiveWayToNewcomersOldestFirst) {
  Start({2, 3});
  for (int i = 0; i < 5; ++i) {
    Connect();
    std::this_thread::sleep_for(5ms);  // idle times apart
  }
  ASSERT_TRUE(WaitUntil([&] { return pool_->Waiting() == 3; }));
  for (size_t k = 0; k < 3; ++k) {
    const size_t newcomer = Connect();
    EXPECT_EQ(Ask(newcomer, "get=1\n\n"), "errno=0\n\n") << "newcomer " << k;
    EXPECT_TRUE(ClosedByPool(k)) << "idlest " << k;
    for (size_t later = k + 1; later < 5; ++later) EXPECT_EQ(clients_[later].server->closes(), 0) << later;
  }
  // Those left waiting with nothing asked are still served when they ask.
  EXPECT_EQ(Ask(3, "get=1\n\n"), "errno=0\n\n");
  EXPECT_EQ(Ask(4, "get=1\n\n"), "errno=0\n\n");
  EXPECT_TRUE(log_.Get().empty());
}

// A request in progress, or sent and waiting in the queue, is never dropped as idle: with
// nobody idle the newcomer is refused, and once the requests are answered their clients are
// idle and the next newcomer gets a place.
TEST_F(ExchangePoolTest, RequestInProgressOrWaitingIsNeverDroppedAsIdle) {
  Start({1, 2});
  const size_t busy = Connect();
  ASSERT_FALSE(clients_[busy].end->Send("get=1\n"));  // its last line feed still to come
  ASSERT_TRUE(WaitUntil([&] { return pool_->Waiting() == 0; }));
  std::this_thread::sleep_for(100ms);  // well into the request
  const size_t a = Connect(), b = Connect();
  ASSERT_FALSE(clients_[a].end->Send("get=1\n\n"));
  ASSERT_FALSE(clients_[b].end->Send("get=1\n\n"));
  const size_t refused = Connect();
  EXPECT_TRUE(ClosedByPool(refused));
  EXPECT_EQ(log_.Get(), std::vector<std::string>{
                            "Control connection refused: 2 clients are waiting already, none of them idle"});
  EXPECT_EQ(Ask(busy, "\n"), "errno=0\n\n");
  EXPECT_EQ(Ask(a, ""), "errno=0\n\n");
  EXPECT_EQ(Ask(b, ""), "errno=0\n\n");
  for (size_t i : {busy, a, b}) EXPECT_EQ(clients_[i].server->closes(), 0) << i;
  // All idle now: the one answered first gives way.
  const size_t next = Connect();
  EXPECT_EQ(Ask(next, "get=1\n\n"), "errno=0\n\n");
  EXPECT_TRUE(ClosedByPool(busy));
  EXPECT_EQ(Ask(a, "get=1\n\n"), "errno=0\n\n");
}

}  // namespace

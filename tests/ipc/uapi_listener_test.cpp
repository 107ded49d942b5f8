// UAPIListener over a scripted platform listener: the hand-over between its accept thread
// and Accept, on every platform.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "conn/conn.h"
#include "ipc/uapi.h"

namespace {

using namespace std::chrono_literals;

// Drives UAPIListener without sockets: a test queues connections and errors in a Script,
// ScriptedListener hands them out one by one as the platform listener, and FakeConn counts its
// closes. The test and the listener share the Script through a shared_ptr, so it can still be
// inspected once the UAPIListener is gone. One mutex guards its queue and flags, and one condition
// variable serves both the blocked Accept and WaitTaken.
class FakeConn final : public ipc::Conn {
 public:
  FakeConn(int number, std::shared_ptr<std::atomic<int>> closes) : id(number), closes_(std::move(closes)) {}
  base::Result<size_t> Read(std::span<uint8_t>) override { return {0, device::ErrEndOfStream()}; }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  // Only an explicit Close counts; destroying a FakeConn leaves the counter alone.
  base::Error Close() override {
    ++*closes_;
    return {};
  }
  const int id;

 private:
  std::shared_ptr<std::atomic<int>> closes_;
};

// What the test feeds the platform listener; it outlives the UAPIListener that owns the listener.
struct Script {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<base::Result<std::unique_ptr<ipc::Conn>>> results;
  bool closed = false;
  // Results that have left the queue through Accept, errors included.
  int taken = 0;
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);

  void Push(int id) {
    std::lock_guard lk(mu);
    results.push_back({std::make_unique<FakeConn>(id, closes), {}});
    cv.notify_all();
  }
  void PushError(base::Error err) {
    std::lock_guard lk(mu);
    results.push_back({nullptr, std::move(err)});
    cv.notify_all();
  }
  // Waits (bounded) until the accept thread has taken n results.
  bool WaitTaken(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return taken >= n; });
  }
};

class ScriptedListener final : public ipc::Listener {
 public:
  explicit ScriptedListener(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  base::Result<std::unique_ptr<ipc::Conn>> Accept() override {
    std::unique_lock lk(s_->mu);
    s_->cv.wait(lk, [&] { return s_->closed || !s_->results.empty(); });
    // Tested before the queue, so once closed, results still queued are not delivered. The %w
    // wrapping lets Is() find ErrNetClosed beneath the added text.
    if (s_->closed) return {nullptr, base::Errorf("accept: %w", conn::ErrNetClosed())};
    auto r = std::move(s_->results.front());
    s_->results.pop_front();
    ++s_->taken;
    // Wakes WaitTaken, which waits on the same condition variable for taken to grow.
    s_->cv.notify_all();
    return r;
  }
  base::Error Close() override {
    std::lock_guard lk(s_->mu);
    s_->closed = true;
    s_->cv.notify_all();
    return {};
  }
  std::string Addr() const override { return "scripted"; }

 private:
  std::shared_ptr<Script> s_;
};

// The cast holds because Script queues no other kind of connection; -1 means there is none.
int idOf(const base::Result<std::unique_ptr<ipc::Conn>>& r) {
  return r.value ? static_cast<const FakeConn&>(*r.value).id : -1;
}

TEST(UAPIListener, HandsOverConnectionsInOrderThenTheFirstErrorForever) {
  auto s = std::make_shared<Script>();
  ipc::UAPIListener l(std::make_unique<ScriptedListener>(s));
  EXPECT_EQ(l.Addr(), "scripted");
  s->Push(1);
  s->Push(2);
  s->Push(3);
  s->PushError(base::Errorf("accept: broken"));
  s->Push(4);  // never reached: the first error ends the accept thread
  for (int want : {1, 2, 3}) {
    auto r = l.Accept();
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(idOf(r), want);
  }
  // Asking twice shows that the error is kept and not used up by the first Accept.
  for (int i = 0; i < 2; ++i) {
    auto r = l.Accept();
    EXPECT_FALSE(r.value);
    EXPECT_EQ(r.err.Message(), "accept: broken");
  }
  EXPECT_EQ(s->closes->load(), 0);  // handed-out connections belong to their takers
}

TEST(UAPIListener, CloseWakesAWaitingAccept) {
  auto s = std::make_shared<Script>();
  ipc::UAPIListener l(std::make_unique<ScriptedListener>(s));
  base::Result<std::unique_ptr<ipc::Conn>> got;
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    got = l.Accept();
    returned = true;
  });
  // Gives the waiter time to block in Accept, so that Close has to wake it.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned.load());
  EXPECT_FALSE(l.Close());
  waiter.join();
  EXPECT_FALSE(got.value);
  EXPECT_TRUE(got.err.Is(conn::ErrNetClosed())) << got.err.Message();
  EXPECT_TRUE(l.Accept().err.Is(conn::ErrNetClosed()));
}

TEST(UAPIListener, DestructionClosesTheConnectionNobodyTook) {
  auto s = std::make_shared<Script>();
  {
    ipc::UAPIListener l(std::make_unique<ScriptedListener>(s));
    s->Push(1);
    // Without this wait the connection could still sit in the Script's queue when the listener is
    // destroyed; nobody would close it and the count would stay 0.
    ASSERT_TRUE(s->WaitTaken(1));
  }
  EXPECT_EQ(s->closes->load(), 1);
  EXPECT_TRUE(s->closed);
}

TEST(UAPIListener, ValidateName) {
  // The explicit length 5 keeps the embedded NUL, where a plain literal would end at "nul".
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("/etc/x"), std::string("back\\slash"), std::string("nul\0x", 5)}) {
    EXPECT_TRUE(ipc::ValidateName(bad)) << bad;
  }
  // Leading dots are fine as long as the whole name is not "." or "..", and so are bytes outside
  // ASCII.
  for (const char* good : {"tun0", "wg-0.x", ".hidden", "..double", "Туннель"}) {
    EXPECT_FALSE(ipc::ValidateName(good)) << good;
  }
}

}  // namespace

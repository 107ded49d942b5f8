// How a receive worker treats errors of its receive function.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <mutex>

#include "datapath_fixture.h"

namespace {

using namespace datapathtest;

// A bind whose one receive function returns the scripted errors in order, then waits for
// Close and reports the closed connection.
class ScriptedBind final : public conn::Bind {
 public:
  explicit ScriptedBind(std::deque<base::Error> errors) : errors_(std::move(errors)) {}
  int BatchSize() override { return 1; }
  base::Error Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    return {};
  }
  conn::OpenResult Open(uint16_t) override {
    std::lock_guard lk(mu_);
    closed_ = false;
    conn::OpenResult r;
    r.port = 4242;
    r.fns.push_back({[this](std::span<const std::span<uint8_t>>, std::span<int64_t>,
                            std::span<conn::EndpointPtr>) -> base::Result<int64_t> {
                       std::unique_lock rl(mu_);
                       ++calls;
                       if (!errors_.empty()) {
                         base::Error e = errors_.front();
                         errors_.pop_front();
                         return {0, e};
                       }
                       cv_.wait(rl, [&] { return closed_; });
                       return {0, base::Errorf("receive: %w", conn::ErrNetClosed())};
                     },
                     "v4"});
    return r;
  }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view) override {
    return {nullptr, base::Error::New("no endpoints")};
  }
  base::Error Send(std::span<const std::span<const uint8_t>>, const conn::Endpoint&) override { return {}; }
  base::Error SetMark(uint32_t) override { return {}; }

  int calls = 0;  // under mu_

  int Calls() {
    std::lock_guard lk(mu_);
    return calls;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Error> errors_;
  bool closed_ = false;
};

struct Started {
  devicetest::LogCapture log;  // outlives the device's threads, which log until they are joined
  std::shared_ptr<ScriptedBind> bind;
  std::shared_ptr<device::Device> dev;
  explicit Started(std::deque<base::Error> errors) : bind(std::make_shared<ScriptedBind>(std::move(errors))) {
    device::DeviceOptions opts;
    opts.workers = 1;
    dev = device::NewDevice(std::make_shared<fakes::MemTun>(), bind, log.Logger(), opts);
    EXPECT_FALSE(dev->Up());
  }
  ~Started() {
    dev->Close();
    dev.reset();  // joins the device's threads
  }
};

TEST(ReceiveWorkerTest, ANonTemporaryErrorEndsTheWorkerAfterOneLine) {
  Started s({base::Error::Permanent("socket gone")});
  ASSERT_TRUE(s.log.WaitFor("D Routine: receive incoming v4 - stopped"));
  EXPECT_EQ(s.log.Count("D Failed to receive v4 packet: socket gone"), 1);
  EXPECT_EQ(s.bind->Calls(), 1);
}

TEST(ReceiveWorkerTest, ATemporaryErrorIsRetriedAndTheClosedConnectionEndsSilently) {
  Started s({base::Error::New("try again")});
  ASSERT_TRUE(s.log.WaitFor("D Failed to receive v4 packet: try again"));
  ASSERT_TRUE(Eventually([&] { return s.bind->Calls() == 2; }));  // after a third of a second
  EXPECT_EQ(s.log.Count("D Routine: receive incoming v4 - stopped"), 0);
  ASSERT_FALSE(s.dev->Down());
  EXPECT_EQ(s.log.Count("D Routine: receive incoming v4 - stopped"), 1);
  EXPECT_EQ(s.log.Count("D Failed to receive v4 packet: try again"), 1);
  for (const auto& l : s.log.Lines()) EXPECT_EQ(l.find("receive: use of closed"), std::string::npos) << l;
}

}  // namespace

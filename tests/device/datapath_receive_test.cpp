// How a receive worker treats errors of its receive function.
#include <gtest/gtest.h>

#include <memory>

#include "datapath_fixture.h"

namespace {

using namespace datapathtest;

// Runs a one-worker device whose bind fails its receive calls with the given errors, from
// construction to the end of the test.
struct Started {
  devicetest::LogCapture log;  // outlives the device's threads, which log until they are joined
  std::shared_ptr<fakes::MemBind> bind = std::make_shared<fakes::MemBind>();
  std::shared_ptr<device::Device> dev;
  explicit Started(std::vector<base::Error> errors) {
    // The script has to be in place before Up, because Up starts the receive workers and they may
    // call receive at once.
    bind->ScriptReceiveErrors(std::move(errors));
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
  // The stopped line has been seen, so the v4 worker has ended and this count can no longer grow.
  EXPECT_EQ(s.log.Count("D Failed to receive v4 packet: socket gone"), 1);
  EXPECT_EQ(s.bind->ReceiveCalls(), 1);
}

TEST(ReceiveWorkerTest, ATemporaryErrorIsRetriedAndTheClosedConnectionEndsSilently) {
  Started s({base::Error::New("try again")});
  ASSERT_TRUE(s.log.WaitFor("D Failed to receive v4 packet: try again"));
  ASSERT_TRUE(Eventually([&] { return s.bind->ReceiveCalls() == 2; }));  // after a third of a second
  EXPECT_EQ(s.log.Count("D Routine: receive incoming v4 - stopped"), 0);
  // Down returns after the receive workers have ended, so the stopped line is counted next without
  // waiting.
  ASSERT_FALSE(s.dev->Down());
  EXPECT_EQ(s.log.Count("D Routine: receive incoming v4 - stopped"), 1);
  EXPECT_EQ(s.log.Count("D Failed to receive v4 packet: try again"), 1);
  for (const auto& l : s.log.Lines()) EXPECT_EQ(l.find("use of closed network connection"), std::string::npos) << l;
}

}  // namespace

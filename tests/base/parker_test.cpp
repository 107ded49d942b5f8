#include "base/parker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;
using base::Parker;

// A wake that comes before the wait ends it at once; a wait with a limit ends without one;
// a wake from another thread ends a wait without a limit.
TEST(Parker, WakesAndLimits) {
  Parker p;
  p.Arm();
  p.Wake();
  p.Wait(-1ns);
  EXPECT_TRUE(p.Woken());

  p.Arm();
  EXPECT_FALSE(p.Woken());
  p.Wait(2ms);
  EXPECT_FALSE(p.Woken());

  p.Arm();
  std::thread waker([&] {
    std::this_thread::sleep_for(1ms);
    p.Wake();
  });
  while (!p.Woken()) p.Wait(-1ns);  // a spurious return waits again
  waker.join();
  EXPECT_TRUE(p.Woken());
}

}  // namespace

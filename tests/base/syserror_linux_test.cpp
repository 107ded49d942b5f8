/*
 * Checks, on Linux only, how errno values become portable errors and how a descriptor shared
 * between threads is shut down. A thread enters through a WakeableCall, which tests false when
 * entry is refused, and leaves when that object is destroyed. Close ends the waits of calls
 * inside, and returns only after they have left; Shut also refuses calls but leaves the descriptor
 * open.
 */
#if defined(__linux__)
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "base/format.h"
#include "base/syserror.h"
#include "base/wakeable_linux.h"

namespace {

using namespace std::chrono_literals;
using base::SysCondition;

// Several codes share one condition: EPIPE, ECONNRESET and EBADF all count as closed, while EINVAL
// falls to kOther. The text still tells them apart, and the native code can be read back from the
// error.
TEST(SysErrorLinux, ErrnoMapsToThePortableConditionAndText) {
  struct Case {
    int code;
    SysCondition want;
    const char* text;
  };
  const Case cases[] = {
      {EADDRINUSE, SysCondition::kAddrInUse, "address already in use"},
      {EAFNOSUPPORT, SysCondition::kAFNoSupport, "address family not supported by protocol"},
      {EAGAIN, SysCondition::kWouldBlock, "resource temporarily unavailable"},
      {EPIPE, SysCondition::kClosed, "broken pipe"},
      {ECONNRESET, SysCondition::kClosed, "connection reset by peer"},
      {EBADF, SysCondition::kClosed, "bad file descriptor"},
      {ETIMEDOUT, SysCondition::kTimedOut, "connection timed out"},
      {EMSGSIZE, SysCondition::kMessageTooLarge, "message too long"},
      {EACCES, SysCondition::kAccessDenied, "permission denied"},
      {EPERM, SysCondition::kAccessDenied, "operation not permitted"},
      {ENOENT, SysCondition::kNotFound, "no such file or directory"},
      {ENODEV, SysCondition::kNotFound, "no such device"},
      {EINVAL, SysCondition::kOther, "invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(base::MapSysCode(c.code), c.want);
    EXPECT_EQ(base::SysCodeText(c.code), c.text);
    base::Error err = base::SysErr("bind", c.code);
    EXPECT_EQ(err.Message(), base::Sprintf("bind: %s", c.text));
    const auto* se = err.As<base::SysError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se ? se->native() : -1, c.code);
    // Wrapped by callers, the condition is still found.
    EXPECT_EQ(base::ConditionOf(base::Errorf("listen udp4 :0: %w", err)), c.want);
  }
  // With no operation name, the "name: " prefix is dropped too.
  EXPECT_EQ(base::SysErr("", EPIPE).Message(), "broken pipe");
  EXPECT_FALSE(base::SysErr("read", EIO, false).Temporary());
  EXPECT_EQ(base::ConditionOf(base::Error::New("address already in use")), SysCondition::kOther)
      << "a text alone never carries a condition";
  EXPECT_EQ(base::ConditionOf(base::Error()), SysCondition::kOther);
}

TEST(SysErrorLinux, LastSysCodeIsTheThreadsErrno) {
  // Closing -1 fails with EBADF without touching a real descriptor. The code must be read before
  // another call can change errno.
  ASSERT_LT(::close(-1), 0);
  EXPECT_EQ(base::LastSysCode(), EBADF);
}

// A socket pair whose first end a Wakeable owns.
struct WakeableFixture {
  // Stays -1 if the pair cannot be made; w is then null as well, and each test stops at its first
  // assertion.
  int other = -1;
  std::unique_ptr<base::Wakeable> w;
  WakeableFixture() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    other = sv[1];
    w = std::make_unique<base::Wakeable>(sv[0], eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }
  ~WakeableFixture() {
    w.reset();
    if (other >= 0) ::close(other);
  }
};

TEST(Wakeable, CloseWakesAWaitingCallAndWaitsForItToLeave) {
  WakeableFixture f;
  ASSERT_TRUE(f.w);
  // Set only once the call is inside. Without it, Close could come first and the thread's call
  // would be refused instead of woken.
  std::promise<void> entered;
  std::atomic<bool> left{false};
  std::thread t([&] {
    base::WakeableCall call(*f.w);
    ASSERT_TRUE(call);
    entered.set_value();
    EXPECT_FALSE(call.Wait(POLLIN)) << "nothing was written: only the close can end the wait";
    std::this_thread::sleep_for(20ms);  // still inside: Close must not release the descriptor yet
    // Stored before the call object is destroyed at the end of the lambda, so a Close that waits
    // for the call must find it true.
    left = true;
  });
  entered.get_future().wait();
  EXPECT_EQ(f.w->Close(), 0);
  EXPECT_TRUE(left) << "Close returned while a call was inside";
  t.join();
  EXPECT_EQ(f.w->Close(), -1) << "closed already";
  // Once closed, the descriptor number may be reused by the kernel for something else, so a late
  // call must not get in.
  base::WakeableCall late(*f.w);
  EXPECT_FALSE(late);
}

TEST(Wakeable, EveryExitPathLeavesTheCall) {
  WakeableFixture f;
  ASSERT_TRUE(f.w);
  // Neither return path leaves explicitly; the destructor of the call object does it, also when no
  // wait took place.
  auto readOne = [&](bool early) -> int {
    base::WakeableCall call(*f.w);
    if (!call) return -1;
    if (early) return 0;  // an error path that returns before any wait
    char c;
    if (!call.Wait(POLLIN)) return -1;
    return static_cast<int>(::read(call.fd(), &c, 1));
  };
  EXPECT_EQ(readOne(true), 0);
  // The byte is already there when the second call waits, so that wait ends by readiness and the
  // read returns 1.
  ASSERT_EQ(::write(f.other, "x", 1), 1);
  EXPECT_EQ(readOne(false), 1);
  // Were a call still counted inside, this would hang.
  auto closed = std::async(std::launch::async, [&] { return f.w->Close(); });
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closed.get(), 0);
}

TEST(Wakeable, ShutRefusesCallsAndKeepsTheDescriptorOpen) {
  WakeableFixture f;
  ASSERT_TRUE(f.w);
  f.w->Shut();
  base::WakeableCall call(*f.w);
  EXPECT_FALSE(call);
  // Here the wait is on the peer socket, which the Wakeable does not own, yet its shut state still
  // ends it.
  EXPECT_FALSE(f.w->WaitOther(f.other, POLLIN)) << "a helper thread's wait ends with the shut";
  EXPECT_EQ(::write(f.w->fd(), "x", 1), 1) << "the descriptor stays open until Close";
  // Returns 0, not the -1 of a repeated close: Shut does not count as closing.
  EXPECT_EQ(f.w->Close(), 0);
}

}  // namespace
#endif

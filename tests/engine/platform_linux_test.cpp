#if defined(__linux__)
#include "engine/platform_linux.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

namespace engine {
namespace {

using namespace std::chrono_literals;

// A child process that lives until `release` is closed.
struct Child {
  pid_t pid = -1;
  int release = -1;
};

Child spawnChild() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    ::close(p[1]);
    (void)!read(p[0], &c, 1);
    _exit(0);
  }
  ::close(p[0]);
  return {pid, p[1]};
}

// Lets the child end and waits until it is a zombie, without reaping it.
void endChild(const Child& c) {
  ::close(c.release);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOWAIT);
}

void reap(const Child& c) { waitpid(c.pid, nullptr, 0); }

struct WatchCase {
  const char* name;
  std::function<base::Result<std::unique_ptr<ParentWatch>>(uint32_t)> open;
};

class ParentWatchTest : public ::testing::TestWithParam<WatchCase> {};

TEST_P(ParentWatchTest, WaitEndsWhenTheProcessEnds) {
  Child c = spawnChild();
  ASSERT_GT(c.pid, 0);
  auto [w, err] = GetParam().open(static_cast<uint32_t>(c.pid));
  ASSERT_FALSE(err) << err.Message();
  auto done = std::async(std::launch::async, [&w] { w->Wait(); });
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "returned while the process runs";
  // Not reaped: a zombie has ended all the same.
  ::close(c.release);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  reap(c);
}

TEST_P(ParentWatchTest, ZombieAtOpenEndsTheWaitAtOnce) {
  Child c = spawnChild();
  ASSERT_GT(c.pid, 0);
  endChild(c);
  auto [w, err] = GetParam().open(static_cast<uint32_t>(c.pid));
  ASSERT_FALSE(err) << err.Message();
  auto done = std::async(std::launch::async, [&w] { w->Wait(); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  reap(c);
}

TEST_P(ParentWatchTest, OpenFails) {
  Child c = spawnChild();
  ASSERT_GT(c.pid, 0);
  endChild(c);
  reap(c);
  const struct {
    uint32_t pid;
    const char* want;
  } cases[] = {
      {static_cast<uint32_t>(c.pid), "no such process"},
      {0, "invalid argument"},
      {0x80000000u, "invalid argument"},  // no pid_t is negative
      {0xffffffffu, "invalid argument"},
  };
  for (const auto& tc : cases) {
    auto [w, err] = GetParam().open(tc.pid);
    EXPECT_EQ(w, nullptr) << tc.pid;
    EXPECT_EQ(err.Message(), tc.want) << tc.pid;
  }
}

INSTANTIATE_TEST_SUITE_P(Linux, ParentWatchTest,
                         ::testing::Values(WatchCase{"pidfd", OpenParent},
                                           WatchCase{"polling",
                                                     [](uint32_t pid) { return OpenParentPolling(pid, 5ms); }}),
                         [](const auto& tp) { return std::string(tp.param.name); });

// Reads one byte within the time limit; -1 when none came.
int readByte(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
  unsigned char b;
  return read(fd, &b, 1) == 1 ? b : -1;
}

struct SignalCase {
  const char* name;
  int ignoredAtStart;  // as the parent left it: 0 for none
  std::vector<std::pair<int, int>> sentAndDelivered;  // -1: nothing delivered
};

// A child started with `ignoredAtStart` ignored subscribes; each signal sent must deliver its
// number. Returns the failures.
std::string runSignalCase(const SignalCase& tc) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(p[0]);
    if (tc.ignoredAtStart) signal(tc.ignoredAtStart, SIG_IGN);
    BlockShutdownSignals();
    Platform platform = LinuxPlatform();
    const int out = p[1];
    platform.subscribeSignals([out](int sig) {
      unsigned char b = static_cast<unsigned char>(sig);
      (void)!write(out, &b, 1);
    });
    unsigned char ready = 0;
    (void)!write(out, &ready, 1);
    for (;;) pause();
  }
  ::close(p[1]);
  std::string failures;
  if (readByte(p[0], 10s) != 0) failures += "child did not get ready; ";
  for (auto [sig, want] : tc.sentAndDelivered) {
    kill(pid, sig);
    // An ignored signal delivers nothing: a short look is enough, the next case proves the rest.
    int got = readByte(p[0], want < 0 ? 200ms : 10s);
    if (got != want) failures += std::string(strsignal(sig)) + " delivered " + std::to_string(got) + "; ";
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) failures += "a signal ended the child on its own; ";
  ::close(p[0]);
  return failures;
}

TEST(Signals, DeliveredAsInterruptOrTerminate) {
  const SignalCase cases[] = {
      {"defaults", 0, {{SIGINT, 2}, {SIGTERM, 15}, {SIGHUP, 15}, {SIGINT, 2}}},
      // A shell starts background jobs so: Ctrl+C must still reach the engine.
      {"interrupt ignored by the parent", SIGINT, {{SIGINT, 2}, {SIGTERM, 15}}},
      // nohup: the hang-up stays ignored, the rest works.
      {"hang-up ignored by the parent", SIGHUP, {{SIGHUP, -1}, {SIGTERM, 15}, {SIGINT, 2}}},
  };
  for (const auto& tc : cases) EXPECT_EQ(runSignalCase(tc), "") << tc.name;
}

// In a child, so this test process stays dumpable for the tests after it.
TEST(CoreDumps, EngineIsNotDumpableAndWritesNoCore) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(p[0]);
    // A generous limit first, as a shell with "ulimit -c unlimited" would leave it.
    rlimit some{1 << 20, RLIM_INFINITY};
    (void)setrlimit(RLIMIT_CORE, &some);
    unsigned char report[3] = {0, 0, 0};
    report[0] = !KeepOutOfCoreDumps();
    report[1] = prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
    rlimit now{};
    report[2] = getrlimit(RLIMIT_CORE, &now) == 0 && now.rlim_cur == 0 && now.rlim_max == 0;
    (void)!write(p[1], report, sizeof report);
    _exit(0);
  }
  ::close(p[1]);
  unsigned char report[3] = {0, 0, 0};
  const ssize_t n = read(p[0], report, sizeof report);
  ::close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(n, 3);
  EXPECT_TRUE(report[0]) << "KeepOutOfCoreDumps failed";
  EXPECT_TRUE(report[1]) << "still dumpable";
  EXPECT_TRUE(report[2]) << "core limit not 0";
}

}  // namespace
}  // namespace engine
#endif

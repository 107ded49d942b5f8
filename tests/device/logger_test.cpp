/*
 * Pins the exact text the device logger writes and the cases where it writes nothing. A fixed
 * clock makes the lines predictable and a capture object serves as the writer, so a test logs
 * first and then compares whole lines. The last test leaves the logger aside and checks how device
 * states turn into text, directly and through format verbs.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device/devicestate_string.h"
#include "device/log_capture.h"
#include "device/logger.h"

namespace {

using devicetest::LogCapture;

// tm_year counts from 1900 and tm_mon from 0, so the stored 131 and 4 come out as 2031/05 in the
// expected lines.
std::tm FixedTime() {
  std::tm tm{};
  tm.tm_year = 2031 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 17;
  tm.tm_hour = 9;
  tm.tm_min = 4;
  tm.tm_sec = 11;
  return tm;
}

TEST(Logger, LineFormatPerLevel) {
  struct Case {
    int level;
    std::vector<std::string> want;
  } cases[] = {
      {0, {}},
      {1, {"ERROR: (tun7) 2031/05/17 09:04:11 Unable to update bind: boom\n"}},
      {2,
       {"DEBUG: (tun7) 2031/05/17 09:04:11 peer(abcd…wxyz) - Starting\n",
        "ERROR: (tun7) 2031/05/17 09:04:11 Unable to update bind: boom\n"}},
      {7,
       {"DEBUG: (tun7) 2031/05/17 09:04:11 peer(abcd…wxyz) - Starting\n",
        "ERROR: (tun7) 2031/05/17 09:04:11 Unable to update bind: boom\n"}},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    device::Logger log = device::NewLogger(c.level, "(tun7) ", cap.Writer(), FixedTime);
    log.Verbosef("%s - Starting", "peer(abcd…wxyz)");
    log.Errorf("Unable to update bind: %v", base::Error::New("boom"));
    EXPECT_EQ(cap.Lines(), c.want) << "level " << c.level;
    // Level 1 enables errors alone and level 2 adds the verbose lines. Level 7 behaves like 2, so
    // the levels are thresholds rather than exact matches.
    EXPECT_EQ(log.VerboseEnabled(), c.level >= 2);
    EXPECT_EQ(log.ErrorEnabled(), c.level >= 1);
  }
}

TEST(Logger, KeepsExistingLineEndAndEmptyMessage) {
  LogCapture cap;
  device::Logger log = device::NewLogger(2, "", cap.Writer(), FixedTime);
  log.Verbosef("already ended\n");
  // An empty message still makes a line: label, time, one space and the added newline.
  log.Verbosef("");
  ASSERT_EQ(cap.Lines().size(), 2u);
  EXPECT_EQ(cap.Lines()[0], "DEBUG: 2031/05/17 09:04:11 already ended\n");
  EXPECT_EQ(cap.Lines()[1], "DEBUG: 2031/05/17 09:04:11 \n");
}

TEST(Logger, ConcurrentCallsWriteWholeLines) {
  LogCapture cap;
  device::Logger log = device::NewLogger(2, "(x) ", cap.Writer(), FixedTime);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 50; ++i) log.Verbosef("worker %d line %d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  const auto lines = cap.Lines();
  // 4 threads times 50 calls. Lines split or merged by interleaved writes would change this count
  // or be missed in the set below.
  ASSERT_EQ(lines.size(), 200u);
  std::set<std::string> seen(lines.begin(), lines.end());
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      std::string want = "DEBUG: (x) 2031/05/17 09:04:11 worker " + std::to_string(t) + " line " + std::to_string(i) + "\n";
      EXPECT_TRUE(seen.count(want)) << want;
    }
  }
}

TEST(Logger, DiscardedLinesAreNotFormatted) {
  struct Loud {
    int* calls;
    std::string String() const {
      // Counts conversions, so a total of zero shows that the arguments were dropped before
      // formatting.
      ++*calls;
      return "x";
    }
  };
  int calls = 0;
  device::Logger silent = device::NewLogger(0, "");
  silent.Verbosef("%v", Loud{&calls});
  silent.Errorf("%v", Loud{&calls});
  // A default-constructed logger was given neither level nor writer and must still accept calls.
  device::Logger{}.Errorf("%v", Loud{&calls});
  EXPECT_EQ(calls, 0);
}

TEST(DeviceState, Text) {
  EXPECT_EQ(device::ToString(device::deviceStateDown), "down");
  EXPECT_EQ(device::ToString(device::deviceStateUp), "up");
  EXPECT_EQ(device::ToString(device::deviceStateClosed), "closed");
  EXPECT_EQ(device::ToString(static_cast<device::deviceState>(7)), "deviceState(7)");
  EXPECT_EQ(base::Sprintf("%v/%s", device::deviceStateUp, device::deviceStateClosed), "up/closed");
}

}  // namespace

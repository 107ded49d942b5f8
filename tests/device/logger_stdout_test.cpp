// The tunnel's log on the real standard output: the bytes a parent reads, the same on every
// platform (one "\n" per line, never "\r\n"), and whole lines under concurrent writers.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/stdout.h"
#include "device/logger.h"
#include "fakes/stdout_capture.h"

namespace {

// A fixed clock makes the stamp predictable. tm_year counts from 1900 and tm_mon from 0, so this
// prints as 2031/01/02 03:04:05.
std::tm FixedTime() {
  std::tm tm{};
  tm.tm_year = 2031 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 2;
  tm.tm_hour = 3;
  tm.tm_min = 4;
  tm.tm_sec = 5;
  return tm;
}

TEST(LoggerStdout, LinesAreExactBytes) {
  fakes::StdoutCapture cap;
  device::Logger log = device::NewLogger(2, "(tun0) ", {}, FixedTime);
  log.Verbosef("peer %d - started", 1);
  log.Errorf("line with a\rcarriage return");
  // The explicit length of 7 carries the bytes past the embedded NUL, where a plain literal would
  // stop after 4. WriteStdout adds no newline of its own.
  base::WriteStdout(std::string_view("raw\n\0\r\n", 7));
  const std::string want = std::string("DEBUG: (tun0) 2031/01/02 03:04:05 peer 1 - started\n") +
                           "ERROR: (tun0) 2031/01/02 03:04:05 line with a\rcarriage return\n" +
                           std::string("raw\n\0\r\n", 7);
  EXPECT_EQ(cap.Stop(), want);
}

TEST(LoggerStdout, ConcurrentLinesStayWhole) {
  constexpr int kThreads = 6, kLines = 200;
  std::string out;
  {
    fakes::StdoutCapture cap;
    device::Logger log = device::NewLogger(2, "", {}, FixedTime);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log.Verbosef("writer %d line %d %s", t, i, std::string(100, 'x'));
      });
    }
    // Every writer must finish before Stop, or its last lines would be missing from the output.
    for (auto& t : ts) t.join();
    out = cap.Stop();
  }
  std::set<std::string> want;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      want.insert(base::Sprintf("DEBUG: 2031/01/02 03:04:05 writer %d line %d %s", t, i, std::string(100, 'x')));
    }
  }
  std::set<std::string> got;
  // Counted apart from the set, which would hide a repeated line. All 6 * 200 = 1200 expected
  // lines differ, so a torn or merged line breaks the set comparison and a duplicate breaks the
  // count.
  size_t lines = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line); ++lines) got.insert(line);
  EXPECT_EQ(lines, want.size());
  EXPECT_EQ(got, want);
}

}  // namespace

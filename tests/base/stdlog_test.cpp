/*
 * Checks the log line's layout: zero-padded date and time, a space, the message and a newline.
 */
#include "base/stdlog.h"

#include <gtest/gtest.h>

namespace {

TEST(StdLogTest, LineIsStampedWithLocalDateAndTime) {
  std::tm t{};
  // tm counts years from 1900 and months from 0.
  t.tm_year = 2009 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 23;
  t.tm_hour = 1;
  t.tm_min = 23;
  t.tm_sec = 3;
  EXPECT_EQ(base::StdLogLine(t, "Created adapter wg0"), "2009/01/23 01:23:03 Created adapter wg0\n");
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 5;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  EXPECT_EQ(base::StdLogLine(t, ""), "2026/12/05 23:59:59 \n");
}

}  // namespace

/*
 * Builds the stamped line as one string, then writes and flushes it to stderr under a process-wide
 * mutex.
 */
#include "base/stdlog.h"

#include <cstdio>
#include <mutex>

namespace base {

std::string StdLogLine(const std::tm& local, std::string_view message) {
  char stamp[80];
  // tm_year counts from 1900 and tm_mon from 0: 109 and 0 print as 2009/01.
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line(stamp);
  line.append(message);
  line.push_back('\n');
  return line;
}

void StdLog(std::string_view message) {
  static std::mutex mu;
  std::tm local{};
  const std::time_t t = std::time(nullptr);
  std::string line;
  {
    // localtime's result is shared; the lock also keeps lines whole.
    std::lock_guard lk(mu);
    // On a null result local stays zeroed and the stamp reads 1900/01/00 00:00:00.
    if (const std::tm* p = std::localtime(&t)) local = *p;
    line = StdLogLine(local, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace base

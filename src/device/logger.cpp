/*
 * Builds the two log functions of a Logger and the defaults behind them. NewLogger picks the
 * functions by level; one made by MakeLogf joins prefix, time and message into a single string and
 * hands it to the sink in one call. Both functions share one sink and one clock through shared
 * pointers.
 */
#include "device/logger.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "base/stdout.h"

namespace device {

LineWriter StdoutLineWriter() {
  return [](std::string_view line) { base::WriteStdout(line); };
}

std::tm LocalNow() {
  // localtime is not reentrant everywhere; the copy is taken under a lock.
  static std::mutex mu;
  const std::time_t t = std::time(nullptr);
  std::lock_guard lk(mu);
  const std::tm* p = std::localtime(&t);
  return p ? *p : std::tm{};
}

namespace {

LogFunc MakeLogf(std::string prefix, std::shared_ptr<const LineWriter> out, std::shared_ptr<const LocalClock> clock) {
  return [prefix = std::move(prefix), out = std::move(out), clock = std::move(clock)](std::string_view message) {
    const std::tm tm = (*clock)();
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line;
    // The stamp is 10 bytes of date, a space, 8 of time and a space, which makes 20; the final 1
    // is for the line end.
    line.reserve(prefix.size() + 20 + message.size() + 1);
    line += prefix;
    line += stamp;
    line += message;
    if (line.empty() || line.back() != '\n') line += '\n';
    (*out)(line);
  };
}

}  // namespace

Logger NewLogger(int level, std::string prepend, LineWriter out, LocalClock clock) {
  auto sink = std::make_shared<const LineWriter>(out ? std::move(out) : StdoutLineWriter());
  auto now = std::make_shared<const LocalClock>(clock ? std::move(clock) : LocalClock(LocalNow));
  LogFunc verbosef = DiscardLogf;
  LogFunc errorf = DiscardLogf;
  // At level 1 this test fails and verbosef stays empty, so Logger::Verbosef returns before
  // formatting.
  if (level >= LogLevelVerbose) verbosef = MakeLogf("DEBUG: " + prepend, sink, now);
  if (level >= LogLevelError) errorf = MakeLogf("ERROR: " + prepend, sink, now);
  return Logger(std::move(verbosef), std::move(errorf));
}

}  // namespace device

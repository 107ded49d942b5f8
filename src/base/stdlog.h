// The process's standard log on standard error: whole lines "2009/01/23 01:23:23 message".
// It carries only what the platform libraries report (the adapter driver, the socket probe); the
// tunnel's own log goes to standard output through the device's Logger.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace base {

// The line for `message` stamped with `local` (line end included).
std::string StdLogLine(const std::tm& local, std::string_view message);
// Writes the line stamped with the local time now, in one write.
void StdLog(std::string_view message);

}  // namespace base

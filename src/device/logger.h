// The tunnel's log: two log functions, verbose and error, each writing whole
// lines "DEBUG: " / "ERROR: ", the prepend text, the local date and time, the
// message. Levels: 0 silent, 1 errors only, 2 verbose.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/format.h"

namespace device {

inline constexpr int LogLevelSilent = 0;
inline constexpr int LogLevelError = 1;
inline constexpr int LogLevelVerbose = 2;

// A log function receives one formatted message (without the line prefix).
using LogFunc = std::function<void(std::string_view message)>;
// The log function that does nothing (an empty function: messages are not even formatted).
inline const LogFunc DiscardLogf{};

// Where finished lines go. Called once per line with the whole line, line end included.
using LineWriter = std::function<void(std::string_view line)>;
// The local calendar time used to stamp each line.
using LocalClock = std::function<std::tm()>;

class Logger {
 public:
  Logger() = default;
  Logger(LogFunc verbosef, LogFunc errorf) : verbosef_(std::move(verbosef)), errorf_(std::move(errorf)) {}

  template <class... Args>
  void Verbosef(std::string_view fmt, const Args&... args) const {
    if (verbosef_) verbosef_(base::Sprintf(fmt, args...));
  }
  template <class... Args>
  void Errorf(std::string_view fmt, const Args&... args) const {
    if (errorf_) errorf_(base::Sprintf(fmt, args...));
  }

  bool VerboseEnabled() const { return static_cast<bool>(verbosef_); }
  bool ErrorEnabled() const { return static_cast<bool>(errorf_); }

 private:
  LogFunc verbosef_;
  LogFunc errorf_;
};

// Standard output, one write per line so concurrent lines never interleave, bytes as they are.
LineWriter StdoutLineWriter();
// The local time of the system clock.
std::tm LocalNow();

// NewLogger builds the log functions for `level`; every line starts with the level's prefix,
// ": " and `prepend`. Lines go to `out` (standard output when empty), stamped by `clock`.
Logger NewLogger(int level, std::string prepend, LineWriter out = {}, LocalClock clock = {});

}  // namespace device

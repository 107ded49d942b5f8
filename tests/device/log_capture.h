// The tests' one log capture: a device Logger whose messages it keeps as "D message" /
// "E message", or a line sink that keeps lines as written; a test can wait on either.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "device/logger.h"

namespace devicetest {

// Records log lines as "D message" / "E message".
class LogCapture {
 public:
  // Lines at `level` and below, as NewLogger would let them through.
  device::Logger Logger(int level = 2) {
    auto keep = [this](const char* tag) {
      return [this, tag](std::string_view message) {
        {
          std::lock_guard lk(mu_);
          lines_.push_back(tag + std::string(message));
        }
        cv_.notify_all();
      };
    };
    return device::Logger(level >= device::LogLevelVerbose ? device::LogFunc(keep("D ")) : device::DiscardLogf,
                          level >= device::LogLevelError ? device::LogFunc(keep("E ")) : device::DiscardLogf);
  }
  // Everything at the verbose level.
  device::Logger MakeLogger() { return Logger(2); }
  // A line sink (under NewLogger, or a verbose log of its own): lines kept as written.
  device::LineWriter Writer() {
    return [this](std::string_view line) {
      {
        std::lock_guard lk(mu_);
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Error lines, without their tag.
  std::vector<std::string> Errors() {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.starts_with("E ")) out.push_back(l.substr(2));
    return out;
  }
  // Verbose lines without their tag and without the workers' start and stop lines (they come
  // whenever the threads run).
  std::vector<std::string> Verbose() {
    std::vector<std::string> out;
    for (auto& l : Lines())
      if (l.starts_with("D ") && !l.starts_with("D Routine: ")) out.push_back(l.substr(2));
    return out;
  }
  // Lines other than worker start/stop lines, in order.
  std::vector<std::string> StateLines() {
    std::vector<std::string> out;
    for (auto& l : Lines()) {
      if (l.find("Routine:") == std::string::npos) out.push_back(l);
    }
    return out;
  }
  int Count(const std::string& line) {
    int n = 0;
    for (auto& l : Lines()) n += l == line;
    return n;
  }
  bool WaitFor(const std::string& line, int times = 1) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] {
      int n = 0;
      for (auto& l : lines_) n += l == line;
      return n >= times;
    });
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace devicetest

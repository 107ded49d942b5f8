// Waiting on another thread's effect in tests that run real threads: polls a condition instead
// of sleeping a fixed time, so a fast machine does not wait and a slow one is given room.
#pragma once

#include <chrono>
#include <thread>
#include <utility>

namespace fakes {

// Polls `cond` until it holds or about ten seconds of real time have passed; the last poll
// after the deadline decides.
template <class F>
bool Eventually(F&& cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return cond();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace fakes

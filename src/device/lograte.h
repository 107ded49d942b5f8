// Log lines that a remote sender causes (a datagram of no kind, a bad MAC, a
// replayed or invalid handshake, a refused inner packet) are kept to a few a
// second of each kind, so no sender can fill a disk or a core with logging.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace device {

enum class RemoteLine : uint8_t {
  UnknownType,
  InvalidMAC,
  Replay,
  InvalidHandshake,
  Cookie,
  InnerPacket,
  Count,
};

// The text of the summary line that stands for the held-back lines of a kind.
std::string_view RemoteLineName(RemoteLine kind);

class RemoteLogLimiter {
 public:
  static constexpr int64_t kWindowNano = 1'000'000'000;
  static constexpr uint32_t kPerWindow = 5;

  // Whether a line of `kind` may be written at `now` (nanoseconds): the first kPerWindow
  // of each one-second window pass. When one passes, `held` is how many were held back
  // since the last one that passed. Thread-safe.
  bool Admit(RemoteLine kind, int64_t now, uint64_t& held);

 private:
  struct Slot {
    int64_t windowStart = INT64_MIN;
    uint32_t written = 0;
    uint64_t held = 0;
  };
  std::mutex mu_;
  std::array<Slot, static_cast<size_t>(RemoteLine::Count)> slots_;
};

}  // namespace device

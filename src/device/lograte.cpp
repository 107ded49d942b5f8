/*
 * Limits the log lines that remote senders cause by counting them per kind in one-second windows
 * under a mutex, and names the kinds for the summary line.
 */
#include "device/lograte.h"

namespace device {

std::string_view RemoteLineName(RemoteLine kind) {
  switch (kind) {
    case RemoteLine::UnknownType:
      return "Received message with unknown type";
    case RemoteLine::InvalidMAC:
      return "Received packet with invalid mac1";
    case RemoteLine::Replay:
      return "Handshake replay or flood";
    case RemoteLine::InvalidHandshake:
      return "Received invalid handshake message";
    case RemoteLine::Cookie:
      return "Cookie message";
    case RemoteLine::InnerPacket:
      return "Refused inner packet";
    case RemoteLine::Count:
      break;
  }
  return "Remote line";
}

bool RemoteLogLimiter::Admit(RemoteLine kind, int64_t now, uint64_t& held) {
  std::lock_guard lk(mu_);
  Slot& s = slots_[static_cast<size_t>(kind)];
  // A clock that went back starts a new window as well.
  if (s.windowStart == INT64_MIN || now - s.windowStart >= kWindowNano || now < s.windowStart) {
    s.windowStart = now;
    s.written = 0;
  }
  // With eight lines of a kind in one window, five pass and three add to s.held; the first line of
  // the next window passes and reports held = 3. On refusal the caller's held is left unwritten.
  if (s.written >= kPerWindow) {
    ++s.held;
    return false;
  }
  ++s.written;
  held = s.held;
  s.held = 0;
  return true;
}

}  // namespace device

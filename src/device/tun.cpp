// The TUN event worker: MTU changes and up / down requests from the adapter.
#include "base/threadname.h"
#include "device/device.h"

namespace device {

void Device::RoutineTUNEventReader() {
  base::SetThreadName("osk-tun-events");
  log.Verbosef("Routine: event worker - started");
  tun::EventQueue& events = tun.device->Events();
  // Runs until Pop returns an empty result, which ends the worker. One event can carry several
  // flags, handled in a fixed order: MTU, then up, then down.
  while (auto event = events.Pop()) {
    const tun::Event ev = *event;
    if (ev & tun::EventMTUChanged) {
      auto [mtu, err] = tun.device->MTU();
      // Read before the store below, so the log line can tell a real change from a repeated
      // report.
      const int32_t old = tun.mtu.load();
      if (err) {
        log.Errorf("Failed to load updated MTU of device: %v", err);
        continue;
      }
      if (mtu < 0) {
        log.Errorf("MTU not updated to negative value: %v", mtu);
        continue;
      }
      std::string tooLarge;
      // The cap is applied before the comparison with the old value. A second report above
      // MaxContentSize therefore equals what is already stored and logs nothing.
      if (mtu > static_cast<int>(MaxContentSize)) {
        tooLarge = base::Sprintf(" (too large, capped at %v)", MaxContentSize);
        mtu = static_cast<int>(MaxContentSize);
      }
      tun.mtu.store(static_cast<int32_t>(mtu));
      if (mtu != old) log.Verbosef("MTU updated: %v%s", mtu, tooLarge);
    }
    if (ev & tun::EventRequestUp) {
      log.Verbosef("Interface up requested");
      (void)Up();
    }
    if (ev & tun::EventRequestDown) {
      log.Verbosef("Interface down requested");
      (void)Down();
    }
  }
  log.Verbosef("Routine: event worker - stopped");
}

}  // namespace device

// The Linux TUN device: a layer-3 interface on /dev/net/tun carrying bare IP packets.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "tun/tun.h"

namespace tun {

inline constexpr int kDefaultMTU = 1420;

// CreateTUN makes the interface `name` (at most 15 bytes; the kernel's own rules for
// interface names apply) and sets its MTU to `mtu`, or to kDefaultMTU when mtu <= 0.
// The interface is left administratively down: bringing it up (as any other change of
// its up state or MTU) arrives as an Event. The interface exists until Close, or until it
// is deleted from outside; then the device closes itself: Read fails with an error that
// is not ErrClosedFile() and the Events queue closes.
// With `offloads` the device takes TCP super-packets from the stack (splitting them into
// segments on Read) and coalesces in-order segments on Write; a kernel without them, or
// offloads false, gives one packet per system call.
// With `queues` > 1 the interface gets up to that many read queues (Device::Queues), each on a
// descriptor of its own; a kernel or permissions that refuse more give fewer, down to one.
// Errors: "Error creating interface: %w" (open, name taken, no permission) or the MTU failure.
base::Result<std::unique_ptr<Device>> CreateTUN(std::string_view name, int mtu, bool offloads = true, int queues = 1);

}  // namespace tun

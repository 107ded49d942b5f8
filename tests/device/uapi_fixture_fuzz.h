// A device on fakes for the configuration fuzzer.
#pragma once

#include <memory>

#include "device/device.h"
#include "device/uapi_testing.h"
#include "fakes/mem_tun.h"

namespace device::testing {

struct FuzzDevice {
  FuzzDevice() {
    DeviceOptions options;
    options.workers = 1;
    dev = NewDevice(std::make_shared<fakes::MemTun>(), bind, Logger(), options);
  }
  ~FuzzDevice() { dev->Close(); }
  std::shared_ptr<FakeBind> bind = std::make_shared<FakeBind>();
  std::shared_ptr<Device> dev;
};

}  // namespace device::testing

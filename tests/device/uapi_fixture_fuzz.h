// A device on fakes for the configuration fuzzer: built and brought up once,
// and put back to its fresh configuration before every input.
#pragma once

#include <memory>
#include <string>

#include "device/device.h"
#include "device/uapi_testing.h"
#include "fakes/mem_tun.h"

namespace device::testing {

class FuzzDevice {
 public:
  static FuzzDevice& Get() {
    static FuzzDevice* d = new FuzzDevice();  // lives for the whole run
    return *d;
  }

  Device& dev() { return *dev_; }

  // Every setting back to its value at creation, every peer gone.
  void Reset() {
    static const std::string reset =
        "set=1\nreplace_peers=true\nprivate_key=" + std::string(64, '0') +
        "\nlisten_port=0\nfwmark=0\njc=0\njmin=0\njmax=0\n"
        "s1=0\ns2=0\ns3=0\ns4=0\nh1=1\nh2=2\nh3=3\nh4=4\ni1=\ni2=\ni3=\ni4=\ni5=\n"
        "header_protection_key=" +
        std::string(64, '0') +
        "\ncontent_padding_addition=0\nrekey_after_time=0\nrekey_timeout=0\nreject_after_time=0\n"
        "keepalive_timeout=0\nmax_handshake_attempts=0\nrandom_trailers=0\ndisable_cookies=0\n\n";
    if (Exchange(*dev_, {reset}) != "errno=0\n\n") __builtin_trap();
  }

 private:
  FuzzDevice() {
    DeviceOptions options;
    options.workers = 1;
    dev_ = NewDevice(std::make_shared<fakes::MemTun>(), bind_, Logger(), options);
    if (dev_->Up()) __builtin_trap();
  }

  std::shared_ptr<fakes::MemBind> bind_ = NewBind();
  std::shared_ptr<Device> dev_;
};

}  // namespace device::testing

// A device served over in-memory connections, for configuration tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/peer.h"
#include "device/uapi_testing.h"
#include "fakes/mem_tun.h"

namespace device::testing {

class UapiTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    if (dev) dev->Close();
  }
  // A fresh device (and log) for the next case of a table.
  void Reset() {
    if (dev) dev->Close();
    dev.reset();
    log.Clear();
    bind = NewBind();
    DeviceOptions options;
    options.workers = 1;
    dev = NewDevice(std::make_shared<fakes::MemTun>(), bind, log.MakeLogger(), options);
    log.Clear();
  }

  std::string Get() { return Exchange(*dev, {"get=1\n\n"}); }
  // Sends "set=1", the lines and the empty line; returns the reply.
  std::string Set(const std::string& lines) { return Exchange(*dev, {"set=1\n" + lines + "\n"}); }
  void BringUp() {
    ASSERT_FALSE(dev->Up());
    log.Clear();
  }

  std::shared_ptr<Peer> PeerFor(const std::string& hexKey) {
    NoisePublicKey pk;
    EXPECT_FALSE(pk.FromHex(hexKey));
    return dev->LookupPeer(pk);
  }
  size_t PeerCount() { return dev->peerCount(); }

  std::shared_ptr<fakes::MemBind> bind;
  LogCapture log;
  std::shared_ptr<Device> dev;
};

// 64 hex digits made of one repeated byte.
inline std::string HexKey(const char* byteHex) {
  std::string k;
  for (int i = 0; i < 32; ++i) k += byteHex;
  return k;
}

}  // namespace device::testing

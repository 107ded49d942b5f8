// The device's long-lived secrets stay out of core dumps.
#include <gtest/gtest.h>

#include <memory>

#include "base/smaps_linux.h"
#include "device/cookie.h"
#include "device/device.h"
#include "device/noise-protocol.h"
#include "device_test_peer.h"
#include "fakes/mem_bind.h"
#include "fakes/mem_tun.h"

namespace {

using testsmaps::excludedFromDumps;
using testsmaps::vmFlagsOf;

TEST(KeyMemory, DevicePrivateKeyAndCookieSecretAreLeftOutOfCoreDumps) {
  auto dev = device::NewDevice(std::make_shared<fakes::MemTun>(), std::make_shared<fakes::MemBind>(),
                               device::Logger{}, {});
  const device::NoisePrivateKey sk = device::newPrivateKey().value;
  ASSERT_FALSE(dev->SetPrivateKey(sk));
  device::DeviceTestPeer peer(*dev);
  const device::StaticIdentity& id = peer.staticIdentity();
  // The key set is the one held there, not a copy left elsewhere.
  EXPECT_TRUE(id.privateKey.Equals(sk));
  EXPECT_TRUE(id.publicKey.Equals(sk.publicKey()));
  EXPECT_TRUE(excludedFromDumps(id.privateKey.data())) << vmFlagsOf(id.privateKey.data());
  EXPECT_TRUE(excludedFromDumps(&id.privateKey.back())) << vmFlagsOf(&id.privateKey.back());

  const void* secret = peer.cookieChecker().secretAddress();
  EXPECT_TRUE(excludedFromDumps(secret)) << vmFlagsOf(secret);
  EXPECT_TRUE(excludedFromDumps(static_cast<const uint8_t*>(secret) + 31)) << vmFlagsOf(secret);

  // The device itself is on the ordinary heap, so the checks above tell the two apart.
  ASSERT_FALSE(vmFlagsOf(&id.publicKey).empty());
  EXPECT_FALSE(excludedFromDumps(&id.publicKey)) << vmFlagsOf(&id.publicKey);
  dev->Close();
}

TEST(KeyMemory, EachOwnerHasPagesOfItsOwn) {
  // Two identities (and two checkers) never share pages, so one's release cannot unmap the other's key.
  device::StaticIdentity a, b;
  EXPECT_TRUE(a.privateKey.IsZero());
  EXPECT_TRUE(excludedFromDumps(a.privateKey.data()));
  EXPECT_TRUE(excludedFromDumps(b.privateKey.data()));
  EXPECT_NE(reinterpret_cast<uintptr_t>(a.privateKey.data()) / 4096,
            reinterpret_cast<uintptr_t>(b.privateKey.data()) / 4096);
  a.privateKey = device::newPrivateKey().value;
  EXPECT_TRUE(b.privateKey.IsZero());

  device::CookieChecker c1, c2;
  EXPECT_TRUE(excludedFromDumps(c1.secretAddress()));
  EXPECT_NE(reinterpret_cast<uintptr_t>(c1.secretAddress()) / 4096,
            reinterpret_cast<uintptr_t>(c2.secretAddress()) / 4096);
}

}  // namespace

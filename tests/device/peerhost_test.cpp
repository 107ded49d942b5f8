// A peer on a host of its own, no Device: what it sends goes through the host's bind, and
// only while the host holds one.
#include "device/peerhost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "device/allowedips.h"
#include "device/device_fakes.h"
#include "device/devicestate_string.h"
#include "device/indextable.h"
#include "device/logger.h"
#include "device/peer.h"
#include "device/pools.h"

namespace {

using devicetest::FakeEndpoint;

class RecordingBind final : public conn::Bind {
 public:
  int BatchSize() override { return 1; }
  base::Error Close() override { return {}; }
  conn::OpenResult Open(uint16_t) override { return {}; }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view text) override {
    return {std::make_shared<FakeEndpoint>(std::string(text)), {}};
  }
  base::Error Send(std::span<const std::span<const uint8_t>> buffers, const conn::Endpoint& ep) override {
    if (fail) return base::Error::New("send failed");
    for (const auto& b : buffers) sent.push_back({ep.DstToString(), b.size()});
    return {};
  }
  base::Error SetMark(uint32_t) override { return {}; }

  struct datagram {
    std::string to;
    size_t size;
    bool operator==(const datagram&) const = default;
  };
  std::vector<datagram> sent;
  bool fail = false;
};

// Only the bind is real; the rest is never reached by a send.
class FakeHost final : public device::PeerHost {
 public:
  FakeHost() { pool.PopulatePools(1); }

  Parts peerParts() override { return {log, base::SystemClock(), pool, indexTable, allowedips, state}; }
  std::shared_ptr<const device::WireProfile> currentProfile() const override { return nullptr; }
  const device::WireProfile& batchProfile() const override { std::abort(); }
  std::shared_ptr<device::TimerService> peerTimerService() const override { return nullptr; }
  device::NoiseEnv handshakeEnv() override { return {}; }
  void joinEncryption() override {}
  void leaveEncryption() override {}
  device::QueueOutboundElement* freshOutboundElement() override { std::abort(); }
  bool queueOutbound(const std::shared_ptr<device::Peer>&, device::QueueOutboundElementsContainer*, bool) override {
    std::abort();
  }
  void sealOnThisThread(device::QueueOutboundElementsContainer*) override { std::abort(); }
  tun::Device& tunQueue(int) override { std::abort(); }
  void answerFromTUN(int) override {}
  bool admitRemoteLine(device::RemoteLine) override { return true; }

  device::Logger log;
  device::DevicePools pool;
  device::IndexTable indexTable;
  device::AllowedIPs allowedips;
  std::atomic<uint32_t> state{static_cast<uint32_t>(device::deviceStateUp)};
  RecordingBind bind;
  bool holdsBind = true;  // false: a closed device, or a bind that closes
  int bindCalls = 0;

 private:
  bool withBind(void (*call)(void* fn, conn::Bind& bind), void* fn) override {
    ++bindCalls;
    if (!holdsBind) return false;
    call(fn, bind);
    return true;
  }
};

TEST(PeerOnItsHost, SendBuffersGoesThroughTheHostsBind) {
  struct Case {
    const char* name;
    bool holdsBind;
    bool endpoint;
    bool sendFails;
    const char* err;  // empty: none
    bool sent;
  };
  const Case cases[] = {
      {"held, with an endpoint", true, true, false, "", true},
      {"bind not held: nothing, no error", false, true, false, "", false},
      {"bind not held outranks a missing endpoint", false, false, false, "", false},
      {"no endpoint", true, false, false, "no known endpoint for peer", false},
      {"the bind's error, nothing counted", true, true, true, "send failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHost host;
    auto peer = std::make_shared<device::Peer>(host);
    host.holdsBind = c.holdsBind;
    host.bind.fail = c.sendFails;
    if (c.endpoint) peer->SetEndpoint(std::make_shared<FakeEndpoint>("198.18.0.2:51820"));

    const std::vector<uint8_t> one(60), two(148);
    const std::span<const uint8_t> bufs[] = {one, two};
    const base::Error err = peer->SendBuffers(bufs);
    EXPECT_EQ(err ? err.Message() : std::string(), c.err);
    EXPECT_EQ(host.bindCalls, 1) << "one hold of the bind per batch";
    if (c.sent) {
      const std::vector<RecordingBind::datagram> want = {{"198.18.0.2:51820", 60}, {"198.18.0.2:51820", 148}};
      EXPECT_EQ(host.bind.sent, want);
      EXPECT_EQ(peer->txBytes(), 208u);
    } else {
      EXPECT_TRUE(host.bind.sent.empty());
      EXPECT_EQ(peer->txBytes(), 0u);
    }
  }
}

}  // namespace

// The tests' one way into a device's insides: the groups they set up, drive or count,
// by the device's own names. Production code has no use for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "device/device.h"

namespace device {

class DeviceTestPeer {
 public:
  explicit DeviceTestPeer(Device& d) : d_(d) {}

  // Handshakes and keypairs made by hand register here.
  IndexTable& indexTable() const { return d_.indexTable; }
  AllowedIPs& allowedips() const { return d_.allowedips; }
  const CookieChecker& cookieChecker() const { return d_.cookieChecker; }
  // Outstanding counts, and a batch handed back the way a worker would.
  DevicePools& pool() const { return d_.pool; }
  const auto& queue() const { return d_.queue; }
  const std::shared_ptr<TimerService>& timerService() const { return d_.timerService; }
  auto& rate() const { return d_.rate; }
  const StaticIdentity& staticIdentity() const { return d_.staticIdentity; }
  // Held by a test to stand in for a worker that has the lock.
  std::shared_mutex& identityLock() const { return d_.staticIdentity.mutex; }
  std::shared_mutex& netLock() const { return d_.net.mu; }
  // Every receive lane's socket sits in the TUN reader's wait, and the reader is not serving one
  // (it may still be reading the TUN device): what a quiet tunnel comes to.
  bool lanesRestWithTUNReader() const {
    std::lock_guard lk(d_.lanesMu_);
    if (d_.lanes_.empty()) return false;
    for (const auto& lane : d_.lanes_) {
      if (!lane->withLeader.load()) return false;
    }
    std::unique_lock serving(d_.leaderRx_, std::try_to_lock);
    return serving.owns_lock();
  }
  std::vector<std::shared_ptr<Peer>> peers() const { return d_.peersSnapshot(); }
  // The device as its peers see it.
  PeerHost& peerHost() const { return d_; }

  // Settings, set directly where the control protocol would need a whole set operation: `edit`
  // changes a copy of the current profile, which is then published as a set would.
  std::shared_ptr<const WireProfile> profile() const { return d_.profile(); }
  const WireProfileCell& profileCell() const { return d_.profile_; }
  template <class Edit>
  void editProfile(Edit&& edit) const {
    auto p = std::make_shared<WireProfile>(*d_.profile());
    edit(*p);
    d_.profile_.Publish(std::move(p));
  }

  // Batches dispatched to the peers (containers) and the packets in them (elements).
  const auto& outboundBatches() const { return d_.outboundBatches_; }
  const auto& inboundBatches() const { return d_.inboundBatches_; }

 private:
  Device& d_;
};

// The same for a peer: the parts its own paths keep to themselves.
class PeerTestPeer {
 public:
  explicit PeerTestPeer(Peer& p) : p_(p) {}

  auto& queue() const { return p_.queue_; }        // staged batches and the in-order queues
  auto& endpoint() const { return p_.endpoint_; }  // the endpoint and its flags, under its lock
  // The traffic counters, set where a test needs known values.
  std::atomic<uint64_t>& txBytes() const { return p_.txBytes_; }
  std::atomic<uint64_t>& rxBytes() const { return p_.rxBytes_; }

 private:
  Peer& p_;
};

inline DeviceTestPeer Insides(Device& d) { return DeviceTestPeer(d); }
inline DeviceTestPeer Insides(const std::shared_ptr<Device>& d) { return DeviceTestPeer(*d); }
inline PeerTestPeer Insides(Peer& p) { return PeerTestPeer(p); }
inline PeerTestPeer Insides(const std::shared_ptr<Peer>& p) { return PeerTestPeer(*p); }

}  // namespace device

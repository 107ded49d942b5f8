// PeerHost: what a peer uses of the device it belongs to. The device implements it; a peer
// holds it from creation to destruction, so the device must outlive its peers.
//
// What a peer touches per packet (logger, clock, pools, index table, allowed IPs, the device
// state) it is handed once, as direct references (Parts), when it is made; the virtual
// operations below are called at most a few times per batch or handshake.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>

#include "base/clock.h"
#include "device/allowedips.h"
#include "device/lograte.h"
#include "device/noise-protocol.h"

namespace conn {
class Bind;
}
namespace tun {
class Device;
}

namespace device {

class DevicePools;
class IndexTable;
class Logger;
class Peer;
class TimerService;
struct QueueOutboundElement;
struct QueueOutboundElementsContainer;
struct WireProfile;

class PeerHost {
 public:
  // Each part outlives every peer of the host.
  struct Parts {
    Logger& log;
    base::Clock& clock;
    DevicePools& pool;
    IndexTable& indexTable;
    const AllowedIPs& allowedips;
    const std::atomic<uint32_t>& state;  // a deviceState, read without a lock
  };
  virtual Parts peerParts() = 0;

  // The current settings, to hold across a handshake.
  virtual std::shared_ptr<const WireProfile> currentProfile() const = 0;
  // The current settings through the calling thread's view: valid until this thread asks again.
  virtual const WireProfile& batchProfile() const = 0;
  // Where the peer's timers run; null once the device closed.
  virtual std::shared_ptr<TimerService> peerTimerService() const = 0;
  // The handshake operations' view of the device (identity, index table, clock).
  virtual NoiseEnv handshakeEnv() = 0;

  // Runs `send(bind)` with the bind held, so that it is neither closed nor reopened meanwhile,
  // and returns true; returns false, having run nothing, on a closed device or while the bind
  // closes.
  template <class F>
  bool WithBind(F&& send) {
    using Fn = std::remove_reference_t<F>;
    return withBind([](void* fn, conn::Bind& bind) { (*static_cast<Fn*>(fn))(bind); }, &send);
  }

  // A running peer counts as a writer of the encryption queue, which closes after the last.
  virtual void joinEncryption() = 0;
  virtual void leaveEncryption() = 0;
  // An outbound element with a fresh buffer, as Device::NewOutboundElement.
  virtual QueueOutboundElement* freshOutboundElement() = 0;
  // Hands a numbered, locked batch to the encryption workers and the peer's in-order queue;
  // with `here`, true means it went only to the in-order queue and the caller seals it with
  // sealOnThisThread.
  virtual bool queueOutbound(const std::shared_ptr<Peer>& peer, QueueOutboundElementsContainer* c, bool here) = 0;
  virtual void sealOnThisThread(QueueOutboundElementsContainer* c) = 0;
  // The TUN queue a peer's packets are written on.
  virtual tun::Device& tunQueue(int q) = 0;
  // After a small write to TUN queue `q`: sends on what the host answered at once.
  virtual void answerFromTUN(int q) = 0;
  // Whether a verbose line caused by a remote datagram may be written now (a few a second of
  // each kind); the first one after some were held back is preceded by a summary line.
  virtual bool admitRemoteLine(RemoteLine kind) = 0;

 protected:
  ~PeerHost() = default;

 private:
  virtual bool withBind(void (*call)(void* fn, conn::Bind& bind), void* fn) = 0;
};

}  // namespace device

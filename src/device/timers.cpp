#include "device/timers.h"

#include <memory>

#include "device/logger.h"
#include "device/peer.h"
#include "device/wireprofile.h"

namespace device {

Timings timingsOf(const Peer& peer) { return peer.host().batchProfile().timings; }

namespace {

// Truncates, so a 5 s timeout with 333 ms of jitter is logged as 5.
int64_t wholeSeconds(int64_t d) { return d / kNanosPerSecond; }

}  // namespace

Timer NewTimer(Peer& peer, void (*expiry)(Peer& peer, int64_t duration)) {
  // A shared peer is held for the length of each expiry, so it cannot be torn
  // down underneath one; a peer already in its destructor is skipped.
  std::weak_ptr<Peer> weak = peer.weak_from_this();
  if (weak.expired()) {
    Peer* p = &peer;
    return Timer(peer.host().peerTimerService(), [p, expiry](int64_t d) { expiry(*p, d); });
  }
  return Timer(peer.host().peerTimerService(), [weak = std::move(weak), expiry](int64_t d) {
    if (std::shared_ptr<Peer> p = weak.lock()) expiry(*p, d);
  });
}

void timersInit(Peer& peer) {
  auto& t = peer.timers();
  t.retransmitHandshake = NewTimer(peer, expiredRetransmitHandshake);
  t.sendKeepalive = NewTimer(peer, expiredSendKeepalive);
  t.newHandshake = NewTimer(peer, expiredNewHandshake);
  t.zeroKeyMaterial = NewTimer(peer, expiredZeroKeyMaterial);
  t.persistentKeepalive = NewTimer(peer, expiredPersistentKeepalive);
}

void timersStart(Peer& peer) {
  auto& t = peer.timers();
  t.handshakeAttempts.store(0);
  t.maxHandshakeAttempts.store(maxHandshakeAttemps(timingsOf(peer)));
  t.sentLastMinuteHandshake.store(false);
  t.needAnotherKeepalive.store(false);
}

void timersStop(Peer& peer) {
  auto& t = peer.timers();
  t.retransmitHandshake.DelSync();
  t.sendKeepalive.DelSync();
  t.newHandshake.DelSync();
  t.zeroKeyMaterial.DelSync();
  t.persistentKeepalive.DelSync();
}

bool timersActive(const Peer& peer) { return peer.isRunning() && peer.deviceUp(); }

void timersDataSent(Peer& peer) {
  if (!timersActive(peer)) return;
  auto& t = peer.timers();
  if (!t.newHandshake.IsPending()) t.newHandshake.Mod(newHandshakeTimeout(timingsOf(peer)) + timerJitter());
}

void timersDataReceived(Peer& peer) {
  if (!timersActive(peer)) return;
  auto& t = peer.timers();
  if (t.sendKeepalive.IsPending()) {
    t.needAnotherKeepalive.store(true);
  } else {
    t.sendKeepalive.Mod(sendKeepaliveTimeout(timingsOf(peer)));
  }
}

void timersAnyAuthenticatedPacketSent(Peer& peer) {
  if (timersActive(peer)) peer.timers().sendKeepalive.Del();
}

void timersAnyAuthenticatedPacketReceived(Peer& peer) {
  if (timersActive(peer)) peer.timers().newHandshake.Del();
}

void timersHandshakeInitiated(Peer& peer) {
  if (!timersActive(peer)) return;
  peer.timers().retransmitHandshake.Mod(retransmitHandshakeTimeout(timingsOf(peer)) + timerJitter());
}

void timersHandshakeComplete(Peer& peer) {
  auto& t = peer.timers();
  if (timersActive(peer)) t.retransmitHandshake.Del();
  t.handshakeAttempts.store(0);
  t.maxHandshakeAttempts.store(maxHandshakeAttemps(timingsOf(peer)));
  t.sentLastMinuteHandshake.store(false);
  peer.setLastHandshakeNano(peer.wallNano());
}

void timersSessionDerived(Peer& peer) {
  if (timersActive(peer)) peer.timers().zeroKeyMaterial.Mod(zeroKeyMaterialTimeout(timingsOf(peer)));
}

void timersAnyAuthenticatedPacketTraversal(Peer& peer) {
  const UintRange interval = peer.persistentKeepaliveInterval().Load();
  if (interval.IsZero() || !timersActive(peer)) return;
  peer.timers().persistentKeepalive.Mod(SecondsToNanos(interval.PickOne()));
}

void expiredRetransmitHandshake(Peer& peer, int64_t duration) {
  auto& t = peer.timers();
  const uint32_t attempts = t.handshakeAttempts.load();
  const uint32_t limit = t.maxHandshakeAttempts.load();
  if (attempts > limit) {
    // Widened so the printed count cannot wrap for the largest limits.
    peer.log().Verbosef("%s - Handshake did not complete after %d attempts, giving up", peer, uint64_t{limit} + 2);
    if (timersActive(peer)) t.sendKeepalive.Del();
    peer.FlushStagedPackets();
    if (timersActive(peer) && !t.zeroKeyMaterial.IsPending()) {
      t.zeroKeyMaterial.Mod(zeroKeyMaterialTimeout(timingsOf(peer)));
    }
    return;
  }
  const uint32_t now = t.handshakeAttempts.fetch_add(1) + 1;
  peer.log().Verbosef("%s - Handshake did not complete after %d seconds, retrying (try %d)", peer,
                      wholeSeconds(duration), uint64_t{now} + 1);
  peer.markEndpointSrcForClearing();
  peer.SendHandshakeInitiation(true);
}

void expiredSendKeepalive(Peer& peer, int64_t) {
  peer.SendKeepalive();
  auto& t = peer.timers();
  if (t.needAnotherKeepalive.load()) {
    t.needAnotherKeepalive.store(false);
    if (timersActive(peer)) t.sendKeepalive.Mod(sendKeepaliveTimeout(timingsOf(peer)));
  }
}

void expiredNewHandshake(Peer& peer, int64_t duration) {
  peer.log().Verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds", peer,
                      wholeSeconds(duration));
  peer.markEndpointSrcForClearing();
  peer.SendHandshakeInitiation(false);
}

void expiredZeroKeyMaterial(Peer& peer, int64_t duration) {
  peer.log().Verbosef("%s - Removing all keys, since we haven't received a new one in %d seconds", peer,
                      wholeSeconds(duration));
  peer.ZeroAndFlushAll();
}

void expiredPersistentKeepalive(Peer& peer, int64_t) {
  if (!peer.persistentKeepaliveInterval().Load().IsZero()) peer.SendKeepalive();
}

}  // namespace device

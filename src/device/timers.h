// The peer's five protocol timers and the event hooks that arm them.
//
// The data path and the handshake code report events through the timers*
// hooks (any thread); the hooks arm or disarm the timers, whose expired*
// functions run on the device's timer service. Every hook reads the current
// settings, so a configuration change applies at the next arming. A hook does
// nothing while timersActive is false (peer stopped, or device not up), except
// where noted.
#pragma once

#include <cstdint>

#include "device/timer.h"
#include "device/timer_timings.h"

namespace device {

class Peer;

// The timer settings of the peer's device.
Timings timingsOf(const Peer& peer);

// NewTimer makes an idle timer on the device's timer service whose expiry
// calls `expiry` with the peer and the armed duration.
Timer NewTimer(Peer& peer, void (*expiry)(Peer& peer, int64_t duration));

// timersInit creates the five idle timers (at peer creation).
void timersInit(Peer& peer);
// timersStart resets the counters and flags and draws the attempt limit (at peer start).
void timersStart(Peer& peer);
// timersStop disarms the five timers and waits for their running expiry
// functions. When it returns no expiry function of this peer is running.
void timersStop(Peer& peer);
// timersActive: the peer is running and its device is up.
bool timersActive(const Peer& peer);

// A batch holding at least one data packet (not only keepalives) was sent.
void timersDataSent(Peer& peer);
// A received batch held at least one data packet.
void timersDataReceived(Peer& peer);
// A transport batch, an initiation or a response is being sent.
void timersAnyAuthenticatedPacketSent(Peer& peer);
// A transport batch was accepted, or an initiation or response was consumed.
void timersAnyAuthenticatedPacketReceived(Peer& peer);
// An initiation was sent.
void timersHandshakeInitiated(Peer& peer);
// The first transport message under a responder's new keypair arrived, or a
// response was consumed. Resets the attempt series and records the handshake
// time even while inactive.
void timersHandshakeComplete(Peer& peer);
// A keypair was created, on either side.
void timersSessionDerived(Peer& peer);
// At each authenticated send or receive: re-arms the persistent keepalive.
void timersAnyAuthenticatedPacketTraversal(Peer& peer);

// Expiry functions; `duration` is the duration the timer was armed with.
void expiredRetransmitHandshake(Peer& peer, int64_t duration);
void expiredSendKeepalive(Peer& peer, int64_t duration);
void expiredNewHandshake(Peer& peer, int64_t duration);
void expiredZeroKeyMaterial(Peer& peer, int64_t duration);
void expiredPersistentKeepalive(Peer& peer, int64_t duration);

}  // namespace device

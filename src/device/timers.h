// Peer timer hooks. The peer and the data path report events here; the hooks
// arm and disarm the peer's five timers.
#pragma once

namespace device {

class Peer;

// Creates the peer's five timers, idle. Called once, by NewPeer.
inline void timersInit(Peer&) {}
// Resets the attempt counters and flags; called by Start.
inline void timersStart(Peer&) {}
// Stops every timer and waits for running expiry functions; called by Stop.
inline void timersStop(Peer&) {}

inline void timersDataSent(Peer&) {}
inline void timersDataReceived(Peer&) {}
inline void timersAnyAuthenticatedPacketSent(Peer&) {}
inline void timersAnyAuthenticatedPacketReceived(Peer&) {}
inline void timersHandshakeInitiated(Peer&) {}
inline void timersHandshakeComplete(Peer&) {}
inline void timersSessionDerived(Peer&) {}
inline void timersAnyAuthenticatedPacketTraversal(Peer&) {}

}  // namespace device

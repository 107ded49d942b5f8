#include "device/peer.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "device/indextable.h"
#include "device/pools.h"
#include "device/wireprofile.h"
#include "device/timer_timings.h"
#include "device/timers.h"

namespace device {

const base::Error& ErrNoKnownEndpoint() {
  static const base::Error e = base::Error::New("no known endpoint for peer");
  return e;
}

std::string PeerDisplayName(const NoisePublicKey& key) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto c = [](unsigned v) { return kAlphabet[v & 63]; };
  std::string s = "peer(";
  s += c(key[0] >> 2);
  s += c(((key[0] & 3) << 4) | (key[1] >> 4));
  s += c(((key[1] & 15) << 2) | (key[2] >> 6));
  s += c(key[2]);
  s += "\xE2\x80\xA6";  // U+2026
  s += c(key[29]);
  s += c(key[30] >> 2);
  s += c(((key[30] & 3) << 4) | (key[31] >> 4));
  s += c((key[31] & 15) << 2);
  s += ')';
  return s;
}

Peer::Peer(PeerHost& host) : host_(host), parts_(host.peerParts()), cookieGenerator(&parts_.clock) {
  queue.outbound = newAutodrainingOutboundQueue(&parts_.pool);
  queue.inbound = newAutodrainingInboundQueue(&parts_.pool);
}

Peer::~Peer() {
  FlushStagedPackets();
  flushToWrite();
}

void Peer::setDisplay() { display_ = PeerDisplayName(handshake.remoteStatic); }

base::Error Peer::Start() {
  if (deviceClosed()) return {};
  std::lock_guard lk(state.mu);
  if (isRunning.load()) return {};
  log().Verbosef("%v - Starting", *this);

  // The routines of an earlier run have passed their stop markers.
  stopping.Wait();
  {
    std::unique_lock hs(handshake.mutex);
    handshake.lastSentHandshake = nowNano() - handshakeResendAge(host_.batchProfile().timings);
  }
  host_.joinEncryption();
  timersStart(*this);
  flushInboundQueue(parts_.pool, *queue.inbound);
  flushToWrite();
  flushOutboundQueue(parts_.pool, *queue.outbound);

  stopping.Add(2);
  senderEnded_.store(false);
  receiverEnded_.store(false);
  writerEnded_.store(false);
  log().Verbosef("%v - Routine: sequential sender - started", *this);
  log().Verbosef("%v - Routine: sequential receiver - started", *this);
  isRunning.store(true);
  return {};
}

void Peer::Stop() {
  std::lock_guard lk(state.mu);
  if (!isRunning.exchange(false)) return;
  log().Verbosef("%v - Stopping", *this);

  timersStop(*this);
  // Each in-order routine ends at its stop marker: run here, or by the worker that finishes
  // the last batch ahead of the marker.
  (void)queue.inbound->c.Push(nullptr);
  (void)queue.outbound->c.Push(nullptr);
  RunSequentialReceiver();
  RunSequentialSender();
  stopping.Wait();
  // A batch queued while the peer was stopping sits behind the stop marker; its elements hold
  // the peer, so left there it would keep a removed peer alive. The encryption workers still
  // finish what they hold (this peer still counts as a writer of their queue).
  flushOutboundQueue(parts_.pool, *queue.outbound);
  flushInboundQueue(parts_.pool, *queue.inbound);
  flushToWrite();
  host_.leaveEncryption();
  ZeroAndFlushAll();
}

void Peer::RunSequentialSender() {
  senderRun_.Run([this] { RoutineSequentialSender(); });
}

void Peer::RunSequentialReceiver() {
  runReceiverChecks();
  runTUNWriter();
}

void Peer::runReceiverChecks() {
  receiverRun_.Run([this] { RoutineSequentialReceiver(); });
}

void Peer::runTUNWriter() {
  writerRun_.Run([this] { RoutineTUNWriter(); });
}

void Peer::flushToWrite() {
  while (auto entry = toWrite_.TryPop()) {
    if (*entry) parts_.pool.releaseInbound(*entry);  // checked: its latch is held
  }
}

void Peer::ZeroAndFlushAll() {
  // Waits out a batch being queued: its sender took the current keypair before the clear and
  // would go on numbering, under that wiped session, whatever is staged after it.
  std::lock_guard order(queue.dispatching);
  keypairs.Clear(parts_.indexTable);
  {
    std::unique_lock hs(handshake.mutex);
    parts_.indexTable.Delete(handshake.localIndex);
    handshake.Clear();
  }
  FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::unique_lock hs(handshake.mutex);
    parts_.indexTable.Delete(handshake.localIndex);
    handshake.Clear();
    handshake.lastSentHandshake = nowNano() - handshakeResendAge(host_.batchProfile().timings);
  }
  keypairs.ExpireForSending(kRejectAfterMessages);
}

void Peer::SetEndpointFromPacket(conn::EndpointPtr ep) {
  std::lock_guard lk(endpoint.mu);
  if (endpoint.disableRoaming) return;
  // By value: datagrams from one address may each bring an endpoint object of their own, and
  // only a move to another address makes the trailer window start over.
  if (!endpoint.val || !ep || (ep != endpoint.val && !endpoint.val->DstEquals(*ep))) udpWindow.store(500);
  endpoint.clearSrcOnTx = false;
  endpoint.val = std::move(ep);
}

void Peer::markEndpointSrcForClearing() {
  std::lock_guard lk(endpoint.mu);
  if (endpoint.val) endpoint.clearSrcOnTx = true;
}

base::Error Peer::SendBuffers(std::span<const std::span<const uint8_t>> buffers) {
  base::Error err;
  (void)host_.WithBind([&](conn::Bind& bind) {
    conn::EndpointPtr ep;
    {
      std::lock_guard lk(endpoint.mu);
      if (!endpoint.val) {
        err = ErrNoKnownEndpoint();
        return;
      }
      if (endpoint.clearSrcOnTx) {
        endpoint.val->ClearSrc();
        endpoint.clearSrcOnTx = false;
      }
      ep = endpoint.val;
    }
    err = bind.Send(buffers, *ep);
    if (!err) {
      uint64_t total = 0;
      for (const auto& b : buffers) total += b.size();
      txBytes.fetch_add(total);
    }
  });
  return err;
}

}  // namespace device

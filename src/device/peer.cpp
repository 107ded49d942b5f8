#include "device/peer.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "device/indextable.h"
#include "device/pools.h"
#include "device/timer_timings.h"
#include "device/timers.h"
#include "device/wireprofile.h"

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

Peer::Peer(PeerHost& host, int tunQueue)
    : host_(host), parts_(host.peerParts()), cookieGenerator_(&parts_.clock), tunQueue_(tunQueue) {
  queue_.outbound = newAutodrainingOutboundQueue(&parts_.pool);
  queue_.inbound = newAutodrainingInboundQueue(&parts_.pool);
}

Peer::~Peer() {
  FlushStagedPackets();
  flushToWrite();
}

void Peer::setDisplay() { display_ = PeerDisplayName(handshake_.remoteStatic); }

base::Error Peer::Start() {
  if (deviceClosed()) return {};
  std::lock_guard lk(state_.mu);
  if (running_.load()) return {};
  log().Verbosef("%v - Starting", *this);

  // The routines of an earlier run have passed their stop markers.
  stopping_.Wait();
  {
    std::unique_lock hs(handshake_.mutex);
    handshake_.lastSentHandshake = nowNano() - handshakeResendAge(host_.batchProfile().timings);
  }
  host_.joinEncryption();
  timersStart(*this);
  flushInboundQueue(parts_.pool, *queue_.inbound);
  flushToWrite();
  flushOutboundQueue(parts_.pool, *queue_.outbound);

  stopping_.Add(2);
  senderEnded_.store(false);
  receiverEnded_.store(false);
  writerEnded_.store(false);
  log().Verbosef("%v - Routine: sequential sender - started", *this);
  log().Verbosef("%v - Routine: sequential receiver - started", *this);
  running_.store(true);
  return {};
}

void Peer::Stop() {
  std::lock_guard lk(state_.mu);
  if (!running_.exchange(false)) return;
  log().Verbosef("%v - Stopping", *this);

  timersStop(*this);
  // Each in-order routine ends at its stop marker: run here, or by the worker that finishes
  // the last batch ahead of the marker.
  (void)queue_.inbound->c.Push(nullptr);
  (void)queue_.outbound->c.Push(nullptr);
  RunSequentialReceiver();
  RunSequentialSender();
  stopping_.Wait();
  // A batch queued while the peer was stopping sits behind the stop marker; its elements hold
  // the peer, so left there it would keep a removed peer alive. The encryption workers still
  // finish what they hold (this peer still counts as a writer of their queue).
  flushOutboundQueue(parts_.pool, *queue_.outbound);
  flushInboundQueue(parts_.pool, *queue_.inbound);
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
  std::lock_guard order(queue_.dispatching);
  keypairs_.Clear(parts_.indexTable);
  {
    std::unique_lock hs(handshake_.mutex);
    parts_.indexTable.Delete(handshake_.localIndex);
    handshake_.Clear();
  }
  FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    std::unique_lock hs(handshake_.mutex);
    parts_.indexTable.Delete(handshake_.localIndex);
    handshake_.Clear();
    handshake_.lastSentHandshake = nowNano() - handshakeResendAge(host_.batchProfile().timings);
  }
  keypairs_.ExpireForSending(kRejectAfterMessages);
}

void Peer::SetEndpointFromPacket(conn::EndpointPtr ep) {
  std::lock_guard lk(endpoint_.mu);
  if (endpoint_.disableRoaming) return;
  // By value: datagrams from one address may each bring an endpoint object of their own, and
  // only a move to another address makes the trailer window start over.
  if (!endpoint_.val || !ep || (ep != endpoint_.val && !endpoint_.val->DstEquals(*ep))) udpWindow_.store(500);
  endpoint_.clearSrcOnTx = false;
  endpoint_.val = std::move(ep);
}

conn::EndpointPtr Peer::endpoint() const {
  std::lock_guard lk(endpoint_.mu);
  return endpoint_.val;
}

void Peer::SetEndpoint(conn::EndpointPtr ep) {
  std::lock_guard lk(endpoint_.mu);
  endpoint_.val = std::move(ep);
}

void Peer::DisableRoamingIfEndpoint(bool brokenRoaming) {
  std::lock_guard lk(endpoint_.mu);
  endpoint_.disableRoaming = brokenRoaming && endpoint_.val != nullptr;
}

void Peer::markEndpointSrcForClearing() {
  std::lock_guard lk(endpoint_.mu);
  if (endpoint_.val) endpoint_.clearSrcOnTx = true;
}

base::Error Peer::SendBuffers(std::span<const std::span<const uint8_t>> buffers) {
  base::Error err;
  (void)host_.WithBind([&](conn::Bind& bind) {
    conn::EndpointPtr ep;
    {
      std::lock_guard lk(endpoint_.mu);
      if (!endpoint_.val) {
        err = ErrNoKnownEndpoint();
        return;
      }
      if (endpoint_.clearSrcOnTx) {
        endpoint_.val->ClearSrc();
        endpoint_.clearSrcOnTx = false;
      }
      ep = endpoint_.val;
    }
    err = bind.Send(buffers, *ep);
    if (!err) {
      uint64_t total = 0;
      for (const auto& b : buffers) total += b.size();
      txBytes_.fetch_add(total);
    }
  });
  return err;
}

}  // namespace device

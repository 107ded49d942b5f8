// Handshake workers and the sending of the three handshake messages.
//
// Checks run cheapest first: MAC1 (one keyed hash) before any public-key work,
// and under load MAC2 and the per-source rate limiter before the initiation is
// consumed.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/threadname.h"
#include "base/wire.h"
#include "device/device.h"
#include "device/obf_padding.h"
#include "device/peer.h"
#include "device/timers.h"

namespace device {

namespace {

// Builds one handshake datagram: random prefix, the marshalled message, MACs
// when `macs` is given, the header mask and a random trailer. `beforeMask`
// runs between the MACs and the mask; its error stops the build.
template <class Marshal, class BeforeMask>
base::Result<std::vector<uint8_t>> buildHandshakeDatagram(const HeaderProtection& hp, uint32_t kind, size_t prefix,
                                                          int64_t trailer, Marshal&& marshal,
                                                          CookieGenerator* macs, BeforeMask&& beforeMask) {
  // The datagram is allocated at full size up front; a negative trailer length is treated as no
  // trailer.
  base::Result<std::vector<uint8_t>> dg = NewMessageDatagram(prefix, MessageSize(kind), std::max<int64_t>(trailer, 0));
  if (dg.err) return dg;
  // A view into dg.value, not a copy: what marshal and AddMacs write through it lands in the
  // datagram. The MACs therefore cover the message alone, not the prefix or the trailer.
  std::span<uint8_t> msg = std::span<uint8_t>(dg.value).subspan(prefix, MessageSize(kind));
  marshal(msg);
  if (macs) macs->AddMacs(msg);
  // Runs once the message and its MACs are complete but before anything can be sent. A caller puts
  // work here that has to succeed for the datagram to be worth sending.
  if (base::Error err = beforeMask()) return {{}, err};
  // Has to come last among the message steps: the MACs are computed over clear bytes, and masking
  // first would make AddMacs hash masked ones.
  if (base::Error err = FinishMessageDatagram(hp, dg.value, kind, prefix)) return {{}, err};
  return dg;
}

}  // namespace

// The pointers borrow the device's own members, so the result must not outlive the device.
NoiseEnv Device::noiseEnv() {
  NoiseEnv env;
  env.identity = &staticIdentity;
  env.indexTable = &indexTable;
  env.clock = &clock_;
  return env;
}

int64_t Peer::randomTrailer(const WireProfile& p, uint64_t size) const {
  return PeerRandomTrailer(p.randomTrailers, udpWindow_.load(std::memory_order_relaxed), size);
}

void Device::RoutineHandshake(int id) {
  base::SetThreadName(base::Sprintf("osk-hs-%d", id).c_str());
  log.Verbosef("Routine: handshake worker %d - started", id);
  const NoiseEnv env = noiseEnv();
  const PeerLookup lookup = [this](const NoisePublicKey& pk) -> PeerRef {
    std::shared_ptr<Peer> peer = LookupPeer(pk);
    if (!peer || !peer->isRunning()) return {};
    Handshake* hs = &peer->handshake();
    return {std::move(peer), hs};
  };
  while (auto elem = queue.handshake->workers->Next(queue.handshake->c, id)) {
    handleHandshakeElement(*elem, env, lookup);
    if (elem->buffer) PutMessageBuffer(elem->buffer);
  }
  log.Verbosef("Routine: handshake worker %d - stopped", id);
}

void Device::handleHandshakeElement(QueueHandshakeElement& elem, const NoiseEnv& env, const PeerLookup& lookup) {
  switch (elem.msgType) {
    case MessageInitiationType:
    case MessageResponseType: {
      if (!cookieChecker.CheckMAC1(elem.packet)) {
        logRemote(RemoteLine::InvalidMAC, "Received packet with invalid mac1");
        return;
      }
      if (IsUnderLoad()) {
        if (!cookieChecker.CheckMAC2(elem.packet, elem.endpoint->DstToBytes())) {
          (void)SendHandshakeCookie(elem);
          return;
        }
        if (!rate.limiter.Allow(elem.endpoint->DstIP())) return;
      }
      if (elem.msgType == MessageInitiationType) {
        MessageInitiation msg;
        if (!MessageInitiation::Unmarshal(elem.packet, msg)) {
          log.Errorf("Failed to decode initiation message");
          return;
        }
        msg.Type = MessageInitiationType;
        ConsumedInitiation consumed = ConsumeMessageInitiation(env, msg, lookup);
        if (consumed.rejection == InitiationRejection::Replay) {
          logRemote(RemoteLine::Replay, HandshakeReplayFormat, *consumed.ref.peer, consumed.timestamp);
        } else if (consumed.rejection == InitiationRejection::Flood) {
          logRemote(RemoteLine::Replay, HandshakeFloodFormat, *consumed.ref.peer);
        }
        if (!consumed) {
          logRemote(RemoteLine::InvalidHandshake, "Received invalid initiation message from %s", elem.endpoint->DstToString());
          return;
        }
        Peer& peer = *consumed.ref.peer;
        timersAnyAuthenticatedPacketTraversal(peer);
        timersAnyAuthenticatedPacketReceived(peer);
        peer.SetEndpointFromPacket(elem.endpoint);
        log.Verbosef("%v - Received handshake initiation", peer);
        peer.addRxBytes(elem.packet.size());
        (void)peer.SendHandshakeResponse();
        return;
      }
      MessageResponse msg;
      if (!MessageResponse::Unmarshal(elem.packet, msg)) {
        log.Errorf("Failed to decode response message");
        return;
      }
      msg.Type = MessageResponseType;
      PeerRef ref = ConsumeMessageResponse(env, msg);
      if (!ref) {
        logRemote(RemoteLine::InvalidHandshake, "Received invalid response message from %s", elem.endpoint->DstToString());
        return;
      }
      Peer& peer = *ref.peer;
      peer.SetEndpointFromPacket(elem.endpoint);
      log.Verbosef("%v - Received handshake response", peer);
      peer.addRxBytes(elem.packet.size());
      timersAnyAuthenticatedPacketTraversal(peer);
      timersAnyAuthenticatedPacketReceived(peer);
      if (base::Error err = BeginSymmetricSession(env, peer.handshake(), peer.keypairs())) {
        log.Errorf("%v - Failed to derive keypair: %v", peer, err);
        return;
      }
      timersSessionDerived(peer);
      timersHandshakeComplete(peer);
      // Sealed under the new session, it lets the responder promote its keypair.
      peer.SendKeepalive();
      return;
    }
    case MessageCookieReplyType: {
      MessageCookieReply reply;
      if (!MessageCookieReply::Unmarshal(elem.packet, reply)) {
        logRemote(RemoteLine::Cookie, "Failed to decode cookie reply");
        return;
      }
      IndexTableEntry entry = indexTable.Lookup(reply.Receiver);
      if (!entry.peer || !entry.peer->isRunning()) return;
      logRemote(RemoteLine::Cookie, "Receiving cookie response from %s", elem.endpoint->DstToString());
      if (!entry.peer->cookieGenerator().ConsumeReply(reply))
        logRemote(RemoteLine::Cookie, "Could not decrypt invalid cookie response");
      return;
    }
    default:
      log.Errorf("Invalid packet ended up in the handshake queue");
  }
}

base::Error Device::SendHandshakeCookie(const QueueHandshakeElement& elem) {
  const std::shared_ptr<const WireProfile> p = profile();
  if (p->disableCookies) {
    logRemote(RemoteLine::Cookie, "Sending cookie response blocked for %v due to disabled cookies", elem.endpoint->DstToString());
    return {};
  }
  // The datagram held at least its prefix and the message; a trailer of its own is not
  // known here and is not counted.
  size_t triggerSize = elem.packet.size();
  if (elem.buffer && elem.packet.data() >= elem.buffer->data() &&
      elem.packet.data() + elem.packet.size() <= elem.buffer->data() + elem.buffer->size()) {
    triggerSize += static_cast<size_t>(elem.packet.data() - elem.buffer->data());
  }
  const size_t prefix = p->paddings.cookie;
  const std::optional<uint32_t> trailer = CookieReplyTrailer(p->randomTrailers, prefix, triggerSize);
  if (!trailer) {
    logRemote(RemoteLine::Cookie, "Sending cookie response blocked for %v: a reply of %d bytes exceeds the %d-byte message",
              elem.endpoint->DstToString(), prefix + MessageCookieReplySize, triggerSize);
    return {};
  }
  logRemote(RemoteLine::Cookie, "Sending cookie response for denied handshake message for %v", elem.endpoint->DstToString());
  uint32_t sender = 0;
  if (!base::LE32At(elem.packet, 4, &sender)) return {};
  const uint32_t type = p->headers.cookie.PickOne();
  base::Result<MessageCookieReply> reply =
      cookieChecker.CreateReply(elem.packet, sender, elem.endpoint->DstToBytes(), type);
  if (reply.err) {
    log.Errorf("Failed to create cookie reply: %v", reply.err);
    return reply.err;
  }
  auto dg = buildHandshakeDatagram(
      p->headerProtection, kKindCookieReply, prefix, *trailer,
      [&](std::span<uint8_t> msg) { reply.value.Marshal(msg.first<MessageCookieReplySize>()); }, nullptr,
      [] { return base::Error(); });
  if (dg.err) return dg.err;
  const std::span<const uint8_t> buf(dg.value);
  std::shared_lock netLock(net.mu);
  if (net.bind) (void)net.bind->Send(std::span(&buf, 1), *elem.endpoint);
  return {};
}

base::Error Peer::SendHandshakeInitiation(bool isRetry) {
  const std::shared_ptr<const WireProfile> p = host_.currentProfile();
  if (!isRetry) {
    timers_.handshakeAttempts.store(0);
    timers_.maxHandshakeAttempts.store(maxHandshakeAttemps(p->timings));
  }
  const int64_t minInterval = rekeyMinTimeout(p->timings);
  {
    std::shared_lock lk(handshake_.mutex);
    if (nowNano() - handshake_.lastSentHandshake < minInterval) return {};
  }
  {
    std::unique_lock lk(handshake_.mutex);
    const int64_t now = nowNano();
    if (now - handshake_.lastSentHandshake < minInterval) return {};
    handshake_.lastSentHandshake = now;
  }

  log().Verbosef("%v - Sending handshake initiation", *this);
  const NoiseEnv env = host_.handshakeEnv();
  base::Result<MessageInitiation> msg =
      CreateMessageInitiation(env, shared_from_this(), handshake_, p->headers.init.PickOne());
  if (msg.err) {
    log().Errorf("%v - Failed to create initiation message: %v", *this, msg.err);
    return msg.err;
  }

  std::vector<std::vector<uint8_t>> batch = p->ipackets.Packets();
  for (auto& junk : JunkPackets(p->junk)) batch.push_back(std::move(junk));
  const size_t prefix = p->paddings.init;
  auto dg = buildHandshakeDatagram(
      p->headerProtection, kKindInitiation, prefix, randomTrailer(*p, prefix + MessageInitiationSize),
      [&](std::span<uint8_t> out) { msg.value.Marshal(out.first<MessageInitiationSize>()); }, &cookieGenerator_,
      [this] {
        timersAnyAuthenticatedPacketTraversal(*this);
        timersAnyAuthenticatedPacketSent(*this);
        return base::Error();
      });
  if (dg.err) return dg.err;
  batch.push_back(std::move(dg.value));

  std::vector<std::span<const uint8_t>> bufs(batch.begin(), batch.end());
  // Armed before the send: a response handled before this thread went on would find no
  // retransmission to cancel, and the one armed afterwards would start a needless handshake.
  timersHandshakeInitiated(*this);
  base::Error err = SendBuffers(bufs);
  if (err) log().Errorf("%v - Failed to send handshake initiation: %v", *this, err);
  return err;
}

base::Error Peer::SendHandshakeResponse() {
  {
    std::unique_lock lk(handshake_.mutex);
    handshake_.lastSentHandshake = nowNano();
  }
  log().Verbosef("%v - Sending handshake response", *this);
  const std::shared_ptr<const WireProfile> p = host_.currentProfile();
  const NoiseEnv env = host_.handshakeEnv();
  base::Result<MessageResponse> msg =
      CreateMessageResponse(env, shared_from_this(), handshake_, p->headers.response.PickOne());
  if (msg.err) {
    log().Errorf("%v - Failed to create response message: %v", *this, msg.err);
    return msg.err;
  }

  const size_t prefix = p->paddings.response;
  base::Error sessionErr;
  auto dg = buildHandshakeDatagram(
      p->headerProtection, kKindResponse, prefix, randomTrailer(*p, prefix + MessageResponseSize),
      [&](std::span<uint8_t> out) { msg.value.Marshal(out.first<MessageResponseSize>()); }, &cookieGenerator_,
      [&] {
        sessionErr = BeginSymmetricSession(env, handshake_, keypairs_);
        if (sessionErr) return sessionErr;
        timersSessionDerived(*this);
        timersAnyAuthenticatedPacketTraversal(*this);
        timersAnyAuthenticatedPacketSent(*this);
        return base::Error();
      });
  if (sessionErr) {
    log().Errorf("%v - Failed to derive keypair: %v", *this, sessionErr);
    return sessionErr;
  }
  if (dg.err) return dg.err;

  const std::span<const uint8_t> buf(dg.value);
  base::Error err = SendBuffers(std::span(&buf, 1));
  if (err) log().Errorf("%v - Failed to send handshake response: %v", *this, err);
  return err;
}

}  // namespace device

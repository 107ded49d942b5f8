// Outbound data path: the TUN reader routes packets to peers and stages them;
// a peer with a usable keypair numbers them and queues each batch twice (its
// in-order queue, then the encryption queue); encryption workers seal in place;
// the peer's in-order sender hands the datagrams to the bind in read order.
#include <algorithm>
#include <array>
#include <mutex>
#include <cstring>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/threadname.h"
#include "device/device.h"
#include "device/obf_padding.h"
#include "device/peer.h"
#include "device/timers.h"

namespace device {

// Queues a numbered, latched batch for its in-order sender and the encryption
// workers. Should the encryption queue already be closed (the device is going
// away), the batch is released to its sender with nothing left to send, so
// the sender's wait on the latch ends.
bool Device::dispatchOutbound(const std::shared_ptr<Peer>& peer, QueueOutboundElementsContainer* c, bool here) {
  outboundBatches_.add(c->elems.size());
  c->peer = peer;
  // Every push to this queue but the stop marker's happens under the peer's dispatching lock,
  // held by the caller: nothing else comes in between.
  here = here && smallEnoughToDoHere(c->elems) && peer->outboundQueue().c.Size() == 0;
  if (!peer->outboundQueue().c.Push(std::move(c))) {
    pool.releaseOutbound(c);
    return false;
  }
  if (here) return true;
  if (!queue.encryption->c.Push(std::move(c))) {
    for (QueueOutboundElement* e : c->elems) e->packet = {};
    c->Unlock();
    peer->RunSequentialSender();
    return false;
  }
  queue.encryption->workers->Queued();
  return false;
}

void Device::sealHere(QueueOutboundElementsContainer* c, const WireProfile& p) {
  const BatchHeaderKey key(p.headerProtection);
  for (QueueOutboundElement* elem : c->elems) encryptElement(*elem, p, key.get());
  // Taken before the unlock: from then on the sender may recycle the container.
  std::shared_ptr<Peer> peer = c->peer;
  c->Unlock();
  // The batch is ready: send it from here unless the peer's sender runs already.
  peer->RunSequentialSender();
}

Device::tunReadSlots::tunReadSlots(Device& dev, size_t n, tun::Device& queue)
    : d(dev), from(queue), elems(n), bufs(n), sizes(n), checksums(n) {
  refill();
  cycle.reserve(n);
}

Device::tunReadSlots::~tunReadSlots() {
  for (QueueOutboundElement* elem : elems) {
    if (!elem) continue;
    d.PutMessageBuffer(elem->buffer);
    d.PutOutboundElement(elem);
  }
}

base::Result<int> Device::readFromTUNLocked(tunReadSlots& s, bool wait) {
  const size_t batchSize = s.elems.size();
  const size_t offset = size_t{s.readPrefix} + MessageTransportHeaderSize;
  // Checksums the device leaves are completed by whoever seals the packet: this is the one stage
  // of the path that cannot run on several threads.
  auto [count, err] = s.from.ReadPending(s.bufs, s.sizes, s.checksums, static_cast<int>(offset), wait);
  // The settings are taken once the packets are in: the read may have waited across a change
  // of the prefix length, and the packets then move to the current offset, so that they leave
  // framed (and, with header protection, maskable) as the peer now expects.
  const uint32_t nowPrefix = s.profile.Refresh(profile_).paddings.transport;
  s.readPrefix = nowPrefix;
  const size_t nowOffset = size_t{nowPrefix} + MessageTransportHeaderSize;
  const size_t n = std::min(static_cast<size_t>(std::max(count, 0)), batchSize);
  // The destination looked up last and where its packets went: a batch is mostly a few flows
  // to one address, and each lookup takes a reader lock and a reference on the peer.
  std::array<uint8_t, 16> lastDst{};
  size_t lastLen = 0;
  constexpr size_t kNoPeer = ~size_t{0};
  size_t lastAt = kNoPeer;
  for (size_t i = 0; i < n; ++i) {
    const int size = s.sizes[i];
    if (size < 1) continue;
    // Only what can be sealed whole in one buffer is sent; a longer packet would lose its tag room.
    if (static_cast<size_t>(size) > TransportPayloadRoom(nowPrefix)) continue;
    QueueOutboundElement* elem = s.elems[i];
    uint8_t* base = elem->buffer->data();
    if (nowOffset != offset) std::memmove(base + nowOffset, base + offset, static_cast<size_t>(size));
    elem->packet = std::span<uint8_t>(*elem->buffer).subspan(nowOffset, static_cast<size_t>(size));
    elem->padding = nowPrefix;
    elem->checksum = s.checksums[i];
    const std::span<const uint8_t> pkt = elem->packet;
    std::span<const uint8_t> dst;
    switch (pkt[0] >> 4) {
      case 4:
        if (pkt.size() < 20) continue;
        dst = pkt.subspan(16, 4);
        break;
      case 6:
        if (pkt.size() < 40) continue;
        dst = pkt.subspan(24, 16);
        break;
      default:
        log.Verbosef("Received packet with unknown IP version");
        continue;
    }
    if (dst.size() != lastLen || !std::equal(dst.begin(), dst.end(), lastDst.begin())) {
      std::copy(dst.begin(), dst.end(), lastDst.begin());
      lastLen = dst.size();
      lastAt = kNoPeer;
      std::shared_ptr<Peer> peer = allowedips.Lookup(dst);
      if (peer) {
        auto it = std::find_if(s.cycle.begin(), s.cycle.end(), [&](const auto& p) { return p.first == peer; });
        if (it == s.cycle.end()) {
          s.cycle.emplace_back(std::move(peer), GetOutboundElementsContainer());
          it = s.cycle.end() - 1;
        }
        lastAt = static_cast<size_t>(it - s.cycle.begin());
      }
    }
    if (lastAt == kNoPeer) continue;
    s.cycle[lastAt].second->elems.push_back(elem);
    s.fresh(i);
  }
  s.refill();

  for (auto& [peer, c] : s.cycle) {
    if (peer->isRunning()) {
      peer->StagePackets(c);
      peer->SendStagedPackets(true);
    } else {
      pool.releaseOutbound(c);
    }
  }
  s.cycle.clear();
  if (err.Is(tun::ErrTooManySegments())) {
    log.Verbosef("Dropped some packets from multi-segment read: %v", err);
    err = {};
  }
  return {count, err};
}

void Device::RoutineReadFromTUN() {
  base::SetThreadName("osk-tun-read");
  log.Verbosef("Routine: TUN reader - started");
  {
    std::lock_guard lk(tunReading_);
    tunSlots_ = std::make_unique<tunReadSlots>(*this, static_cast<size_t>(BatchSize()), *tun.device);
  }
  const base::Error readErr = leaderMode_ ? readFromTUNAndLanes() : readFromTUN(tunReading_, *tunSlots_);

  if (!isClosed()) {
    if (!readErr.Is(tun::ErrClosedFile())) log.Errorf("Failed to read packet from TUN device: %v", readErr);
    closeInBackground();
  }
  {
    std::lock_guard lk(tunReading_);
    tunSlots_.reset();
  }
  log.Verbosef("Routine: TUN reader - stopped");
}

// A TUN reader's loop without the shared wait. A device that splits its reads waits without the
// lock, so that a thread that has just written to it can take what the host answered.
base::Error Device::readFromTUN(std::mutex& reading, tunReadSlots& s) {
  for (;;) {
    std::unique_lock lk(reading);
    auto [count, err] = readFromTUNLocked(s, !tunSplitsRead_);
    if (!err && count == 0 && tunSplitsRead_) {
      lk.unlock();
      err = s.from.WaitReadable();
    }
    if (err) return err;
  }
}

// Queues beyond the first have a reader each, without the shared wait (the receive lanes stay
// with queue 0's reader). Each queue is read by one thread at a time, so its packets reach their
// peers in the order the device handed them out; packets of two queues may interleave.
void Device::RoutineReadFromTUNQueue(int q) {
  base::SetThreadName(base::Sprintf("osk-tun-read-%d", q).c_str());
  log.Verbosef("Routine: TUN reader %d - started", q);
  tunQueueReader& r = *tunQueues_[static_cast<size_t>(q - 1)];
  {
    std::lock_guard lk(r.reading);
    r.slots = std::make_unique<tunReadSlots>(*this, static_cast<size_t>(BatchSize()), tun.device->Queue(q));
  }
  const base::Error readErr = readFromTUN(r.reading, *r.slots);
  if (!isClosed()) {
    if (!readErr.Is(tun::ErrClosedFile())) log.Errorf("Failed to read packet from TUN device: %v", readErr);
    closeInBackground();
  }
  {
    std::lock_guard lk(r.reading);
    r.slots.reset();
  }
  log.Verbosef("Routine: TUN reader %d - stopped", q);
}

void Device::readRepliesFromTUN(int q) {
  if (!tunSplitsRead_) return;
  const bool first = q <= 0 || static_cast<size_t>(q) > tunQueues_.size();
  std::mutex& reading = first ? tunReading_ : tunQueues_[static_cast<size_t>(q - 1)]->reading;
  std::unique_lock lk(reading, std::try_to_lock);
  if (!lk) return;
  tunReadSlots* slots = first ? tunSlots_.get() : tunQueues_[static_cast<size_t>(q - 1)]->slots.get();
  if (!slots) return;
  // A failure is the TUN reader's to report: a lasting one comes back on its next read.
  // A read that filled every slot may have left packets the device's ready handle does not show
  // (the rest of a super-packet split into segments): the TUN reader, asleep on that handle, is
  // woken to read on. Without the shared wait there is no waking it, so the rest is read here.
  for (;;) {
    auto [count, err] = readFromTUNLocked(*slots, false);
    if (err || static_cast<size_t>(std::max(count, 0)) < slots->elems.size()) return;
    if (leaderMode_ && first) {
      leaderSet_.Poke();
      return;
    }
  }
}

int64_t Device::randomPaddingAddition(uint32_t length, int32_t mtu) const {
  return RandomPaddingAddition(threadProfile().contentPaddingAddition, length, mtu);
}

void Peer::StagePackets(QueueOutboundElementsContainer* c) {
  for (;;) {
    if (queue_.staged.TryPush(std::move(c))) return;
    if (auto oldest = queue_.staged.TryPop()) {
      parts_.pool.releaseOutbound(*oldest);
    } else if (queue_.staged.Closed()) {
      parts_.pool.releaseOutbound(c);
      return;
    }
  }
}

void Peer::SendStagedPackets(bool sealHere) {
  PeerHost& h = host_;
  QueueOutboundElementsContainer* mine = nullptr;
  // Sealed once the dispatching lock is let go: other dispatchers need not wait for it, and it
  // keeps its place in the in-order queue.
  struct sealOnExit {
    PeerHost& h;
    QueueOutboundElementsContainer*& c;
    ~sealOnExit() {
      if (c) h.sealOnThisThread(c);
    }
  } sealMine{h, mine};
  for (;;) {
    if (queue_.staged.Size() == 0 || !deviceUp()) return;
    // The TUN reader, timers, handshake workers and the in-order receiver all get here: one at
    // a time takes, numbers and queues, or a batch taken later could overtake one taken earlier.
    std::unique_lock order(queue_.dispatching);
    std::shared_ptr<Keypair> keypair = keypairs_.Current();
    if (!keypair || keypair->sendNonce.load() >= kRejectAfterMessages ||
        nowNano() - keypair->created >= keychainExpireTime(h.batchProfile().timings)) {
      order.unlock();
      (void)SendHandshakeInitiation(false);
      return;
    }

    bool restaged = false;
    while (!restaged) {
      auto taken = queue_.staged.TryPop();
      if (!taken) return;
      QueueOutboundElementsContainer* c = *taken;
      QueueOutboundElementsContainer* overflow = nullptr;
      std::shared_ptr<Peer> self = shared_from_this();
      size_t kept = 0;
      for (QueueOutboundElement* elem : c->elems) {
        elem->peer = self;
        const uint64_t nonce = keypair->sendNonce.fetch_add(1);
        elem->nonce = nonce;
        if (nonce >= kRejectAfterMessages) {
          keypair->sendNonce.store(kRejectAfterMessages);
          if (!overflow) overflow = parts_.pool.GetOutboundElementsContainer();
          overflow->elems.push_back(elem);
          continue;
        }
        elem->keypair = keypair;
        c->elems[kept++] = elem;
      }
      c->Lock();
      c->elems.resize(kept);
      if (overflow) {
        // Behind whatever is staged: these leave out of order, under the next session.
        StagePackets(overflow);
        restaged = true;
      }
      if (kept == 0) {
        parts_.pool.PutOutboundElementsContainer(c);
        break;
      }
      if (running_.load()) {
        if (h.queueOutbound(self, c, sealHere && !mine)) mine = c;
      } else {
        parts_.pool.releaseOutbound(c);
      }
    }
  }
}

void Peer::FlushStagedPackets() {
  while (auto c = queue_.staged.TryPop()) parts_.pool.releaseOutbound(*c);
}

void Peer::SendKeepalive() {
  if (queue_.staged.Size() == 0 && running_.load()) {
    QueueOutboundElement* elem = host_.freshOutboundElement();
    elem->isKeepalive = true;
    QueueOutboundElementsContainer* c = parts_.pool.GetOutboundElementsContainer();
    c->elems.push_back(elem);
    if (queue_.staged.TryPush(std::move(c))) {
      log().Verbosef("%v - Sending keepalive packet", *this);
    } else {
      parts_.pool.releaseOutbound(c);
    }
  }
  SendStagedPackets();
}

void Peer::keepKeyFreshSending() {
  std::shared_ptr<Keypair> keypair = keypairs_.Current();
  if (!keypair) return;
  if (keypair->sendNonce.load() > kRekeyAfterMessages ||
      (keypair->isInitiator && nowNano() - keypair->created > keyRefreshTimeoutSending(host_.batchProfile().timings))) {
    (void)SendHandshakeInitiation(false);
  }
}

void Device::encryptElement(QueueOutboundElement& elem, const WireProfile& p, const HeaderCipherKey* key) {
  const uint32_t prefix = elem.padding;
  const size_t n = elem.packet.size();
  const std::span<uint8_t> buf(*elem.buffer);
  if (n > TransportPayloadRoom(prefix)) {
    elem.packet = {};
    return;
  }
  tun::CompleteChecksum(elem.packet, elem.checksum);
  elem.checksum = {};
  const uint32_t m = ContentPaddingLength(static_cast<uint32_t>(n), tun.mtu.load(), prefix, p.contentPaddingAddition,
                                          p.randomTrailers, elem.peer->udpWindow());

  base::crypto::FastRandomBytes(buf.first(prefix));
  MessageTransportHeader{p.headers.transport.PickOne(), elem.keypair->remoteIndex, elem.nonce}.Marshal(
      buf.subspan(prefix).first<MessageTransportHeaderSize>());

  const size_t content = size_t{prefix} + MessageTransportHeaderSize;
  std::fill_n(buf.data() + content + n, m, uint8_t{0});
  const std::span<uint8_t> plaintext = buf.subspan(content, n + m);
  const std::span<uint8_t> sealed = buf.subspan(content, n + m + AEAD::Overhead);
  elem.keypair->send.Seal(sealed, elem.nonce, plaintext);
  elem.packet = buf.first(content + sealed.size());

  if (base::Error err = MaskHeader(key, elem.packet, prefix, MessageTransportHeaderSize)) {
    log.Errorf("Routing: header obfuscation failed - packet dropped");
    elem.packet = {};
  }
}

void Device::RoutineEncryption(int id) {
  base::SetThreadName(base::Sprintf("osk-seal-%d", id).c_str());
  log.Verbosef("Routine: encryption worker %d - started", id);
  WireProfileView profile;
  while (auto c = queue.encryption->workers->Next(queue.encryption->c, id)) sealHere(*c, profile.Refresh(profile_));
  log.Verbosef("Routine: encryption worker %d - stopped", id);
}

void Peer::RoutineSequentialSender() {
  for (;;) {
    if (senderEnded_.load()) return;
    QueueOutboundElementsContainer* c = senderHeld_;
    if (!c) {
      auto entry = queue_.outbound->c.TryPop();
      if (!entry) return;
      c = *entry;
      if (!c) {  // stop marker
        senderEnded_.store(true);
        log().Verbosef("%v - Routine: sequential sender - stopped", *this);
        stopping_.Done();
        return;
      }
    }
    // Not encrypted yet: its encryption worker runs this again when it is.
    if (!c->TryLock()) {
      senderHeld_ = c;
      return;
    }
    senderHeld_ = nullptr;
    if (!running_.load()) {
      parts_.pool.releaseOutbound(c);
      continue;
    }
    senderBufs_.clear();
    bool dataSent = false;
    for (QueueOutboundElement* elem : c->elems) {
      if (!elem->packet.empty()) senderBufs_.push_back(elem->packet);
      if (!elem->isKeepalive) dataSent = true;
    }
    timersAnyAuthenticatedPacketTraversal(*this);
    timersAnyAuthenticatedPacketSent(*this);
    // Before the send, so the answer to this batch always finds the new-handshake timer to cancel.
    if (dataSent) timersDataSent(*this);
    base::Error err = SendBuffers(senderBufs_);
    parts_.pool.releaseOutbound(c);
    if (const auto* gso = err.As<conn::ErrUDPGSODisabled>()) {
      log().Verbosef("%s", err.Message());
      err = gso->RetryErr;
    }
    if (err) {
      log().Errorf("%v - Failed to send data packets: %v", *this, err);
      continue;
    }
    keepKeyFreshSending();
  }
}

}  // namespace device

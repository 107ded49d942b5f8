// Inbound data path: receive workers unmask and classify datagrams, hand
// handshake messages to the handshake queue and group transport messages per
// peer; decryption workers open them in place; each peer's in-order receiver
// checks counters, promotes keypairs, checks inner source addresses and writes
// the packets to the TUN device straight from their receive buffers.
//
// A transport element whose authentication failed has a packet with no data
// pointer; an authenticated keepalive has an empty packet that still points
// into its buffer.
#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/threadname.h"
#include "base/wire.h"
#include "device/device.h"
#include "device/indextable.h"
#include "device/innerpacket.h"
#include "device/obf_padding.h"
#include "device/peer.h"
#include "device/timers.h"
#include "tun/offload.h"

namespace device {

// As dispatchOutbound: a batch that can no longer reach a decryption worker is
// released to its in-order receiver as failed. While the bind closes, a full queue
// is not waited out (the bind's closer waits for this worker): the batch is dropped.
bool Device::dispatchInbound(const std::shared_ptr<Peer>& peer, QueueInboundElementsContainer* c, bool here) {
  constexpr std::chrono::milliseconds kRecheck{10};
  const auto closing = [this] { return net.closing.load(); };
  inboundBatches_.add(c->elems.size());
  c->peer = peer;
  here = here && smallEnoughToDoHere(c->elems) && peer->inboundQueue().c.Size() == 0;
  if (!peer->inboundQueue().c.PushUnless(std::move(c), closing, kRecheck)) {
    pool.releaseInbound(c);
    return false;
  }
  if (here) return true;
  if (!queue.decryption->c.PushUnless(std::move(c), closing, kRecheck)) {
    for (QueueInboundElement* e : c->elems) e->packet = {};
    c->Unlock();
    peer->RunSequentialReceiver();
    return false;
  }
  queue.decryption->workers->Queued();
  return false;
}

namespace {

// Opens one element in place; a failed one keeps no data pointer.
void openElement(QueueInboundElement& elem) {
  const std::span<uint8_t> msg = elem.packet;
  MessageTransportHeader header;
  if (!MessageTransportHeader::Unmarshal(msg, header)) {
    elem.packet = {};
    return;
  }
  elem.counter = header.Counter;
  const std::span<uint8_t> sealed = msg.subspan(MessageTransportOffsetContent);
  const std::span<uint8_t> plain = sealed.first(sealed.size() - AEAD::Overhead);
  if (!elem.keypair->receive.Open(plain, elem.counter, sealed)) {
    elem.packet = {};
    return;
  }
  elem.packet = plain;
  // The TUN device checks a TCP segment's checksum before it joins others in one write; done
  // here, on one of several threads, the in-order receiver need not.
  elem.checksumValid = false;
  uint16_t field = 0;
  if (plain.size() >= 20 && (plain[0] >> 4) == 4 && base::BE16At(plain, 2, &field) && field >= 20 &&
      field <= plain.size()) {
    elem.checksumValid = tun::TCPChecksumValid(plain.first(field));
  } else if (plain.size() >= 40 && (plain[0] >> 4) == 6 && base::BE16At(plain, 4, &field) &&
             size_t{field} + 40 <= plain.size()) {
    elem.checksumValid = tun::TCPChecksumValid(plain.first(size_t{field} + 40));
  }
}

}  // namespace

void Device::openHere(QueueInboundElementsContainer* c) {
  for (QueueInboundElement* elem : c->elems) openElement(*elem);
  // Taken before the unlock: from then on the receiver may recycle the container.
  std::shared_ptr<Peer> peer = c->peer;
  c->Unlock();
  // The batch is ready: deliver it from here unless the peer's receiver runs already.
  peer->RunSequentialReceiver();
}

// Decides a datagram that fits several kinds: handshake messages by their MAC1, cookie
// replies and transport messages by a receiver index in use.
bool Device::plausibleKind(const void* ctx, uint32_t kind, std::span<const uint8_t> msg) {
  const Device& dev = *static_cast<const Device*>(ctx);
  uint32_t receiver = 0;
  switch (kind) {
    case kKindInitiation:
    case kKindResponse:
      return dev.cookieChecker.CheckMAC1(msg);
    case kKindCookieReply:
      return base::LE32At(msg, 4, &receiver) && static_cast<bool>(dev.indexTable.Lookup(receiver).peer);
    case kKindTransport:
      return base::LE32At(msg, MessageTransportOffsetReceiver, &receiver) &&
             static_cast<bool>(dev.indexTable.Lookup(receiver).keypair);
    default:
      return false;
  }
}

// The datagram-kind decision: unmasks the header and names the message kind and its prefix
// length (kKindNone when the datagram is none of them).
InboundHeader Device::classifyDatagram(std::span<uint8_t> dg, const HeaderCipherKey* key, const WireProfile& p) {
  return ClassifyAndUnmask(dg, key, p.headers, p.paddings, p.randomTrailers, KindProbe{plausibleKind, this});
}

// One receive worker's slots, refilled as datagrams are handed on, and the containers it
// fills per peer for the batch at hand.
struct Device::receiveSlots {
  receiveSlots(Device& dev, size_t n)
      : d(dev), buffers(n), packets(n), sizes(n), endpoints(n), spare(n), elems(n) {
    d.pool.messageBuffers->GetAll(buffers);
    for (size_t i = 0; i < n; ++i) packets[i] = std::span<uint8_t>(*buffers[i]);
    peersOfBatch.reserve(n);
    mine.reserve(n);
    taken.reserve(n);
  }
  ~receiveSlots() {
    refill();
    d.pool.messageBuffers->PutAll(buffers);
    d.pool.inboundElements->PutAll(std::span(elems).first(stock));
  }
  // Slot i's buffer went with its datagram: a new one takes its place at the next refill.
  void fresh(size_t i) { taken.push_back(i); }
  // New buffers for the slots whose buffers went on, a batch at a time.
  void refill() {
    if (taken.empty()) return;
    const std::span<MessageBuffer*> fresh = std::span(spare).first(taken.size());
    d.pool.messageBuffers->GetAll(fresh);
    for (size_t k = 0; k < taken.size(); ++k) {
      buffers[taken[k]] = fresh[k];
      packets[taken[k]] = std::span<uint8_t>(*fresh[k]);
    }
    taken.clear();
  }
  // The next inbound element, from a stock taken a batch at a time.
  QueueInboundElement* element() {
    if (stock == 0) {
      d.pool.inboundElements->GetAll(elems);
      stock = elems.size();
      for (size_t k = 1; k <= kPrefetchAhead && k <= stock; ++k) prefetch(elems[stock - k]);
    }
    QueueInboundElement* e = elems[--stock];
    if (stock >= kPrefetchAhead) prefetch(elems[stock - kPrefetchAhead]);
    return e;
  }

  // Pooled elements were last written on other cores; fetching a few ahead hides that miss.
  static constexpr size_t kPrefetchAhead = 4;
  static void prefetch(const QueueInboundElement* e) {
    __builtin_prefetch(e, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(e) + sizeof(QueueInboundElement) - 1, 1);
  }

  Device& d;
  std::vector<MessageBuffer*> buffers;
  std::vector<std::span<uint8_t>> packets;
  std::vector<int64_t> sizes;
  std::vector<conn::EndpointPtr> endpoints;
  std::vector<std::pair<std::shared_ptr<Peer>, QueueInboundElementsContainer*>> peersOfBatch;
  std::vector<QueueInboundElementsContainer*> mine;  // batches this thread opens itself
  std::vector<size_t> taken;          // slots whose buffers went on
  std::vector<MessageBuffer*> spare;  // room for refill
  std::vector<QueueInboundElement*> elems;  // elems[0, stock): elements ready for use
  size_t stock = 0;
  // For the batch at hand: its time, and the index entry of the receiver index seen last
  // (a batch is mostly one peer's, so one lookup serves its datagrams).
  int64_t now = 0;
  WireProfileView profile;
  const WireProfile* settings = nullptr;  // profile's, for the batch at hand
  uint32_t lastReceiver = 0;
  IndexTableEntry last;
  bool lastLive = false;
  bool haveLast = false;
};

// A handshake message goes to the handshake queue with its buffer; a full queue drops it.
void Device::queueHandshakeMessage(receiveSlots& s, size_t i, std::span<uint8_t> dg, const InboundHeader& head) {
  QueueHandshakeElement elem;
  elem.msgType = head.type.kind;
  elem.packet = dg.subspan(head.type.padding, MessageSize(head.type.kind));
  elem.endpoint = s.endpoints[i];
  elem.buffer = s.buffers[i];
  if (queue.handshake->c.TryPush(std::move(elem))) {
    s.fresh(i);
    queue.handshake->workers->Queued();
  }
}

// A transport message under a live keypair joins its peer's container for this batch.
void Device::groupTransportMessage(receiveSlots& s, size_t i, std::span<uint8_t> dg, uint32_t prefix) {
  const std::span<uint8_t> msg = dg.subspan(prefix);
  MessageTransportHeader header;
  if (!MessageTransportHeader::Unmarshal(msg, header)) return;
  if (!s.haveLast || s.lastReceiver != header.Receiver) {
    s.last = indexTable.Lookup(header.Receiver);
    s.lastReceiver = header.Receiver;
    s.haveLast = true;
    s.lastLive = s.last.keypair && s.last.peer &&
                 s.last.keypair->created + keychainExpireTime(s.settings->timings) >= s.now;
  }
  if (!s.lastLive) return;
  QueueInboundElement* elem = s.element();
  elem->buffer = s.buffers[i];
  elem->packet = msg;
  elem->keypair = s.last.keypair.get();
  // The slot's reference moves on: the next receive refills it anyway.
  elem->endpoint = std::move(s.endpoints[i]);
  elem->counter = 0;
  elem->padding = prefix;
  auto it = std::find_if(s.peersOfBatch.begin(), s.peersOfBatch.end(),
                         [&](const auto& p) { return p.first == s.last.peer; });
  if (it == s.peersOfBatch.end()) {
    QueueInboundElementsContainer* c = GetInboundElementsContainer();
    c->Lock();
    s.peersOfBatch.emplace_back(s.last.peer, c);
    it = s.peersOfBatch.end() - 1;
  }
  QueueInboundElementsContainer* c = it->second;
  if (std::find(c->keypairs.begin(), c->keypairs.end(), s.last.keypair) == c->keypairs.end()) {
    c->keypairs.push_back(s.last.keypair);
  }
  c->elems.push_back(elem);
  s.fresh(i);
}

void Device::RoutineReceiveIncoming(int maxBatchSize, conn::ReceiveFunc recv) {
  const std::string name = conn::PrettyName(recv);
  base::SetThreadName(base::Sprintf("osk-recv-%s", name).c_str());
  log.Verbosef("Routine: receive incoming %s - started", name);
  const size_t batch = maxBatchSize > 0 ? static_cast<size_t>(maxBatchSize) : 1;
  receiveLoop(recv, name, batch);
  log.Verbosef("Routine: receive incoming %s - stopped", name);
}

// After a failed receive: false when the worker ends (the bind closed, a lasting failure, or
// too many in a row); otherwise it has waited a moment before the next try.
bool Device::retryReceive(const base::Error& err, const std::string& name, int& errorCount) {
  if (err.Is(conn::ErrNetClosed())) return false;
  log.Verbosef("Failed to receive %s packet: %v", name, err);
  if (!err.Temporary() || ++errorCount > 10) return false;
  std::this_thread::sleep_for(std::chrono::nanoseconds(333'333'333));
  return true;
}

// Receives until the bind closes (or fails for good); the slots' buffers are back in the
// pool when it returns.
void Device::receiveLoop(const conn::ReceiveFunc& recv, const std::string& name, size_t batch) {
  receiveSlots s(*this, batch);

  int errorCount = 0;
  for (;;) {
    auto [count, err] = recv.fn(s.packets, s.sizes, s.endpoints);
    if (err) {
      if (!retryReceive(err, name, errorCount)) break;
      continue;
    }
    errorCount = 0;
    (void)handleReceived(s, std::min(static_cast<size_t>(std::max<int64_t>(count, 0)), batch));
  }
}

bool Device::handleReceived(receiveSlots& s, size_t n) {
  // Before the next receive into them, whatever this batch does.
  struct refillOnExit {
    receiveSlots& s;
    ~refillOnExit() {
      s.refill();
      s.last = {};  // no keypair or peer held past the batch
      s.haveLast = false;
    }
  } refillAfter{s};
  s.now = nowNano();
  s.settings = &s.profile.Refresh(profile_);
  const BatchHeaderKey key(s.settings->headerProtection);
  for (size_t i = 0; i < n; ++i) {
    const int64_t size = s.sizes[i];
    if (size < static_cast<int64_t>(MessageTransportSize) || size > static_cast<int64_t>(MaxMessageSize)) continue;
    const std::span<uint8_t> dg = std::span<uint8_t>(*s.buffers[i]).first(static_cast<size_t>(size));
    const InboundHeader head = classifyDatagram(dg, key.get(), *s.settings);
    if (head.err) {
      log.Errorf("Failed to initialize header cipher");
      continue;
    }
    switch (head.type.kind) {
      case kKindInitiation:
      case kKindResponse:
      case kKindCookieReply:
        queueHandshakeMessage(s, i, dg, head);
        break;
      case kKindTransport:
        groupTransportMessage(s, i, dg, head.type.padding);
        break;
      default:
        logRemote(RemoteLine::UnknownType, "Received message with unknown type");
    }
  }

  // The batches left to this thread are opened after the others went to the workers.
  bool allHere = true;
  for (auto& [peer, c] : s.peersOfBatch) {
    if (!peer->isRunning()) {
      pool.releaseInbound(c);
    } else if (dispatchInbound(peer, c, true)) {
      s.mine.push_back(c);
    } else {
      allHere = false;
    }
  }
  for (QueueInboundElementsContainer* c : s.mine) openHere(c);
  s.mine.clear();
  s.peersOfBatch.clear();
  return allHere;
}

namespace {
// How long a lane's worker waits on a quiet socket before handing it to the TUN reader.
constexpr int kLaneQuietMs = 2;
// How many packets the busy TUN reader takes between two looks at the lanes it holds.
constexpr int kLanePeekPackets = 32;
// How many full batches in a row the TUN reader takes from a lane before its worker takes over.
constexpr int kLaneFullTries = 2;
}  // namespace

void Device::RoutineReceiveLane(std::shared_ptr<rxLane> lane) {
  const std::string name = conn::PrettyName(lane->fn);
  base::SetThreadName(base::Sprintf("osk-recv-%s", name).c_str());
  log.Verbosef("Routine: receive incoming %s - started", name);
  receiveSlots s(*this, lane->batch);
  const intptr_t handle = lane->fn.readyHandle;
  // The socket's handle joins a wait only under lanesMu_ and while the lane is open, so that once
  // closing the bind has taken it out of both waits, neither looks at it again (a closed handle's
  // value may already name another object).
  const auto watch = [&] {
    std::lock_guard lk(lanesMu_);
    return !lane->closed.load() && lane->own.Add(handle, 1);
  };
  bool watching = watch();
  int errorCount = 0;
  while (!lane->closed.load()) {
    if (lane->withLeader.load(std::memory_order_acquire)) {
      (void)lane->own.Wait({}, -1);  // handed back, or the bind closes: both poke
      continue;
    }
    if (!watching) watching = watch();
    auto [count, err] = lane->fn.tryFn(s.packets, s.sizes, s.endpoints);
    if (err) {
      if (!retryReceive(err, name, errorCount)) break;
      continue;
    }
    errorCount = 0;
    if (count > 0) {
      (void)handleReceived(s, std::min(static_cast<size_t>(count), s.packets.size()));
      continue;
    }
    uint64_t tag;
    if (lane->own.Wait(std::span(&tag, 1), kLaneQuietMs) >= 0) continue;
    // Quiet: the TUN reader's wait takes the socket. From the store on, only it touches the lane.
    std::lock_guard lk(lanesMu_);
    if (lane->closed.load()) break;
    lane->own.Remove(handle);
    watching = false;
    lane->withLeader.store(true, std::memory_order_release);
    if (!leaderSet_.Add(handle, reinterpret_cast<uintptr_t>(lane.get()))) {
      lane->withLeader.store(false, std::memory_order_release);
    }
  }
  log.Verbosef("Routine: receive incoming %s - stopped", name);
}

// On the TUN reader, with a lane it was handed: what is queued is handled here; a failure, a
// batch that needed the decryption workers, a second full batch in a row, or a TUN reader busy
// with the TUN device gives the socket back to its worker.
//
// A socket may keep datagrams its ready handle does not show (the standard bind keeps the rest of
// a coalesced datagram that did not fit the slots aside), so a try that filled every slot is
// followed by another try, never by a wait on the handle. The second try finds a lone exchange's
// socket empty; when it too is full, the socket is busy, and its worker reads on rather than
// the TUN device's packets waiting behind the burst.
void Device::serveLane(rxLane& lane, receiveSlots& s, bool busy) {
  std::lock_guard rx(leaderRx_);
  if (lane.closed.load() || !lane.withLeader.load(std::memory_order_acquire)) return;
  const size_t full = std::min(lane.batch, s.packets.size());
  bool keep = !busy;
  for (int tries = 1; keep; ++tries) {
    auto [count, err] = lane.fn.tryFn(s.packets, s.sizes, s.endpoints);
    if (err) {
      keep = false;
      break;
    }
    const size_t n = std::min(static_cast<size_t>(std::max<int64_t>(count, 0)), s.packets.size());
    if (n > 0) keep = handleReceived(s, n);
    if (n < full) break;
    if (tries == kLaneFullTries) keep = false;
  }
  if (keep) return;
  // A lane closed meanwhile has left the wait already, and its worker is on its way out.
  std::lock_guard lk(lanesMu_);
  if (lane.closed.load()) return;
  leaderSet_.Remove(lane.fn.readyHandle);
  lane.withLeader.store(false, std::memory_order_release);
  lane.own.Poke();
}

// The TUN reader's loop when one wait serves the TUN device and the lanes handed to it.
base::Error Device::readFromTUNAndLanes() {
  std::vector<std::shared_ptr<rxLane>> lanes;
  uint64_t gen = ~uint64_t{0};
  std::unique_ptr<receiveSlots> slots;
  std::array<uint64_t, 16> tags;
  bool tunReady = true;
  int streak = 0;   // reads in a row that delivered
  int last = 0;     // packets of the last read
  int unlooked = 0;  // packets read since the lanes were last looked at
  for (;;) {
    if (tunReady) {
      std::unique_lock lk(tunReading_);
      auto [count, err] = readFromTUNLocked(*tunSlots_, false);
      lk.unlock();
      if (err) return err;
      tunReady = count > 0;
      streak = tunReady ? streak + 1 : 0;
      last = count;
      // A read that left slots empty found the device drained, and from then on its ready handle
      // shows what comes (only a full read may leave packets it does not show): the wait follows,
      // not another read that would find nothing, so a lone packet costs one read.
      const bool drained = count < static_cast<int>(tunSlots_->elems.size());
      // A look costs a call into the system (on Windows under Wine a slow one), so while the TUN
      // device keeps delivering it comes once per kLanePeekPackets rather than after every read.
      unlooked += count;
      if (tunReady && unlooked < kLanePeekPackets) {
        if (!drained) continue;
        streak = 0;  // as that empty read would have left them
        last = 0;
      }
      unlooked = 0;
      if (drained) tunReady = false;
    }
    if (lanesGen_.load() != gen) {
      std::lock_guard lk(lanesMu_);
      gen = lanesGen_.load();
      lanes = lanes_;
    }
    // While the TUN device keeps delivering, the lanes are only looked at between its batches,
    // and one that has something goes back to its worker rather than slowing the reading. A lone
    // request just read does not count: its answer is what this wait is for.
    const bool busy = streak >= 2 || last >= 4;
    bool poked = false;
    const int n = leaderSet_.Wait(tags, tunReady ? 0 : -1, &poked);
    // Poked, the device may be closing, which its read tells; the poke counts also when it came
    // with a socket's readiness (it was taken all the same).
    if (poked) tunReady = true;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = tags[static_cast<size_t>(i)];
      if (tag == 0) {
        tunReady = true;
        continue;
      }
      auto it = std::find_if(lanes.begin(), lanes.end(),
                             [&](const auto& l) { return reinterpret_cast<uintptr_t>(l.get()) == tag; });
      if (it == lanes.end()) continue;  // the bind it belonged to has closed
      if (!slots || slots->packets.size() < (*it)->batch) slots = std::make_unique<receiveSlots>(*this, (*it)->batch);
      serveLane(**it, *slots, busy);
    }
  }
}

void Device::RoutineDecryption(int id) {
  base::SetThreadName(base::Sprintf("osk-open-%d", id).c_str());
  log.Verbosef("Routine: decryption worker %d - started", id);
  while (auto c = queue.decryption->workers->Next(queue.decryption->c, id)) openHere(*c);
  log.Verbosef("Routine: decryption worker %d - stopped", id);
}

void Peer::RoutineSequentialReceiver() {
  for (;;) {
    if (receiverEnded_.load()) return;
    QueueInboundElementsContainer* c = receiverHeld_;
    if (!c) {
      // Room for this batch (and for the stop marker behind it) before it is taken; with none,
      // the writer runs this again once it has made some.
      if (toWrite_.Size() >= kToWriteBatches) {
        checksStalled_.store(true);
        if (toWrite_.Size() >= kToWriteBatches) return;
      }
      auto entry = queue_.inbound->c.TryPop();
      if (!entry) return;
      c = *entry;
      if (!c) {  // stop marker: the writer ends at it, after what was checked before it
        receiverEnded_.store(true);
        (void)toWrite_.TryPush(nullptr);
        return;
      }
    }
    // Not decrypted yet: its decryption worker runs this again when it is.
    if (!c->TryLock()) {
      receiverHeld_ = c;
      return;
    }
    receiverHeld_ = nullptr;
    QueueInboundElement* lastValid = nullptr;
    bool dataReceived = false;
    uint64_t rx = 0;
    c->writes.clear();
    c->checked.clear();
    for (QueueInboundElement* elem : c->elems) {
      const std::span<uint8_t> pt = elem->packet;
      if (pt.data() == nullptr) continue;  // failed authentication
      if (!elem->keypair->replayFilter.ValidateCounter(elem->counter, kRejectAfterMessages)) continue;
      lastValid = elem;
      if (keypairs_.ReceivedWithKeypair(elem->keypair, parts_.indexTable)) {
        SetEndpointFromPacket(elem->endpoint);
        timersHandshakeComplete(*this);
        SendStagedPackets();
      }
      RaiseUdpWindow(udpWindow_, static_cast<uint32_t>(pt.size() + elem->padding + 16));
      rx += pt.size() + MessageTransportSize;
      const InnerPacket inner = CheckInnerPacket(pt);
      if (inner.verdict == InnerPacket::kKeepalive) {
        log().Verbosef("%v - Receiving keepalive packet", *this);
        continue;
      }
      dataReceived = true;
      if (inner.verdict == InnerPacket::kBadVersion) {
        logRemote(RemoteLine::InnerPacket, "Packet with invalid IP version from %v", *this);
        continue;
      }
      if (inner.verdict != InnerPacket::kData) continue;
      const size_t length = inner.length;
      const std::span<const uint8_t> src = inner.source;
      if (parts_.allowedips.Lookup(src).get() != this) {
        if (src.size() == 4) {
          logRemote(RemoteLine::InnerPacket, "IPv4 packet with disallowed source address from %v", *this);
        } else {
          logRemote(RemoteLine::InnerPacket, "IPv6 packet with disallowed source address from %v", *this);
        }
        continue;
      }
      c->writes.push_back(std::span<uint8_t>(*elem->buffer).subspan(elem->padding, MessageTransportHeaderSize + length));
      c->checked.push_back(elem->checksumValid ? 1 : 0);
    }

    rxBytes_.fetch_add(rx);
    if (lastValid) {
      SetEndpointFromPacket(lastValid->endpoint);
      keepKeyFreshReceiving();
      timersAnyAuthenticatedPacketTraversal(*this);
      timersAnyAuthenticatedPacketReceived(*this);
    }
    if (dataReceived) timersDataReceived(*this);
    (void)toWrite_.TryPush(std::move(c));  // room was made sure of above
  }
}

void Peer::RoutineTUNWriter() {
  for (;;) {
    if (writerEnded_.load()) return;
    auto entry = toWrite_.TryPop();
    if (!entry) return;
    QueueInboundElementsContainer* c = *entry;
    bool stop = !c;  // the stop marker
    // Batches already waiting behind this one go down in the same write, so that a flow's
    // segments from consecutive batches join into one super-packet. None is waited for.
    std::array<QueueInboundElementsContainer*, kWriteTogether - 1> more;
    size_t nMore = 0;
    while (!stop && nMore < more.size()) {
      auto next = toWrite_.TryPop();
      if (!next) break;
      if (!*next) {
        stop = true;
      } else {
        more[nMore++] = *next;
        c->writes.insert(c->writes.end(), (*next)->writes.begin(), (*next)->writes.end());
        c->checked.insert(c->checked.end(), (*next)->checked.begin(), (*next)->checked.end());
      }
    }
    bool answerable = false;
    if (c && !c->writes.empty()) {
      auto [written, err] =
          host_.tunQueue(tunQueue_).WriteChecked(c->writes, c->checked, static_cast<int>(MessageTransportHeaderSize));
      (void)written;
      if (err && !deviceClosed()) log().Errorf("Failed to write packets to TUN device: %v", err);
      answerable = !err && nMore == 0 && smallEnoughToDoHere(c->elems);
    }
    if (c) parts_.pool.releaseInbound(c);
    for (size_t i = 0; i < nMore; ++i) parts_.pool.releaseInbound(more[i]);
    if (stop) {
      writerEnded_.store(true);
      log().Verbosef("%v - Routine: sequential receiver - stopped", *this);
      stopping_.Done();
      return;
    }
    // There is room again for the checks that stopped for want of it.
    if (checksStalled_.exchange(false)) runReceiverChecks();
    // A lone exchange (a ping, a request) gets its answer sent from here, without waking the
    // TUN reader; bulk writes leave their acknowledgements to it.
    if (answerable) host_.answerFromTUN(tunQueue_);
  }
}

void Peer::keepKeyFreshReceiving() {
  if (timers_.sentLastMinuteHandshake.load()) return;
  std::shared_ptr<Keypair> keypair = keypairs_.Current();
  if (keypair && keypair->isInitiator &&
      nowNano() - keypair->created > keyRefreshTimeoutReceiving(host_.batchProfile().timings)) {
    timers_.sentLastMinuteHandshake.store(true);
    (void)SendHandshakeInitiation(false);
  }
}

}  // namespace device

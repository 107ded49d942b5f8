#include "device/device.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "base/crypto.h"
#include "device/timers.h"

namespace device {

std::shared_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind,
                                  Logger logger, DeviceOptions options) {
  base::Clock& clock = options.clock ? *options.clock : base::SystemClock();
  std::shared_ptr<Device> device(new Device(clock));
  TimerService::Options timerOptions;
  timerOptions.clock = &clock;
  device->timerService = TimerService::Create(timerOptions);
  device->log = std::move(logger);
  device->net.bind = std::move(bind);
  device->tun.device = std::move(tunDevice);
  device->tunSplitsRead_ = device->tun.device->SplitsRead();
  device->leaderMode_ = device->tunSplitsRead_ && device->tun.device->ReadyHandle() >= 0 &&
                        device->leaderSet_.Supported() &&
                        device->leaderSet_.Add(device->tun.device->ReadyHandle(), 0);

  auto [mtu, err] = device->tun.device->MTU();
  if (err) {
    device->log.Errorf("Trouble determining MTU, assuming default: %v", err);
    mtu = DefaultMTU;
  }
  device->tun.mtu.store(static_cast<int32_t>(mtu));

  device->rate.limiter.SetClock(&clock);
  device->rate.limiter.Init();
  device->indexTable.Init();

  device->pool.PopulatePools(device->BatchSize());
  device->queue.handshake = newHandshakeQueue();
  device->queue.encryption = newOutboundQueue();
  device->queue.decryption = newInboundQueue();

  int n = options.workers;
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  device->workers_ = n;
  device->maxPeers_ = std::min(options.maxPeers, MaxPeers);

  Device* d = device.get();
  // Up to n workers of each kind, one while idle.
  const auto idle = options.workerIdle.count() > 0 ? options.workerIdle : queueWorkerSet::kIdle;
  d->queue.encryption->workers = std::make_unique<queueWorkerSet>(
      n, [d] { d->queueWorkers_.Add(1); }, [d](int id) { d->RoutineEncryption(id); },
      [d] { d->queueWorkers_.Done(); }, idle);
  d->queue.decryption->workers = std::make_unique<queueWorkerSet>(
      n, [d] { d->queueWorkers_.Add(1); }, [d](int id) { d->RoutineDecryption(id); },
      [d] { d->queueWorkers_.Done(); }, idle);
  // Each handshake worker may queue outbound packets.
  d->queue.handshake->workers = std::make_unique<queueWorkerSet>(
      n,
      [d] {
        d->queue.encryption->wg.Add(1);
        d->queueWorkers_.Add(1);
      },
      [d](int id) { d->RoutineHandshake(id); },
      [d] {
        d->queue.encryption->wg.Done();
        d->queueWorkers_.Done();
      },
      idle);
  d->queue.encryption->workers->Start();
  d->queue.decryption->workers->Start();
  d->queue.handshake->workers->Start();

  d->state.stopping.Add(1);
  // The TUN reader also hands received batches on (serving quiet sockets).
  d->queue.encryption->wg.Add(1);
  d->queue.decryption->wg.Add(1);
  d->queue.handshake->wg.Add(1);
  d->threads_.emplace_back([d] {
    d->RoutineReadFromTUN();
    d->queue.encryption->wg.Done();
    d->queue.decryption->wg.Done();
    d->queue.handshake->wg.Done();
    d->state.stopping.Done();
  });
  // The other read queues; each reader holds the encryption queue open as the first one does.
  const int queues = std::max(1, d->tun.device->Queues());
  for (int q = 1; q < queues; ++q) d->tunQueues_.push_back(std::make_unique<Device::tunQueueReader>());
  for (int q = 1; q < queues; ++q) {
    d->state.stopping.Add(1);
    d->queue.encryption->wg.Add(1);
    d->threads_.emplace_back([d, q] {
      d->RoutineReadFromTUNQueue(q);
      d->queue.encryption->wg.Done();
      d->state.stopping.Done();
    });
  }
  d->threads_.emplace_back([d] { d->RoutineTUNEventReader(); });
  return device;
}

Device::Device(base::Clock& clock) : cookieChecker(&clock), clock_(clock) {}

int Device::runningQueueWorkers() const {
  return queue.encryption->workers->Running() + queue.decryption->workers->Running() +
         queue.handshake->workers->Running();
}

Device::~Device() {
  Close();
  indexTable.Init();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
  std::lock_guard lk(closerMu_);
  if (closer_.joinable()) {
    if (closer_.get_id() == self) {
      closer_.detach();
    } else {
      closer_.join();
    }
  }
}

base::Error Device::Up() { return changeState(deviceStateUp); }
base::Error Device::Down() { return changeState(deviceStateDown); }

base::Error Device::changeState(deviceState want) {
  std::lock_guard lk(state.mu);
  const deviceState old = currentState();
  if (old == deviceStateClosed) {
    log.Verbosef("Interface closed, ignored requested state %s", want);
    return {};
  }
  if (want == old) return {};
  base::Error err;
  if (want == deviceStateUp) {
    state.state.store(static_cast<uint32_t>(deviceStateUp));
    err = upLocked();
    if (err) {
      state.state.store(static_cast<uint32_t>(deviceStateDown));
      (void)downLocked();
    }
  } else {
    state.state.store(static_cast<uint32_t>(deviceStateDown));
    err = downLocked();
  }
  log.Verbosef("Interface state was %s, requested %s, now %s", old, want, currentState());
  return err;
}

base::Error Device::upLocked() {
  if (base::Error err = BindUpdate()) {
    log.Errorf("Unable to update bind: %v", err);
    return err;
  }
  startPeersLocked();
  return {};
}

base::Error Device::downLocked() {
  base::Error err = BindClose();
  if (err) log.Errorf("Bind close failed: %v", err);
  stopPeersLocked();
  return err;
}

void Device::Close() {
  std::lock_guard stateLock(state.mu);
  std::unique_lock ipcLock(ipcMutex);
  if (isClosed()) return;
  state.state.store(static_cast<uint32_t>(deviceStateClosed));
  log.Verbosef("Device closing");

  (void)tun.device->Close();
  leaderSet_.Poke();
  (void)downLocked();
  // Running peers assume the queues are open, so they go before the queues are released.
  removeAllPeersForClose();

  queue.encryption->wg.Done();
  queue.decryption->wg.Done();
  queue.handshake->wg.Done();
  state.stopping.Wait();
  queueWorkers_.Wait();
  queue.encryption->workers->Join();
  queue.decryption->workers->Join();
  queue.handshake->workers->Join();
  // Every peer is stopped, so no expiry runs; this ends the timer threads.
  timerService->Close();

  closeRateLimiter();
  log.Verbosef("Device closed");
  closed.Close();
}

bool Device::IsUnderLoad() { return underLoad(queue.handshake->c.Size()); }

bool Device::underLoad(size_t handshakeQueued) {
  const int64_t now = nowNano();
  if (handshakeQueued >= QueueHandshakeSize / 8) {
    rate.underLoadUntil.store(now + 1'000'000'000);
    return true;
  }
  return now < rate.underLoadUntil.load();
}

base::Error Device::closeBindLocked() {
  base::Error err;
  // From here a receive worker drops what meets a full queue: the in-order receiver draining it
  // may be waiting for the net lock held here, so waiting for room would keep this wait from ending.
  net.closing.store(true);
  // Before the sockets close, their handles leave both waits (the worker's and the TUN reader's)
  // and, the lanes marked closed under this lock, never come back: a wait on a closed handle
  // fails on Windows, and its value may name another object by then.
  {
    std::lock_guard lk(lanesMu_);
    for (const auto& lane : lanes_) {
      lane->closed.store(true);
      lane->own.Remove(lane->fn.readyHandle);
      leaderSet_.Remove(lane->fn.readyHandle);
      lane->own.Poke();
    }
    lanes_.clear();
    lanesGen_.fetch_add(1);
  }
  leaderSet_.Poke();
  if (net.bind) err = net.bind->Close();
  // Whatever the TUN reader still handles of the old sockets ends before the bind counts as closed.
  { std::lock_guard rx(leaderRx_); }
  net.stopping.Wait();
  net.closing.store(false);
  // Every receive worker has finished its work; reap the threads.
  for (auto& t : receiveThreads_) {
    if (t.joinable()) t.join();
  }
  receiveThreads_.clear();
  return err;
}

Device::netExclusive::netExclusive(Device& d) : bind_(d.net.bind.get()), lk_(d.net.mu, std::defer_lock) {
  if (bind_) bind_->HaltSends();
  lk_.lock();
}

// Resumed under the lock: a sender let in after it finds the bind as this holder left it.
Device::netExclusive::~netExclusive() {
  if (bind_) bind_->ResumeSends();
}

base::Error Device::BindClose() {
  netExclusive lk(*this);
  return closeBindLocked();
}

base::Error Device::BindUpdate() {
  netExclusive lk(*this);
  if (base::Error err = closeBindLocked()) return err;
  if (!isUp()) return {};

  conn::OpenResult opened = net.bind->Open(net.port);
  if (opened.err) {
    net.port = 0;
    return opened.err;
  }
  net.port = opened.port;
  if (net.fwmark != 0) {
    if (base::Error err = net.bind->SetMark(net.fwmark)) return err;
  }
  markPeersEndpointSrcForClearing();

  const int n = static_cast<int>(opened.fns.size());
  net.stopping.Add(n);
  queue.decryption->wg.Add(n);
  queue.handshake->wg.Add(n);
  const int batchSize = net.bind->BatchSize();
  for (auto& fn : opened.fns) {
    if (leaderMode_ && fn.tryFn && fn.readyHandle >= 0) {
      auto lane = std::make_shared<rxLane>(std::move(fn), static_cast<size_t>(std::max(batchSize, 1)));
      {
        std::lock_guard lanesLock(lanesMu_);
        lanes_.push_back(lane);
        lanesGen_.fetch_add(1);
      }
      receiveThreads_.emplace_back([this, lane]() mutable {
        RoutineReceiveLane(std::move(lane));
        queue.decryption->wg.Done();
        queue.handshake->wg.Done();
        net.stopping.Done();
      });
      continue;
    }
    receiveThreads_.emplace_back([this, batchSize, fn = std::move(fn)]() mutable {
      RoutineReceiveIncoming(batchSize, std::move(fn));
      queue.decryption->wg.Done();
      queue.handshake->wg.Done();
      net.stopping.Done();
    });
  }
  log.Verbosef("UDP bind has been updated");
  return {};
}

base::Error Device::BindSetMark(uint32_t mark) {
  netExclusive lk(*this);
  if (mark == net.fwmark) return {};
  net.fwmark = mark;
  if (isUp() && net.bind) {
    if (base::Error err = net.bind->SetMark(mark)) return err;
  }
  markPeersEndpointSrcForClearing();
  return {};
}

int Device::BatchSize() {
  int size = net.bind ? net.bind->BatchSize() : 1;
  size = std::max(size, tun.device->BatchSize());
  return std::max(size, 1);
}

const WireProfile& Device::threadProfile() const { return profile_.ThreadView(); }

QueueOutboundElement* Device::NewOutboundElement() {
  QueueOutboundElement* elem = GetOutboundElement();
  elem->buffer = GetMessageBuffer();
  elem->nonce = 0;
  elem->padding = threadProfile().paddings.transport;
  elem->isKeepalive = false;
  elem->checksum = {};
  return elem;
}

void Device::NewOutboundElements(std::span<QueueOutboundElement*> elems, std::span<std::span<uint8_t>> bufs,
                                 uint32_t padding) {
  constexpr size_t kChunk = 64;
  std::array<QueueOutboundElement*, kChunk> fresh;
  std::array<MessageBuffer*, kChunk> buffers;
  size_t i = 0;
  while (i < elems.size()) {
    size_t want = 0;
    for (size_t j = i; j < elems.size() && want < kChunk; ++j) want += elems[j] == nullptr;
    if (want == 0) return;
    pool.outboundElements->GetAll(std::span(fresh).first(want));
    pool.messageBuffers->GetAll(std::span(buffers).first(want));
    for (size_t k = 0; k < want; ++i) {
      if (elems[i]) continue;
      QueueOutboundElement* elem = fresh[k];
      elem->buffer = buffers[k];
      elem->nonce = 0;
      elem->padding = padding;
      elem->isKeepalive = false;
      elem->checksum = {};
      elems[i] = elem;
      bufs[i] = std::span<uint8_t>(*elem->buffer);
      ++k;
    }
  }
}

std::vector<std::shared_ptr<Peer>> Device::peersSnapshot() {
  std::shared_lock lk(peers.mu);
  std::vector<std::shared_ptr<Peer>> all;
  all.reserve(peers.keyMap.size());
  for (auto& [key, peer] : peers.keyMap) all.push_back(peer);
  return all;
}

void Device::startPeersLocked() {
  // A configuration set operation in progress finishes first.
  std::unique_lock ipc(ipcMutex);
  std::vector<std::shared_ptr<Peer>> started;
  {
    // Held while starting so a peer being removed is not started after it left the map.
    std::shared_lock lk(peers.mu);
    started.reserve(peers.keyMap.size());
    for (auto& [key, peer] : peers.keyMap) {
      if (base::Error err = peer->Start()) {
        log.Errorf("%v", err);
        continue;
      }
      started.push_back(peer);
    }
  }
  // A keepalive may send an initiation, which takes the identity lock: it must not
  // nest inside peers.mu (a key change holds the identity and waits for peers.mu).
  for (auto& peer : started) {
    if (!peer->persistentKeepaliveInterval().Load().IsZero()) peer->SendKeepalive();
  }
}

void Device::stopPeersLocked() {
  // Stopping waits for the peer's timers and in-order workers, which take the identity
  // and handshake locks; no device lock is held meanwhile.
  for (auto& peer : peersSnapshot()) peer->Stop();
}

void Device::removeAllPeersForClose() { RemoveAllPeers(); }

void Device::markPeersEndpointSrcForClearing() {
  std::shared_lock lk(peers.mu);
  for (auto& [key, peer] : peers.keyMap) peer->markEndpointSrcForClearing();
}

void Device::closeRateLimiter() { rate.limiter.Close(); }

base::Result<std::shared_ptr<Peer>> Device::NewPeer(const NoisePublicKey& pk) {
  if (isClosed()) return {nullptr, base::Error::New("device closed")};
  std::shared_lock id(staticIdentity.mutex);
  std::unique_lock lk(peers.mu);
  if (peers.keyMap.size() >= maxPeers_) return {nullptr, base::Error::New("too many peers")};

  const int tunQueue = static_cast<int>(nextTunQueue_.fetch_add(1) % static_cast<uint32_t>(tunQueues_.size() + 1));
  auto peer = std::make_shared<Peer>(static_cast<PeerHost&>(*this), tunQueue);
  peer->cookieGenerator().Init(pk);
  if (peers.keyMap.count(pk)) return {nullptr, base::Error::New("adding existing peer")};
  {
    std::unique_lock hs(peer->handshake().mutex);
    // An unusable key leaves the secret all zero; handshakes with this peer then fail.
    auto [secret, err] = staticIdentity.privateKey.sharedSecret(pk);
    (void)err;
    std::copy(secret.begin(), secret.end(), peer->handshake().precomputedStaticStatic.begin());
    base::crypto::Wipe(secret);
    peer->handshake().remoteStatic = pk;
  }
  peer->setDisplay();
  timersInit(*peer);
  peers.keyMap.emplace(pk, peer);
  return {peer, {}};
}

PeerHost::Parts Device::peerParts() { return {log, clock_, pool, indexTable, allowedips, state.state}; }

bool Device::withBind(void (*call)(void* fn, conn::Bind& bind), void* fn) {
  // While the bind closes nothing is sent and nothing waits: its closer waits for the receive
  // workers, and a receive worker delivering a batch itself may be the one sending here.
  std::shared_lock held(net.mu, std::try_to_lock);
  while (!held.owns_lock()) {
    if (net.closing.load()) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    (void)held.try_lock();
  }
  if (isClosed()) return false;
  call(fn, *net.bind);
  return true;
}

void Device::joinEncryption() { queue.encryption->wg.Add(1); }
void Device::leaveEncryption() { queue.encryption->wg.Done(); }

bool Device::admitRemoteLine(RemoteLine kind) {
  uint64_t held = 0;
  if (!remoteLog_.Admit(kind, nowNano(), held)) return false;
  if (held != 0) log.Verbosef("%s: suppressed %d", RemoteLineName(kind), held);
  return true;
}

std::shared_ptr<Peer> Device::LookupPeer(const NoisePublicKey& pk) {
  std::shared_lock lk(peers.mu);
  auto it = peers.keyMap.find(pk);
  return it == peers.keyMap.end() ? nullptr : it->second;
}

size_t Device::peerCount() {
  std::shared_lock lk(peers.mu);
  return peers.keyMap.size();
}

uint16_t Device::listenPort() {
  std::shared_lock lk(net.mu);
  return net.port;
}

void Device::detachPeerLocked(const std::shared_ptr<Peer>& peer) {
  allowedips.RemoveByPeer(peer.get());
  peers.keyMap.erase(peer->handshake().remoteStatic);
}

void Device::RemovePeer(const NoisePublicKey& pk) {
  std::shared_ptr<Peer> peer;
  {
    std::unique_lock lk(peers.mu);
    auto it = peers.keyMap.find(pk);
    if (it == peers.keyMap.end()) return;
    peer = it->second;
    detachPeerLocked(peer);
  }
  // Outside peers.mu: the peer's running timers and workers may need locks that wait for it.
  peer->Stop();
}

void Device::RemoveAllPeers() {
  decltype(peers.keyMap) all;
  {
    std::unique_lock lk(peers.mu);
    for (auto& [key, peer] : peers.keyMap) allowedips.RemoveByPeer(peer.get());
    peers.keyMap.swap(all);
  }
  for (auto& [key, peer] : all) peer->Stop();
  // The last references usually go here, outside the lock.
  all.clear();
}

base::Error Device::SetPrivateKey(const NoisePrivateKey& sk) {
  std::vector<std::shared_ptr<Peer>> self;
  {
    std::unique_lock id(staticIdentity.mutex);
    if (sk.Equals(staticIdentity.privateKey)) return {};
    std::unique_lock lk(peers.mu);
    setPrivateKeyLocked(sk, self);
  }
  // A peer holding the new public key would be this device itself: it left the map above
  // and is stopped once the locks are released, as its running initiation needs the identity.
  for (auto& peer : self) peer->Stop();
  return {};
}

void Device::setPrivateKeyLocked(const NoisePrivateKey& sk, std::vector<std::shared_ptr<Peer>>& self) {
  const NoisePublicKey pub = sk.publicKey();
  for (auto& [key, peer] : peers.keyMap) {
    if (peer->handshake().remoteStatic.Equals(pub)) self.push_back(peer);
  }
  for (auto& peer : self) detachPeerLocked(peer);

  // Read-locking every handshake keeps handshakes from being created or consumed with a
  // half-changed identity.
  std::vector<std::shared_ptr<Peer>> locked;
  locked.reserve(peers.keyMap.size());
  for (auto& [key, peer] : peers.keyMap) {
    peer->handshake().mutex.lock_shared();
    locked.push_back(peer);
  }

  staticIdentity.privateKey = sk;
  staticIdentity.publicKey = pub;
  cookieChecker.Init(pub);

  std::vector<std::shared_ptr<Peer>> expire;
  expire.reserve(peers.keyMap.size());
  for (auto& [key, peer] : peers.keyMap) {
    auto [secret, err] = sk.sharedSecret(peer->handshake().remoteStatic);
    (void)err;
    std::copy(secret.begin(), secret.end(), peer->handshake().precomputedStaticStatic.begin());
    base::crypto::Wipe(secret);
    expire.push_back(peer);
  }
  for (auto& peer : locked) peer->handshake().mutex.unlock_shared();
  for (auto& peer : expire) peer->ExpireCurrentKeypairs();
}

void Device::closeInBackground() {
  std::lock_guard lk(closerMu_);
  if (closer_.joinable()) return;
  closer_ = std::thread([this] { Close(); });
}

}  // namespace device

#include "device/device.h"

#include <algorithm>
#include <chrono>

namespace device {

int64_t SystemNowNano() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind,
                                  Logger logger, DeviceOptions options) {
  std::shared_ptr<Device> device(new Device());
  device->clock_ = options.nowNano ? std::move(options.nowNano) : NanoClock(SystemNowNano);
  device->log = std::move(logger);
  device->net.bind = std::move(bind);
  device->tun.device = std::move(tunDevice);

  auto [mtu, err] = device->tun.device->MTU();
  if (err) {
    device->log.Errorf("Trouble determining MTU, assuming default: %v", err);
    mtu = DefaultMTU;
  }
  device->tun.mtu.store(static_cast<int32_t>(mtu));

  device->pool.PopulatePools(device->BatchSize());
  device->queue.handshake = newHandshakeQueue();
  device->queue.encryption = newOutboundQueue();
  device->queue.decryption = newInboundQueue();

  int n = options.workers;
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  device->workers_ = n;

  Device* d = device.get();
  // Each handshake worker may queue outbound packets.
  d->queue.encryption->wg.Add(n);
  d->queueWorkers_.Add(3 * n);
  for (int i = 1; i <= n; ++i) {
    d->threads_.emplace_back([d, i] {
      d->RoutineEncryption(i);
      d->queueWorkers_.Done();
    });
    d->threads_.emplace_back([d, i] {
      d->RoutineDecryption(i);
      d->queueWorkers_.Done();
    });
    d->threads_.emplace_back([d, i] {
      d->RoutineHandshake(i);
      d->queue.encryption->wg.Done();
      d->queueWorkers_.Done();
    });
  }

  d->state.stopping.Add(1);
  d->queue.encryption->wg.Add(1);
  d->threads_.emplace_back([d] {
    d->RoutineReadFromTUN();
    d->queue.encryption->wg.Done();
    d->state.stopping.Done();
  });
  d->threads_.emplace_back([d] { d->RoutineTUNEventReader(); });
  return device;
}

Device::~Device() {
  Close();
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
  (void)downLocked();
  // Running peers assume the queues are open, so they go before the queues are released.
  removeAllPeersForClose();

  queue.encryption->wg.Done();
  queue.decryption->wg.Done();
  queue.handshake->wg.Done();
  state.stopping.Wait();
  queueWorkers_.Wait();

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
  if (net.bind) err = net.bind->Close();
  net.stopping.Wait();
  // Every receive worker has finished its work; reap the threads.
  for (auto& t : receiveThreads_) {
    if (t.joinable()) t.join();
  }
  receiveThreads_.clear();
  return err;
}

base::Error Device::BindClose() {
  std::unique_lock lk(net.mu);
  return closeBindLocked();
}

base::Error Device::BindUpdate() {
  std::unique_lock lk(net.mu);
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
  std::unique_lock lk(net.mu);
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

QueueOutboundElement* Device::NewOutboundElement() {
  QueueOutboundElement* elem = GetOutboundElement();
  elem->buffer = GetMessageBuffer();
  elem->nonce = 0;
  elem->padding = paddings.transport.load();
  elem->isKeepalive = false;
  return elem;
}

// No peers yet: nothing to start, stop or mark.
void Device::startPeersLocked() {}
void Device::stopPeersLocked() {}
void Device::removeAllPeersForClose() {}
void Device::markPeersEndpointSrcForClearing() {}
void Device::closeRateLimiter() {}

void Device::closeInBackground() {
  std::lock_guard lk(closerMu_);
  if (closer_.joinable()) return;
  closer_ = std::thread([this] { Close(); });
}

}  // namespace device

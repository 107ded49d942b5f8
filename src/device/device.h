// Device: the tunnel. It owns the TUN device and the bind it was built on, the
// peers, the packet pools and the three work queues; it runs the down / up /
// closed state machine and the device-wide workers.
//
// Locks, in the order they are taken where several are held: state.mu,
// ipcMutex, net.mu, staticIdentity.mu, peers.mu, then per-peer locks. The state,
// tun.mtu, rate.underLoadUntil and the per-packet settings are atomics read
// without locks. Neither staticIdentity.mu nor peers.mu is held while a peer stops:
// stopping waits for its timers and in-order workers, which take them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/readyset.h"
#include "conn/conn.h"
#include "device/allowedips.h"
#include "device/channels.h"
#include "device/cookie.h"
#include "device/devicestate_string.h"
#include "device/indextable.h"
#include "device/noise-protocol.h"
#include "device/noise-types.h"
#include "device/logger.h"
#include "device/lograte.h"
#include "device/peer.h"
#include "device/peerhost.h"
#include "device/pools.h"
#include "device/timer.h"
#include "device/timers.h"
#include "device/uapi.h"
#include "device/wireprofile.h"
#include "ratelimiter/ratelimiter.h"
#include "tun/tun.h"

namespace device {

struct ipcSetDevice;
struct ipcSetPeer;

// The MTU assumed when the TUN device cannot tell its own.
inline constexpr int DefaultMTU = 1420;
// The most peers one device holds.
inline constexpr size_t MaxPeers = 65536;

struct DeviceOptions {
  // The most encryption, decryption and handshake workers each (one each while idle, more
  // while work waits); 0 = number of processors.
  int workers = 0;
  // How long an extra worker waits for work before it ends; 0 = five seconds.
  std::chrono::milliseconds workerIdle{0};
  size_t maxPeers = MaxPeers;  // a lower peer limit; never above MaxPeers
  // The device's one clock, for its timers, keypair ages, handshakes, cookies and rate limiter
  // (it must outlive the device); null = base::SystemClock().
  base::Clock* clock = nullptr;
};

class Device final : private PeerHost {
 public:
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Where the device and its peers, timers and configuration log to.
  Logger log;

  // State changes. Up opens the bind and starts the peers; an Up that fails leaves the
  // device down and returns the bind's error. On a closed device both are logged and ignored.
  base::Error Up();
  base::Error Down();
  // Final shutdown; idempotent. When it returns: the TUN device and the bind are closed,
  // every peer is stopped and removed, the three work queues are closed, and every
  // device-wide worker except the TUN event reader has ended (that one ends once the
  // TUN device's event queue is drained). Wait() has fired.
  void Close();
  // Fires once Close has finished; may be waited on by any number of parties.
  ClosedEvent& Wait() { return closed; }

  deviceState currentState() const { return static_cast<deviceState>(state.state.load()); }
  bool isUp() const { return currentState() == deviceStateUp; }
  bool isClosed() const { return currentState() == deviceStateClosed; }
  // The peers now configured.
  size_t peerCount();
  // The UDP port the bind has (or last asked for); 0 = none yet.
  uint16_t listenPort();
  // The TUN device's MTU as last read from it.
  int32_t mtu() const { return tun.mtu.load(); }

  // Creates, registers and returns a stopped peer. Errors: "device closed", "too many peers"
  // (MaxPeers present), "adding existing peer".
  base::Result<std::shared_ptr<Peer>> NewPeer(const NoisePublicKey& pk);
  // The peer with that key, or null.
  std::shared_ptr<Peer> LookupPeer(const NoisePublicKey& pk);
  // Removes the peer (its allowed IPs first, then stops it) if present.
  void RemovePeer(const NoisePublicKey& pk);
  void RemoveAllPeers();
  // Changes the static key; a peer whose key is the new public key is removed, every other
  // peer gets a fresh precomputed secret and its current keypairs expired. Never fails.
  base::Error SetPrivateKey(const NoisePrivateKey& sk);

  // True while the handshake queue holds an eighth of its capacity or more, and for one second after.
  bool IsUnderLoad();
  // The same decision for a given handshake queue length.
  bool underLoad(size_t handshakeQueued);

  // Closes the bind and, if the device is up, opens it again on net.port and starts one
  // receive worker per receive function.
  base::Error BindUpdate();
  base::Error BindSetMark(uint32_t mark);
  base::Error BindClose();
  // The larger of the bind's and the TUN device's batch size.
  int BatchSize();

  // Packet memory. Every Get hands ownership to the caller; every Put takes it back.
  MessageBuffer* GetMessageBuffer() { return pool.GetMessageBuffer(); }
  void PutMessageBuffer(MessageBuffer* b) { pool.PutMessageBuffer(b); }
  QueueOutboundElement* GetOutboundElement() { return pool.GetOutboundElement(); }
  void PutOutboundElement(QueueOutboundElement* e) { pool.PutOutboundElement(e); }
  QueueInboundElement* GetInboundElement() { return pool.GetInboundElement(); }
  void PutInboundElement(QueueInboundElement* e) { pool.PutInboundElement(e); }
  QueueOutboundElementsContainer* GetOutboundElementsContainer() { return pool.GetOutboundElementsContainer(); }
  void PutOutboundElementsContainer(QueueOutboundElementsContainer* c) { pool.PutOutboundElementsContainer(c); }
  QueueInboundElementsContainer* GetInboundElementsContainer() { return pool.GetInboundElementsContainer(); }
  void PutInboundElementsContainer(QueueInboundElementsContainer* c) { pool.PutInboundElementsContainer(c); }
  // An outbound element with a fresh buffer, nonce 0, the current transport prefix length, not a keepalive.
  QueueOutboundElement* NewOutboundElement();
  // Fills each empty (null) slot of `elems` as NewOutboundElement would, but with prefix length
  // `padding`, and its `bufs` slot with the new buffer, taking them from the pools a batch at a time.
  void NewOutboundElements(std::span<QueueOutboundElement*> elems, std::span<std::span<uint8_t>> bufs,
                           uint32_t padding);
  void flushOutboundQueue(autodrainingOutboundQueue& q) { device::flushOutboundQueue(pool, q); }
  void flushInboundQueue(autodrainingInboundQueue& q) { device::flushInboundQueue(pool, q); }

  // Device-wide workers. The device starts them and does their bookkeeping (worker counts,
  // queue writer counts) around each call: a worker body only returns when its work is over.
  void RoutineEncryption(int id);
  void RoutineDecryption(int id);
  void RoutineHandshake(int id);
  void RoutineReadFromTUN();
  void RoutineTUNEventReader();
  void RoutineReceiveIncoming(int maxBatchSize, conn::ReceiveFunc recv);
  // One socket's receive, shared with the TUN reader: its worker serves it while datagrams keep
  // coming and hands it to the TUN reader's wait when it has been quiet for a while; the TUN
  // reader handles what is small itself and hands the socket back at the first batch that is
  // not. A quiet tunnel so costs one woken thread per packet and direction, on a core that is
  // still awake from the packet before.
  struct rxLane {
    rxLane(conn::ReceiveFunc f, size_t n) : fn(std::move(f)), batch(n) {}
    conn::ReceiveFunc fn;
    const size_t batch;
    base::ReadySet own;                  // the worker's wait while it serves the socket
    std::atomic<bool> withLeader{false};  // the TUN reader serves it now, nobody else
    std::atomic<bool> closed{false};      // the bind is closing: neither may touch it again
  };
  void RoutineReceiveLane(std::shared_ptr<rxLane> lane);

  // Answers a handshake message that lacks a valid MAC2 under load.
  base::Error SendHandshakeCookie(const QueueHandshakeElement& elem);
  // The handshake operations' view of this device (identity, index table, clock).
  NoiseEnv noiseEnv();
  // Content padding for a `length`-byte packet, -1 when content padding is off.
  int64_t randomPaddingAddition(uint32_t length, int32_t mtu) const;
  // The encryption step for one numbered element (keypair and peer set): prefix, header,
  // padding, in-place seal, header mask, with the settings of `p` (the current ones without
  // it). On failure the element's packet is emptied.
  // `key` is p's header key loaded for the batch (BatchHeaderKey).
  void encryptElement(QueueOutboundElement& elem, const WireProfile& p, const HeaderCipherKey* key);
  void encryptElement(QueueOutboundElement& elem) {
    const WireProfile& p = threadProfile();
    const BatchHeaderKey key(p.headerProtection);
    encryptElement(elem, p, key.get());
  }

  // Configuration protocol (uapi*.cpp). IpcHandle serves one control connection until it ends and
  // closes it; get operations hold ipcMutex shared, set operations exclusively.
  // An operation may wait for its client `clientWait` in all (ipcServe).
  void IpcHandle(IpcConn& conn, std::chrono::nanoseconds clientWait = ipcClientWaitLimit);
  base::Error IpcGetOperation(IpcWriter& w);
  base::Error IpcSetOperation(IpcReader& r);
  base::Error handleDeviceLine(ipcSetDevice& dev, std::string_view key, std::string_view value);
  friend struct deviceKeys;
  base::Error handlePublicKeyLine(ipcSetPeer& peer, std::string_view value);
  base::Error handlePeerLine(ipcSetPeer& peer, std::string_view key, std::string_view value);

  // A verbose line caused by a remote datagram, kept to a few a second of its kind; the first
  // one written after some were held back is preceded by "<kind>: suppressed N".
  template <class... Args>
  void logRemote(RemoteLine kind, std::string_view fmt, const Args&... args) {
    if (log.VerboseEnabled() && admitRemoteLine(kind)) log.Verbosef(fmt, args...);
  }

  // Monotonic now, for every age and interval.
  int64_t nowNano() const { return clock_.Now(); }
  // Nanoseconds since the Unix epoch, where the protocol reports a time.
  int64_t wallNano() const { return clock_.UnixNano(); }
  base::Clock& clock() const { return clock_; }
  int workerCount() const { return workers_; }
  // Encryption, decryption and handshake workers running now.
  int runningQueueWorkers() const;

 private:
  // The parts that work on the device's state with it: the set operation's records; and the
  // tests, through one narrow view. Peers reach the device through PeerHost.
  friend struct ipcSetDevice;
  friend struct ipcSetPeer;
  friend class DeviceTestPeer;

  // PeerHost (device.cpp).
  Parts peerParts() override;
  std::shared_ptr<const WireProfile> currentProfile() const override { return profile(); }
  const WireProfile& batchProfile() const override { return threadProfile(); }
  std::shared_ptr<TimerService> peerTimerService() const override { return timerService; }
  NoiseEnv handshakeEnv() override { return noiseEnv(); }
  bool withBind(void (*call)(void* fn, conn::Bind& bind), void* fn) override;
  void joinEncryption() override;
  void leaveEncryption() override;
  QueueOutboundElement* freshOutboundElement() override { return NewOutboundElement(); }
  bool queueOutbound(const std::shared_ptr<Peer>& peer, QueueOutboundElementsContainer* c, bool here) override {
    return dispatchOutbound(peer, c, here);
  }
  void sealOnThisThread(QueueOutboundElementsContainer* c) override { sealHere(c); }
  tun::Device& tunQueue(int q) override { return tun.device->Queue(q); }
  void answerFromTUN(int q) override { readRepliesFromTUN(q); }
  bool admitRemoteLine(RemoteLine kind) override;

  struct {
    std::atomic<uint32_t> state{static_cast<uint32_t>(deviceStateDown)};
    WaitGroup stopping;  // the TUN reader
    std::mutex mu;       // serialises Up, Down and Close
  } state;

  struct {
    WaitGroup stopping;  // running receive workers
    std::atomic<bool> closing{false};  // a bind close waits for the receive workers
    std::shared_mutex mu;
    std::shared_ptr<conn::Bind> bind;
    uint16_t port = 0;
    uint32_t fwmark = 0;
    bool brokenRoaming = false;
  } net;

  // net.mu held exclusively, with the bind's sends halted from before it is taken until just
  // before it is let go: a sender holds net.mu shared for its whole Send, and a Send may wait
  // for what only closing the bind frees (a full send ring), so the lock could never be had.
  class netExclusive {
   public:
    explicit netExclusive(Device& d);
    ~netExclusive();
    netExclusive(const netExclusive&) = delete;
    netExclusive& operator=(const netExclusive&) = delete;

   private:
    conn::Bind* const bind_;
    std::unique_lock<std::shared_mutex> lk_;
  };

  // The device's static key pair; all-zero private key = not configured.
  StaticIdentity staticIdentity;

  struct {
    std::shared_mutex mu;
    std::unordered_map<NoisePublicKey, std::shared_ptr<Peer>, NoisePublicKeyHash> keyMap;
  } peers;

  struct {
    std::atomic<int64_t> underLoadUntil{0};
    ratelimiter::Ratelimiter limiter;
  } rate;

  AllowedIPs allowedips;
  IndexTable indexTable;
  CookieChecker cookieChecker;
  DevicePools pool;

  struct {
    std::unique_ptr<outboundQueue> encryption;
    std::unique_ptr<inboundQueue> decryption;
    std::unique_ptr<handshakeQueue> handshake;
  } queue;

  struct {
    std::shared_ptr<tun::Device> device;
    std::atomic<int32_t> mtu{0};
  } tun;

  std::shared_mutex ipcMutex;
  ClosedEvent closed;

  // The obfuscation and timing settings; replaced whole by the set operation (under ipcMutex).
  WireProfileCell profile_;
  std::shared_ptr<const WireProfile> profile() const { return profile_.Load(); }
  // The current profile through this thread's view, for the per-batch paths that have no view
  // of their own: as cheap as a view, but valid only until this thread asks again, so no
  // reference to it may be held across a call that might.
  const WireProfile& threadProfile() const;
  // Runs every peer's timers; closed by Close once the peers are stopped.
  std::shared_ptr<TimerService> timerService;

  friend std::shared_ptr<Device> NewDevice(std::shared_ptr<tun::Device>, std::shared_ptr<conn::Bind>, Logger,
                                           DeviceOptions);
  explicit Device(base::Clock& clock);

  base::Error changeState(deviceState want);
  base::Error upLocked();
  base::Error downLocked();
  base::Error closeBindLocked();
  // Peer hooks of the state machine; each takes the locks it needs.
  void startPeersLocked();
  void stopPeersLocked();
  void removeAllPeersForClose();
  void markPeersEndpointSrcForClearing();
  void closeRateLimiter();
  // The peers now in the map.
  std::vector<std::shared_ptr<Peer>> peersSnapshot();
  // With peers.mu held exclusively: drop the peer's allowed IPs and forget it. The caller
  // stops it after releasing the device locks (its timers and workers may wait for them).
  void detachPeerLocked(const std::shared_ptr<Peer>& peer);
  // With the identity and peers.mu held exclusively: installs the key; the peers holding
  // its public key are detached and returned in `self` for the caller to stop.
  void setPrivateKeyLocked(const NoisePrivateKey& sk, std::vector<std::shared_ptr<Peer>>& self);
  // Starts Close on a thread of its own (the TUN reader cannot close the device it runs in).
  void closeInBackground();
  void handleHandshakeElement(QueueHandshakeElement& elem, const NoiseEnv& env, const PeerLookup& lookup);
  struct receiveSlots;
  void receiveLoop(const conn::ReceiveFunc& recv, const std::string& name, size_t batch);
  bool retryReceive(const base::Error& err, const std::string& name, int& errorCount);
  // A received batch classified and handed on; true when every transport batch in it was
  // opened here (none needed a decryption worker).
  bool handleReceived(receiveSlots& s, size_t n);
  // With the TUN reader's wait: serves the lanes it was handed.
  base::Error readFromTUNAndLanes();
  void serveLane(rxLane& lane, receiveSlots& s, bool busy);
  // Data path steps (send.cpp, receive.cpp).
  // The TUN reader's slots, each with an element and its buffer, and the peers of one read
  // in the order their first packet came.
  struct tunReadSlots {
    tunReadSlots(Device& dev, size_t n, tun::Device& queue);
    ~tunReadSlots();
    tunReadSlots(const tunReadSlots&) = delete;
    tunReadSlots& operator=(const tunReadSlots&) = delete;
    // Slot i's element went with its packet: a new one takes its place at the next refill.
    void fresh(size_t i) { elems[i] = nullptr; }
    // New elements and buffers for the slots whose ones went on, a batch at a time.
    void refill() { d.NewOutboundElements(elems, bufs, readPrefix); }

    Device& d;
    tun::Device& from;  // the TUN queue these slots read
    std::vector<QueueOutboundElement*> elems;
    std::vector<std::span<uint8_t>> bufs;
    std::vector<int> sizes;
    std::vector<tun::PendingChecksum> checksums;  // left by the device, completed by whoever seals
    std::vector<std::pair<std::shared_ptr<Peer>, QueueOutboundElementsContainer*>> cycle;
    WireProfileView profile;  // loaded once per read
    uint32_t readPrefix = 0;  // the transport prefix the next read leaves room for
  };
  // With tunReading_ held: one read from the TUN device into the slots, handed to the peers.
  // Without `wait` a device that splits reads returns 0 at once when nothing is queued.
  base::Result<int> readFromTUNLocked(tunReadSlots& s, bool wait);
  // After a small write to TUN queue `q`: what the host answered at once (an echo reply, an
  // acknowledgement) is read from it and sent on from this thread, unless its reader is at it.
  void readRepliesFromTUN(int q);
  // The reader of TUN queue q >= 1 (queue 0 is RoutineReadFromTUN's).
  void RoutineReadFromTUNQueue(int q);
  // A reader's loop without the shared wait, holding `reading` from each read until its packets
  // are with their peers.
  base::Error readFromTUN(std::mutex& reading, tunReadSlots& s);
  // With `here`, a small batch for a peer with nothing queued ahead of it goes only to the
  // in-order queue and true is returned: the caller seals (opens) it with sealHere (openHere),
  // as waking a worker would cost more time than the work.
  bool dispatchOutbound(const std::shared_ptr<Peer>& peer, QueueOutboundElementsContainer* c, bool here);
  bool dispatchInbound(const std::shared_ptr<Peer>& peer, QueueInboundElementsContainer* c, bool here);
  // What an encryption (decryption) worker does with a batch, then the in-order routine's run.
  void sealHere(QueueOutboundElementsContainer* c, const WireProfile& p);
  void sealHere(QueueOutboundElementsContainer* c) { sealHere(c, threadProfile()); }
  void openHere(QueueInboundElementsContainer* c);
  static bool plausibleKind(const void* ctx, uint32_t kind, std::span<const uint8_t> msg);
  InboundHeader classifyDatagram(std::span<uint8_t> dg, const HeaderCipherKey* key, const WireProfile& p);
  void queueHandshakeMessage(receiveSlots& s, size_t i, std::span<uint8_t> dg, const InboundHeader& head);
  void groupTransportMessage(receiveSlots& s, size_t i, std::span<uint8_t> dg, uint32_t prefix);

  base::Clock& clock_;
  RemoteLogLimiter remoteLog_;
  int workers_ = 1;
  size_t maxPeers_ = MaxPeers;
  // Encryption, decryption and handshake workers still running; Close waits for them.
  WaitGroup queueWorkers_;
  std::vector<std::thread> threads_;         // device-wide workers, joined on destruction
  std::vector<std::thread> receiveThreads_;  // under net.mu; joined when the bind closes
  std::mutex closerMu_;
  std::thread closer_;
  // Whoever reads from the TUN device holds it, from the read until the packets are with their
  // peers, so that two readers never hand a peer packets out of read order.
  std::mutex tunReading_;
  std::unique_ptr<tunReadSlots> tunSlots_;  // under tunReading_; gone once the TUN reader ended
  bool tunSplitsRead_ = false;             // set before the TUN reader starts
  // The TUN device's read queues beyond the first, each with its reader's lock and slots (as
  // tunReading_ and tunSlots_ for queue 0); made before the readers start.
  struct tunQueueReader {
    std::mutex reading;
    std::unique_ptr<tunReadSlots> slots;
  };
  std::vector<std::unique_ptr<tunQueueReader>> tunQueues_;
  std::atomic<uint32_t> nextTunQueue_{0};  // the queue the next new peer writes on
  // The TUN reader's wait when the TUN device and the sockets have ready handles.
  base::ReadySet leaderSet_;
  bool leaderMode_ = false;  // set before the TUN reader starts
  std::mutex lanesMu_;
  std::vector<std::shared_ptr<rxLane>> lanes_;  // under lanesMu_: the open bind's lanes
  std::atomic<uint64_t> lanesGen_{0};           // moves on when lanes_ changes
  // Held by the TUN reader while it handles a lane's batch: closing the bind takes it, so that
  // nothing of the old sockets is handled once the bind is closed.
  std::mutex leaderRx_;
  // Batches handed to the peers' queues and the packets in them: a benchmark's mean batch.
  struct alignas(64) batchCount {
    std::atomic<uint64_t> containers{0};
    std::atomic<uint64_t> elements{0};
    void add(size_t n) {
      containers.fetch_add(1, std::memory_order_relaxed);
      elements.fetch_add(n, std::memory_order_relaxed);
    }
  };
  batchCount outboundBatches_;
  batchCount inboundBatches_;
};

// NewDevice builds the device in state down on `tunDevice` and `bind` and starts its workers.
// The bind is not opened until Up. The device must outlive its peers.
std::shared_ptr<Device> NewDevice(std::shared_ptr<tun::Device> tunDevice, std::shared_ptr<conn::Bind> bind,
                                  Logger logger, DeviceOptions options = {});

}  // namespace device

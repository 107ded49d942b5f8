// Peer: one configured remote party, identified by its static public key. It
// holds the handshake state and keypairs, the endpoint, the traffic counters,
// the timers and three queues that keep its packets in order.
//
// Peers are held by std::shared_ptr: the device's peer map owns them, and every
// packet in flight that refers to one keeps it valid after it was removed.
//
// Locks, in order: state_.mu, then the handshake mutex, then the keypairs mutex. The
// endpoint lock is a leaf held only for short reads and writes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "base/sync.h"
#include "conn/conn.h"
#include "device/channels.h"
#include "device/cookie.h"
#include "device/devicestate_string.h"
#include "device/keypair.h"
#include "device/logger.h"
#include "device/noise-protocol.h"
#include "device/noise-types.h"
#include "device/peerhost.h"
#include "device/timer.h"
#include "device/uintrange.h"

namespace device {

struct WireProfile;

// "no known endpoint for peer"
const base::Error& ErrNoKnownEndpoint();

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Use Device::NewPeer; the peer is bound to `host`, which must outlive it, and writes its
  // packets on the host's TUN queue `tunQueue`.
  explicit Peer(PeerHost& host, int tunQueue = 0);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  PeerHost& host() const { return host_; }
  Logger& log() const { return parts_.log; }
  // The device's state, read without a lock.
  bool deviceUp() const { return static_cast<deviceState>(parts_.state.load()) == deviceStateUp; }
  bool deviceClosed() const { return static_cast<deviceState>(parts_.state.load()) == deviceStateClosed; }
  int64_t nowNano() const { return parts_.clock.Now(); }
  int64_t wallNano() const { return parts_.clock.UnixNano(); }

  // The protocol timers and their counters; the timers* hooks keep them.
  struct Timers {
    Timer retransmitHandshake;
    Timer sendKeepalive;
    Timer newHandshake;
    Timer zeroKeyMaterial;
    Timer persistentKeepalive;
    std::atomic<uint32_t> handshakeAttempts{0};
    std::atomic<uint32_t> maxHandshakeAttempts{0};
    std::atomic<bool> needAnotherKeepalive{false};
    std::atomic<bool> sentLastMinuteHandshake{false};
  };

  // The state the send, receive, handshake and configuration paths share; each of these
  // parts synchronises itself (see the lock order above).
  bool isRunning() const { return running_.load(); }
  Handshake& handshake() { return handshake_; }
  const Handshake& handshake() const { return handshake_; }
  Keypairs& keypairs() { return keypairs_; }
  CookieGenerator& cookieGenerator() { return cookieGenerator_; }
  Timers& timers() { return timers_; }
  AtomicUintRange& persistentKeepaliveInterval() { return persistentKeepaliveInterval_; }  // seconds; zero = off
  // The trailer window: the longest datagram the path has carried; raised by the seal and
  // receive paths without a lock, put back to 500 when the peer roams.
  std::atomic<uint32_t>& udpWindow() { return udpWindow_; }
  // The TUN queue this peer's packets are written on, fixed when it is made. A TUN device that
  // follows flows to the queue they were written on then reads the peer's flows from it too.
  int tunQueue() const { return tunQueue_; }
  // The in-order queues the device's workers hand this peer's batches through.
  autodrainingOutboundQueue& outboundQueue() { return *queue_.outbound; }
  autodrainingInboundQueue& inboundQueue() { return *queue_.inbound; }

  // Traffic counters and the last handshake (wall time), as get reports them.
  uint64_t txBytes() const { return txBytes_.load(std::memory_order_relaxed); }
  uint64_t rxBytes() const { return rxBytes_.load(std::memory_order_relaxed); }
  void addRxBytes(uint64_t n) { rxBytes_.fetch_add(n); }
  int64_t lastHandshakeNano() const { return lastHandshakeNano_.load(std::memory_order_relaxed); }
  void setLastHandshakeNano(int64_t wall) { lastHandshakeNano_.store(wall); }

  // The endpoint as configured or last adopted; null = none.
  conn::EndpointPtr endpoint() const;
  // Sets the endpoint as configured (the trailer window and a pending source clear stay).
  void SetEndpoint(conn::EndpointPtr endpoint);
  // Roaming stays off for this peer while `brokenRoaming` and it has an endpoint.
  void DisableRoamingIfEndpoint(bool brokenRoaming);

  // Starts the in-order routines and the timers; nothing on a closed device or a running peer.
  // Takes no thread; the error is kept for causes other than its own.
  base::Error Start();
  // Stops the routines and timers and wipes keypairs, handshake and staged packets. When it
  // returns both routines have passed their stop markers and handle nothing more until the
  // next Start. Nothing on a stopped peer.
  void Stop();
  // Drops every keypair and the handshake (with their index-table entries) and the staged packets.
  void ZeroAndFlushAll();
  // The current and next keypairs stop being used for sending (they still decrypt); the
  // handshake is cleared and may be redone at once.
  void ExpireCurrentKeypairs();
  // Adopts the source of an authenticated packet, unless roaming is disabled; a move to another
  // address (compared by value) puts the trailer window back to 500.
  void SetEndpointFromPacket(conn::EndpointPtr endpoint);
  void markEndpointSrcForClearing();
  // Sends each buffer as one datagram to the current endpoint. Errors: ErrNoKnownEndpoint,
  // or the bind's. Nothing is sent, and no error returned, on a closed device or while the
  // bind closes.
  base::Error SendBuffers(std::span<const std::span<const uint8_t>> buffers);
  // "peer(" + base64 characters 0-3 + "…" + characters 39-42 + ")": 17 bytes.
  const std::string& String() const { return display_; }
  // Sets String() from the handshake's remote static key; once, before the peer is published.
  void setDisplay();

  // Outbound and inbound data path.
  void SendKeepalive();
  void FlushStagedPackets();
  // Queues a batch for sending once a keypair is usable; a full staging queue drops its oldest batch.
  void StagePackets(QueueOutboundElementsContainer* c);
  // Numbers the staged batches under the current keypair and queues them, or starts a handshake.
  // With `sealHere` (the TUN reader) a small batch with nothing queued ahead of it is sealed and
  // sent on the calling thread.
  void SendStagedPackets(bool sealHere = false);
  void keepKeyFreshSending();
  void keepKeyFreshReceiving();
  // Handshake sending. An initiation within the minimum interval of the last one sends nothing.
  base::Error SendHandshakeInitiation(bool isRetry);
  base::Error SendHandshakeResponse();
  // Trailer length for a handshake datagram of `size` bytes (or transport padding), -1 when off.
  int64_t randomTrailer(const WireProfile& p, uint64_t size) const;
  // The in-order routines. A peer has no threads of its own: whoever makes work ready for a
  // routine (the worker that finished a batch, or Stop with its marker) runs it on its own
  // thread, unless it runs elsewhere already, in which case that run picks the work up. One run
  // at a time per routine, so each keeps its order; a run returns when its queue holds nothing
  // ready. The caller must hold a reference to the peer. Start counts both in `stopping_`; each
  // ends at its stop marker.
  void RunSequentialSender();
  // The receiver in two stages, each run as above: the checks (counters, keypairs, timers,
  // inner source addresses), then the TUN write of what passed them. A batch can be written
  // while the next ones are checked elsewhere.
  void RunSequentialReceiver();

 private:
  friend class PeerTestPeer;

  PeerHost& host_;
  const PeerHost::Parts parts_;

  std::atomic<bool> running_{false};
  Keypairs keypairs_;
  Handshake handshake_;
  base::WaitGroup stopping_;  // the in-order sender and receiver, until their stop markers
  std::atomic<uint64_t> txBytes_{0};
  std::atomic<uint64_t> rxBytes_{0};
  std::atomic<int64_t> lastHandshakeNano_{0};

  struct {
    mutable std::mutex mu;
    conn::EndpointPtr val;
    bool clearSrcOnTx = false;
    bool disableRoaming = false;
  } endpoint_;

  Timers timers_;

  struct {
    std::mutex mu;  // serialises Start and Stop
  } state_;

  struct {
    base::BoundedQueue<QueueOutboundElementsContainer*> staged{QueueStagedSize, 16};
    // Held from taking a staged batch to queueing it, so batches leave in the order taken.
    std::mutex dispatching;
    std::unique_ptr<autodrainingOutboundQueue> outbound;
    std::unique_ptr<autodrainingInboundQueue> inbound;
  } queue_;

  CookieGenerator cookieGenerator_;
  AtomicUintRange persistentKeepaliveInterval_;
  std::atomic<uint32_t> udpWindow_{500};
  const int tunQueue_;

  // Lets one thread at a time run a routine: a request that finds none running makes the
  // caller the runner; requests meanwhile make the runner look again before it stops.
  class serialRun {
   public:
    // Runs `routine` here until no request came during its last pass, unless a run is on
    // already (which then passes once more).
    template <class F>
    void Run(F&& routine) {
      if (requests_.fetch_add(1, std::memory_order_acq_rel) != 0) return;
      for (;;) {
        uint32_t seen = requests_.load(std::memory_order_acquire);
        routine();
        if (requests_.compare_exchange_strong(seen, 0, std::memory_order_acq_rel)) return;
      }
    }

   private:
    std::atomic<uint32_t> requests_{0};
  };

  // A verbose line caused by a remote datagram, kept to a few a second of its kind.
  template <class... Args>
  void logRemote(RemoteLine kind, std::string_view fmt, const Args&... args) {
    if (log().VerboseEnabled() && host_.admitRemoteLine(kind)) log().Verbosef(fmt, args...);
  }
  // One pass of each routine: every ready batch in order; false at the stop marker.
  void RoutineSequentialSender();
  void RoutineSequentialReceiver();
  void RoutineTUNWriter();
  void runReceiverChecks();
  void runTUNWriter();
  // Returns the checked batches still waiting for the TUN write to the pool, unwritten.
  void flushToWrite();

  std::string display_;
  serialRun senderRun_;
  serialRun receiverRun_;
  serialRun writerRun_;
  std::atomic<bool> senderEnded_{true};
  std::atomic<bool> receiverEnded_{true};
  std::atomic<bool> writerEnded_{true};
  // Checked batches waiting for the TUN write, then the receiver's stop marker. The checks stop
  // taking batches while it is full; the writer sets them going again. Its slots are made whole
  // at once (a few hundred bytes): grown on demand, the first backlog of a busy peer allocated on
  // the data path.
  InboundContainerQueue toWrite_{kToWriteBatches + 1};
  std::atomic<bool> checksStalled_{false};
  static constexpr size_t kToWriteBatches = 16;
  // The batch at the head of a queue whose parallel worker had not finished it yet; the runner
  // only touches these.
  QueueOutboundElementsContainer* senderHeld_ = nullptr;
  QueueInboundElementsContainer* receiverHeld_ = nullptr;
  std::vector<std::span<const uint8_t>> senderBufs_;
};

// The display form of a peer with static key `key`.
std::string PeerDisplayName(const NoisePublicKey& key);

}  // namespace device

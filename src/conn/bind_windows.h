// WinRingBind: the Bind on Winsock Registered I/O. One UDP socket per family, each with a
// receive ring and a send ring of pre-registered slots; receives stay posted all the time,
// and completions are polled first and waited for on a completion port only when none is
// ready.
#pragma once

#if defined(_WIN32)

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "conn/conn.h"
#include "conn/winrio/rio_windows.h"

namespace conn {

// The ring bind where Registered I/O works (probed once per process), else the standard
// bind. The line "Registered I/O is unavailable: %v" on the standard log tells which.
std::shared_ptr<Bind> NewWinRingBind();

inline constexpr uint32_t kRingSlots = 1024;
inline constexpr uint32_t kRingAddressSize = 32;
inline constexpr uint32_t kRingDataSize = 2016;  // the largest datagram
inline constexpr uint32_t kRingSlotSize = kRingAddressSize + kRingDataSize;
inline constexpr uint32_t kRingReceivePolls = 15;
// Datagrams one receive function call or Send takes: the device sizes its batches by it.
inline constexpr int kRingBatchSize = 128;

// "short buffer": a datagram longer than a ring slot's data area.
const base::Error& ErrShortBuffer();
// "multiple Read calls return no data or error": a wake-up with no completion behind it.
const base::Error& ErrNoProgress();

// A destination in the 32-byte image of a Windows socket address, the same bytes the system
// writes into a slot's address area on receive and reads from it on send.
class WinRingEndpoint final : public Endpoint {
 public:
  struct Raw {
    uint16_t family;  // AF_INET (2) or AF_INET6 (23)
    uint8_t data[30];
  };
  static_assert(sizeof(Raw) == kRingAddressSize);

  WinRingEndpoint() : raw_{} {}
  explicit WinRingEndpoint(const Raw& raw) : raw_(raw) {}

  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  // "a.b.c.d:port", "[v6]:port" or "[v6%scope]:port"; empty for another family.
  std::string DstToString() const override;
  // Address bytes (4 or 16, no scope), then the port low byte first; empty for another family.
  std::vector<uint8_t> DstToBytes() const override;
  base::Addr DstIP() const override;
  base::Addr SrcIP() const override { return {}; }
  // By value: family, port, address and (IPv6) scope; flow information does not count.
  bool DstEquals(const Endpoint& other) const override;

  // The address the system wrote into a slot's address area, with the bytes its family leaves
  // undefined zeroed, so that two images of one sender compare equal byte for byte.
  static Raw FromArea(const uint8_t* area);

  const Raw& raw() const { return raw_; }
  uint16_t family() const { return raw_.family; }
  uint16_t Port() const;

 private:
  Raw raw_;
};

// One ring of kRingSlots slots, each an address area followed by a data area, registered once.
struct ringBuffer {
  uintptr_t packets = 0;  // the ring memory
  uint32_t head = 0;      // slots returned
  uint32_t tail = 0;      // slots taken
  winrio::BufferId id = winrio::kInvalidBufferId;
  HANDLE iocp = nullptr;
  bool isFull = false;
  winrio::Cq cq = winrio::kInvalidCq;
  std::mutex mu;
  OVERLAPPED overlapped{};

  base::Error open(const winrio::Table& rio);
  // Releases what open made and zeroes the counters; only with no request left on the ring.
  void close(const winrio::Table& rio);
  bool isEmpty() const { return head % kRingSlots == tail % kRingSlots && !isFull; }
  // The offset of the next slot, which is now taken; taking from a full ring is fatal.
  uint32_t push();
  void Return(uint32_t n);
  // Gives back the last n slots taken, whose requests were never posted.
  void unpush(uint32_t n);
  uint32_t inFlight() const { return tail - head; }
  uint8_t* slot(uint32_t offset) const { return reinterpret_cast<uint8_t*>(packets) + offset; }
};

struct afWinRingBind {
  SOCKET sock = INVALID_SOCKET;
  ringBuffer rx;
  ringBuffer tx;
  winrio::Rq rq = winrio::kInvalidRq;
  std::mutex mu;           // every post on rq, receives and sends alike
  bool blackhole = false;  // while set, sends are dropped without error

  // Under rx.mu: the completions of one receive call, the sender handed out last (datagrams
  // from it share that endpoint, which never changes once made), and an error that came behind
  // delivered datagrams, for the next call.
  std::array<winrio::RIORESULT, kRingBatchSize> rxResults{};
  std::shared_ptr<WinRingEndpoint> lastFrom;
  base::Error heldErr;
  // Under tx.mu: reaped send completions, and whether the send queue's notification is armed
  // and not yet taken from its port (a wake-up can end a wait before it comes).
  std::unique_ptr<winrio::RIORESULT[]> txResults = std::make_unique<winrio::RIORESULT[]>(kRingSlots);
  bool txArmed = false;

  // Opens the socket, both rings and the request queue, binds to `addr`; returns the bound port.
  base::Result<uint16_t> open(const winrio::Table& rio, int family, const sockaddr* addr, int addrLen);
  // Posts a receive on every free receive slot: deferred, and started together at the end. On a
  // failure the ones posted before it are started and the rest stay free for the next call.
  base::Error postReceives(const winrio::Table& rio);
  // Up to min(packets, kRingBatchSize) datagrams, each into packets[i] (truncated to it) with
  // sizes[i] and eps[i]; waits for the first one. Datagrams too long for a slot are dropped;
  // another failed completion is reported by the next call, after the good ones of its batch.
  // The closed-connection error once isOpen left 1.
  base::Result<size_t> receive(const winrio::Table& rio, std::span<const std::span<uint8_t>> packets,
                               std::span<int64_t> sizes, std::span<EndpointPtr> eps,
                               const std::atomic<uint32_t>& isOpen);
  // Each buffer as one datagram to `to`, in order, posted deferred and started together; waits
  // for a send completion when every slot is in flight, after starting what it posted. Stops
  // at a buffer longer than a slot (ErrShortBuffer()) or at the first failure; what came before
  // it has gone out. The closed-connection error once isOpen left 1 or while halts is not 0.
  base::Error send(const winrio::Table& rio, std::span<const std::span<const uint8_t>> buffers,
                   const WinRingEndpoint& to, const std::atomic<uint32_t>& isOpen,
                   const std::atomic<uint32_t>& halts);
  void close(const winrio::Table& rio);

 private:
  // Posts the slots taken from tx from counter `first` on, already filled from buffers, and
  // starts them; on a failure the ones before it are started and the rest given back.
  base::Error postSends(const winrio::Table& rio, uint32_t first, std::span<const std::span<const uint8_t>> buffers);
  // Blocks until the send ring has a free slot (or isOpen left 1, or halts left 0).
  base::Error awaitSendSlot(const winrio::Table& rio, const std::atomic<uint32_t>& isOpen,
                            const std::atomic<uint32_t>& halts);
};

class WinRingBind final : public Bind {
 public:
  // A closed bind driving `rio`, which must outlive it.
  explicit WinRingBind(const winrio::Table& rio);
  ~WinRingBind() override { Close(); }
  WinRingBind(const WinRingBind&) = delete;
  WinRingBind& operator=(const WinRingBind&) = delete;

  int BatchSize() override { return kRingBatchSize; }
  // Wakes every receive and send waiting on a ring, waits until all of them have left, then
  // closes both sockets and releases the rings. When it returns no call is inside the bind,
  // and every receive function and Send, blocked or later called, returns the
  // closed-connection error. Always succeeds; the bind can be opened again.
  base::Error Close() override;
  // Both families on one port (port 0: the one the system gives IPv4); receives posted on
  // every receive slot. ErrBindAlreadyOpen() when open or closing; any other failure leaves
  // nothing open.
  OpenResult Open(uint16_t port) override;
  // host:port with a numeric host (a name is refused); the port may be a service name.
  base::Result<EndpointPtr> ParseEndpoint(std::string_view text) override;
  // Each buffer as one datagram, in order; a WinRingEndpoint only. Waits for a send
  // completion when every send slot is in flight. Stops at the first error ("short buffer" for
  // one longer than kRingDataSize); the buffers before it have gone out. Safe from many
  // threads and during Close.
  base::Error Send(std::span<const std::span<const uint8_t>> buffers, const Endpoint& ep) override;
  base::Error SetMark(uint32_t) override { return {}; }
  // Wakes the sender waiting on each send ring; until the matching ResumeSends every Send
  // returns the closed-connection error at once. The rings and sockets stay as they are.
  void HaltSends() override;
  void ResumeSends() override;

 private:
  base::Result<int64_t> receiveOn(afWinRingBind& af, std::span<const std::span<uint8_t>> packets,
                                  std::span<int64_t> sizes, std::span<EndpointPtr> eps);
  void closeAndZero();

  const winrio::Table& rio_;
  afWinRingBind v4;
  afWinRingBind v6;
  std::shared_mutex mu;             // shared: receives and sends; exclusive: Open, the end of Close
  std::atomic<uint32_t> isOpen{0};  // 0 closed, 1 open, 2 closing
  std::atomic<uint32_t> sendHalts{0};  // HaltSends calls not yet resumed
};

}  // namespace conn

#else
#error "bind_windows.h is for Windows only"
#endif

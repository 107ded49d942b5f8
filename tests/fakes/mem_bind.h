// An in-process UDP "network" and binds on it, so that several devices exchange datagrams in one
// test process. Addresses are real values (198.18.0.x, 2001:db8::x); a datagram goes to the socket
// bound to its destination address and port. The network can lose, reorder and duplicate
// datagrams (seeded, so runs repeat) and lets a test watch, change or drop every datagram.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/netip.h"
#include "conn/conn.h"

namespace fakes {

// The endpoint type of MemBind: a destination address and port, no remembered source.
class MemEndpoint final : public conn::Endpoint {
 public:
  explicit MemEndpoint(base::AddrPort dst) : dst_(std::move(dst)) {}
  void ClearSrc() override {}
  std::string SrcToString() const override { return {}; }
  // "192.0.2.1:51820", "[fe80::1%5]:443".
  std::string DstToString() const override { return dst_.String(); }
  // Address bytes (4 or 16), then the port, low byte first.
  std::vector<uint8_t> DstToBytes() const override;
  base::Addr DstIP() const override { return dst_.addr(); }
  base::Addr SrcIP() const override { return {}; }
  bool DstEquals(const conn::Endpoint& other) const override {
    const auto* o = dynamic_cast<const MemEndpoint*>(&other);
    return o ? o->dst_ == dst_ : conn::Endpoint::DstEquals(other);
  }
  std::string String() const { return DstToString(); }
  const base::AddrPort& AddrPort() const { return dst_; }

 private:
  base::AddrPort dst_;
};

struct Datagram {
  base::AddrPort src;
  base::AddrPort dst;
  std::vector<uint8_t> data;
};

class MemNetwork {
 public:
  struct Options {
    double loss = 0;       // probability a datagram is dropped
    double duplicate = 0;  // probability a datagram is delivered twice
    double reorder = 0;    // probability a datagram is held back and delivered after the next one
    uint64_t seed = 1;
    size_t socket_queue = 1024;  // datagrams a socket buffers before it drops (as a full socket buffer does)
    // A receive that fills every slot leaves the socket's ready handle unready although datagrams
    // remain, as a socket does that keeps the rest of a coalesced datagram aside; the next
    // datagram to arrive makes it ready again.
    bool full_receive_hides_rest = false;
  };
  // What the wire hook decides for one datagram.
  enum class Verdict { kPass, kDrop };
  using Hook = std::function<Verdict(Datagram&)>;

  struct Counters {
    uint64_t sent = 0;            // datagrams handed to the network
    uint64_t delivered = 0;       // datagrams put into a receiving socket
    uint64_t received = 0;        // datagrams taken by receive functions
    uint64_t lost = 0;            // dropped by the loss rate
    uint64_t hook_dropped = 0;    // dropped by the hook
    uint64_t no_listener = 0;     // no socket on the destination
    uint64_t queue_full = 0;      // dropped by a full socket queue
    uint64_t oversize = 0;        // dropped because the receiver's buffer was too small
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
  };

  static std::shared_ptr<MemNetwork> Create(Options opts);
  static std::shared_ptr<MemNetwork> Create() { return Create(Options{}); }

  // Changes the impairments from the next datagram on (the random sequence continues).
  void SetOptions(const Options& opts);
  // Called for every datagram sent (before loss, reordering and duplication), on the sender's
  // thread, with no lock of the network held; may change the datagram. Empty: no hook.
  void SetHook(Hook hook);
  // Keeps a copy of every datagram sent from now on (as the hook left it).
  void StartCapture();
  std::vector<Datagram> Captured() const;
  // Sends a datagram from any source (a spoofed or hand-made one); it passes the hook and impairments.
  void Inject(Datagram d);
  // Delivers the datagram held back for reordering, if any.
  void Flush();
  // From PauseDelivery on, datagrams that passed the hook and the impairments wait in the network
  // (Paused() of them); ResumeDelivery puts them into their sockets in order, each socket's share
  // in one step, so that a receiver finds them all queued at once.
  void PauseDelivery();
  size_t Paused() const;
  void ResumeDelivery();
  Counters Stats() const;

  // The socket side, used by MemBind.
  class Socket;
  struct PortResult {
    uint16_t port = 0;
    base::Error err;
  };
  PortResult Listen(const std::vector<std::shared_ptr<Socket>>& sockets, uint16_t port);
  void Unlisten(const std::vector<std::shared_ptr<Socket>>& sockets);
  void Send(Datagram d);

 private:
  explicit MemNetwork(Options opts);
  void Deliver(Datagram d);
  std::shared_ptr<Socket> Lookup(const base::AddrPort& dst);
  // The socket of the port's share that takes datagrams from `src`.
  std::shared_ptr<Socket> LookupFor(const Datagram& d);

  friend class Socket;
  mutable std::mutex mu_;  // sockets_, options, rng, held_, capture
  std::map<std::pair<base::Addr, uint16_t>, std::weak_ptr<Socket>> sockets_;
  Options opts_;
  std::mt19937_64 rng_;
  std::optional<Datagram> held_;
  bool pausing_ = false;
  std::vector<Datagram> paused_;
  std::atomic<bool> hide_rest_{false};  // opts_.full_receive_hides_rest, for sockets without mu_
  uint16_t next_port_ = 20000;
  bool capturing_ = false;
  std::vector<Datagram> captured_;
  std::mutex hook_mu_;
  std::shared_ptr<Hook> hook_;

  struct AtomicCounters {
    std::atomic<uint64_t> sent{0}, delivered{0}, received{0}, lost{0}, hook_dropped{0}, no_listener{0},
        queue_full{0}, oversize{0}, duplicated{0}, reordered{0};
  };
  AtomicCounters stats_;
};

struct MemBindOptions {
  uint16_t any_port = 0;          // the port Open(0) takes; 0: one free on both families
  bool receive_functions = true;  // false: Open hands out none, for a device with no receive workers
  // Sockets per family sharing the port, each with a receive function ("v4", "v4-1", ...): the
  // network hands each sender (address and port) to one of them, as a kernel sharing a port does.
  int sockets_per_family = 1;
};

// One bind on a MemNetwork with an IPv4 and an IPv6 address (either may be left invalid: that
// family then does not open). Receive functions are named "v4" and "v6". Every Open, SetMark and
// Close call is recorded, and each can be made to fail.
//
// A bind made without a network stands alone, at 198.18.0.1 / 2001:db8::1 and on port 51820 when
// any port will do: it opens and closes as any bind, its receive functions return only scripted
// errors and, once closed, the closed error, and Send keeps the datagram (Sent()) instead of
// sending it, open or not, so that a device's sends can be read without bringing it up.
class MemBind : public conn::Bind {
 public:
  MemBind(std::shared_ptr<MemNetwork> net, base::Addr v4, base::Addr v6, MemBindOptions opts = {});
  explicit MemBind(MemBindOptions opts = {.any_port = 51820});
  ~MemBind() override;

  int BatchSize() override;
  // Idempotent. When it returns, every receive function of this bind, blocked or later called,
  // returns an error unwrapping to conn::ErrNetClosed(); queued datagrams are discarded. Returns
  // the error set with SetCloseError, closing all the same.
  base::Error Close() override;
  // Port 0 takes the options' any_port, or picks one free on both families. conn::ErrBindAlreadyOpen()
  // when open (nothing changes); the error set with SetOpenError, or a port taken on our address,
  // leaves the bind closed.
  conn::OpenResult Open(uint16_t port) override;
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view text) override;
  // Sends from our address of the destination's family. Errors: closed (unwraps to
  // conn::ErrNetClosed()), the family not open, an endpoint of another type, SetSendError (the only
  // one for a bind standing alone).
  base::Error Send(std::span<const std::span<const uint8_t>> buffers, const conn::Endpoint& ep) override;
  // Recorded, then the error set with SetMarkError returned.
  base::Error SetMark(uint32_t mark) override;
  // While halted (calls nest) Send returns the closed error at once, and a Send held by
  // BlockSends returns it too.
  void HaltSends() override;
  void ResumeSends() override;

  // --- test side ---
  // Each error is sticky until cleared with an empty one.
  void SetOpenError(base::Error err) { Store(open_err_, std::move(err)); }
  void SetSendError(base::Error err) { Store(send_err_, std::move(err)); }
  void SetMarkError(base::Error err) { Store(mark_err_, std::move(err)); }
  void SetCloseError(base::Error err) { Store(close_err_, std::move(err)); }
  // The "v4" receive function returns these, in order, before it receives anything (also after Close).
  void ScriptReceiveErrors(std::vector<base::Error> errors);
  void SetBatchSize(int n);
  // While set, Send waits before sending anything, as a send waiting for a slot of a full ring
  // that never frees does, until it is cleared, the sends are halted or the bind closes.
  void BlockSends(bool block);
  int BlockedSends() const { return Locked(blocked_); }  // Sends waiting there now
  int Halts() const { return Locked(halts_total_); }      // HaltSends calls
  // Sends that returned the closed error because sends were halted.
  int HaltedSends() const { return Locked(halted_sends_); }
  bool IsOpen() const;
  uint16_t Port() const { return Locked(port_); }  // 0 when closed
  uint32_t Mark() const;  // the last one set, 0 before any
  const base::Addr& Addr4() const { return v4_; }
  const base::Addr& Addr6() const { return v6_; }
  // Where peers reach this bind: "198.18.0.1:port", "[2001:db8::1]:port" (needs an open bind).
  base::AddrPort Local4() const;
  base::AddrPort Local6() const;
  int OpenCount() const { return Locked(open_count_); }  // successful opens
  // The port asked for by every Open call, failed ones too.
  std::vector<uint16_t> Opens() const { return Locked(opens_); }
  std::vector<uint32_t> Marks() const { return Locked(marks_); }  // every SetMark call, failed ones too
  int Closes() const { return Locked(closes_); }  // every Close call, also on a closed bind
  int ReceiveCalls() const;  // calls of the "v4" receive functions
  // Datagrams each socket of the open bind has handed to its receive function, IPv4 ones first.
  std::vector<uint64_t> ReceivedPerSocket() const;
  // What a bind standing alone was given to send (on a network: nothing; see MemNetwork::StartCapture).
  std::vector<Datagram> Sent() const { return Locked(sent_); }

 private:
  struct ReceiveScript;
  template <class T>
  T Locked(const T& field) const {
    std::lock_guard lk(mu_);
    return field;
  }
  void Store(base::Error& field, base::Error err) {
    std::lock_guard lk(mu_);
    field = std::move(err);
  }

  const std::shared_ptr<MemNetwork> net_;
  const base::Addr v4_, v6_;
  const MemBindOptions opts_;
  const bool alone_;
  const std::shared_ptr<ReceiveScript> script_;
  mutable std::mutex mu_;
  std::shared_ptr<MemNetwork::Socket> sock4_, sock6_;
  std::vector<std::shared_ptr<MemNetwork::Socket>> all_;  // every socket of the open bind
  uint16_t port_ = 0;
  int batch_ = 1;
  base::Error open_err_, send_err_, mark_err_, close_err_;
  int open_count_ = 0;
  int closes_ = 0;
  std::condition_variable send_cv_;
  bool block_sends_ = false;
  int blocked_ = 0;
  int halts_ = 0;
  int halts_total_ = 0;
  int halted_sends_ = 0;
  std::vector<uint16_t> opens_;
  std::vector<uint32_t> marks_;
  std::vector<Datagram> sent_;
};

// Two binds on one network: a at 198.18.0.1 / 2001:db8::1, b at 198.18.0.2 / 2001:db8::2.
struct BindPair {
  explicit BindPair(MemNetwork::Options opts = {});
  std::shared_ptr<MemNetwork> net;
  std::shared_ptr<MemBind> a;
  std::shared_ptr<MemBind> b;
};

// Makes the n-th bind address of each family: 198.18.0.n and 2001:db8::n (n in 1..254).
base::Addr TestAddr4(int n);
base::Addr TestAddr6(int n);

// A Bind / TUN device that forwards to a shared one, for owners that insist on a unique_ptr
// while the test keeps its own handle.
std::unique_ptr<conn::Bind> Share(std::shared_ptr<conn::Bind> bind);

}  // namespace fakes

/*
 * Moves datagrams between binds inside one process. MemBind::Send stamps a source address,
 * MemNetwork::Send runs the hook and the impairments, and the result is queued in the Socket
 * registered for the destination, where a receive function picks it up. The sender's own thread
 * does all this, so a datagram that is not dropped, held back or paused is queued by the time Send
 * returns. The network refers to sockets weakly, while binds and their receive functions own them.
 * Open takes the network's lock inside the bind's, so network code must not call into a bind while
 * holding its own.
 */
#include "mem_bind.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/readyset.h"
#include "base/syserror.h"

namespace fakes {

std::vector<uint8_t> MemEndpoint::DstToBytes() const {
  auto b = dst_.addr().Bytes();
  std::vector<uint8_t> out(b.begin(), b.end());
  out.push_back(static_cast<uint8_t>(dst_.port()));
  out.push_back(static_cast<uint8_t>(dst_.port() >> 8));
  return out;
}

// The cast keeps the low eight bits, so 257 would give the same address as 1.
base::Addr TestAddr4(int n) { return base::Addr::V4({198, 18, 0, static_cast<uint8_t>(n)}); }

base::Addr TestAddr6(int n) {
  std::array<uint8_t, 16> b{0x20, 0x01, 0x0d, 0xb8};
  b[15] = static_cast<uint8_t>(n);
  return base::Addr::V6(b);
}

// One bound address and port: a queue of datagrams for the receive function.
class MemNetwork::Socket {
 public:
  Socket(std::shared_ptr<MemNetwork> net, base::Addr addr) : net_(std::move(net)), addr_(std::move(addr)) {}

  base::AddrPort Local() const { return base::AddrPort(addr_, port_); }
  const base::Addr& Addr() const { return addr_; }
  void SetPort(uint16_t p) { port_ = p; }

  // Counts the outcome in the network's counters.
  void Push(Datagram&& d, size_t limit) { PushAll(std::span(&d, 1), limit); }
  // Queues the whole span under one lock, so a receiver sees the batch at once. The newest
  // datagrams are the ones dropped: with a limit of 2 and one already queued, a batch of three
  // delivers one and counts two as queue_full.
  void PushAll(std::span<Datagram> ds, size_t limit) {
    std::lock_guard lk(mu_);
    for (Datagram& d : ds) {
      // A sender looks the socket up before it gets here, so the socket can close in between; the
      // datagram then counts as if nobody had listened.
      if (closed_) {
        ++net_->stats_.no_listener;
      } else if (queue_.size() >= limit) {
        ++net_->stats_.queue_full;
      } else {
        queue_.push_back(std::move(d));
        ++net_->stats_.delivered;
        // Set while mu_ is held, so that it cannot fall between a receiver's check for an empty
        // queue and its Clear, which would leave a queued datagram behind an unready handle.
        ready_.Set();
      }
    }
    cv_.notify_one();
  }

  // With `wait` false, returns 0 at once when nothing is queued.
  base::Result<int64_t> Receive(std::span<const std::span<uint8_t>> packets, std::span<int64_t> sizes,
                                std::span<conn::EndpointPtr> eps, bool wait = true) {
    // Longer `sizes` and `eps` are accepted; the length of `packets` alone decides how many slots
    // can be filled.
    if (packets.empty() || sizes.size() < packets.size() || eps.size() < packets.size()) {
      return {0, base::Error::New("membind: receive needs equal, non-empty lists")};
    }
    // Read once per call, so a receive already blocked here keeps the old setting when SetOptions
    // changes it.
    const bool hideRest = net_->hide_rest_.load();
    std::unique_lock lk(mu_);
    // Goes round again when everything queued was oversize: a waiting call then blocks anew
    // instead of returning 0 with no error, and a non-waiting one returns 0.
    for (;;) {
      // On a closed socket a non-waiting call skips this return; the wait below is satisfied at
      // once and the closed error follows.
      if (!wait && !closed_ && queue_.empty()) return {0, {}};
      cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return {0, base::Errorf("read udp %s: %w", Local(), conn::ErrNetClosed())};
      size_t n = 0;
      while (n < packets.size() && !queue_.empty()) {
        Datagram d = std::move(queue_.front());
        queue_.pop_front();
        // A datagram that does not fit is dropped whole, never handed over cut short.
        if (d.data.size() > packets[n].size()) {
          // `n` does not advance, so the next datagram takes this slot: with 100-byte buffers and
          // queued sizes 40, 200 and 60, the call returns 2 with sizes 40 and 60.
          ++net_->stats_.oversize;
          continue;
        }
        // An empty vector may have a null data(), which memcpy must not be given even for zero
        // bytes.
        if (!d.data.empty()) std::memcpy(packets[n].data(), d.data.data(), d.data.size());
        sizes[n] = static_cast<int64_t>(d.data.size());
        eps[n] = std::make_shared<MemEndpoint>(std::move(d.src));
        ++n;
        received.fetch_add(1, std::memory_order_relaxed);
      }
      // Normally the handle stays ready until the queue is empty. With hideRest, five datagrams
      // read into four slots leave it unready with one still queued, until the next push sets it.
      if (queue_.empty() || (hideRest && n == packets.size())) ready_.Clear();
      if (n > 0) {
        net_->stats_.received += n;
        return {static_cast<int64_t>(n), {}};
      }
    }
  }

  // Readable while a datagram is queued.
  intptr_t ReadyHandle() const { return ready_.Handle(); }

  // The sockets sharing this one's port, set before it listens; each sender goes to one of them
  // (or this one) by its address and port.
  std::vector<std::shared_ptr<Socket>> shares;
  std::atomic<uint64_t> received{0};

  // Leaves the handle unready, so someone polling it learns of the close only from the next
  // receive call. Blocked receivers are all woken, since each has to return the error.
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    queue_.clear();
    ready_.Clear();
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  // A strong reference, so a receive function that outlives its bind can still update the
  // counters; the network's weak map entries keep this from becoming a cycle.
  const std::shared_ptr<MemNetwork> net_;
  const base::Addr addr_;
  uint16_t port_ = 0;  // set before the socket is shared
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Datagram> queue_;
  base::ReadyEvent ready_;  // under mu_
  bool closed_ = false;
};

MemNetwork::MemNetwork(Options opts) : opts_(opts), rng_(opts.seed), hide_rest_(opts.full_receive_hides_rest) {}

// Uses `new` because make_shared cannot reach the private constructor.
std::shared_ptr<MemNetwork> MemNetwork::Create(Options opts) {
  return std::shared_ptr<MemNetwork>(new MemNetwork(opts));
}

// The seed in `opts` has no effect here, as only the constructor seeds rng_. A datagram already
// held back stays held until a later one or Flush releases it.
void MemNetwork::SetOptions(const Options& opts) {
  std::lock_guard lk(mu_);
  opts_ = opts;
  hide_rest_.store(opts.full_receive_hides_rest);
}

// Replaces the pointer, not the function behind it: a Send that has already copied the old hook
// may still run it after this returns, so whatever that hook refers to must live that long.
void MemNetwork::SetHook(Hook hook) {
  std::lock_guard lk(hook_mu_);
  hook_ = hook ? std::make_shared<Hook>(std::move(hook)) : nullptr;
}

void MemNetwork::StartCapture() {
  std::lock_guard lk(mu_);
  capturing_ = true;
}

std::vector<Datagram> MemNetwork::Captured() const {
  std::lock_guard lk(mu_);
  return captured_;
}

// Each counter is read separately, so the figures need not add up while other threads are sending.
MemNetwork::Counters MemNetwork::Stats() const {
  Counters c;
  c.sent = stats_.sent;
  c.delivered = stats_.delivered;
  c.received = stats_.received;
  c.lost = stats_.lost;
  c.hook_dropped = stats_.hook_dropped;
  c.no_listener = stats_.no_listener;
  c.queue_full = stats_.queue_full;
  c.oversize = stats_.oversize;
  c.duplicated = stats_.duplicated;
  c.reordered = stats_.reordered;
  return c;
}

// Claims the port on all the given addresses or on none. The check and the registration share one
// lock, so two binds cannot be given the same port. An entry whose socket is gone counts as free.
MemNetwork::PortResult MemNetwork::Listen(const std::vector<std::shared_ptr<Socket>>& sockets, uint16_t port) {
  std::lock_guard lk(mu_);
  auto freeOn = [&](uint16_t p) {
    for (const auto& s : sockets) {
      auto it = sockets_.find({s->Addr(), p});
      if (it != sockets_.end() && !it->second.expired()) return false;
    }
    return true;
  };
  if (port == 0) {
    // The candidates run from 20000 to 65535 and wrap, 45536 ports in all, so 65536 tries reach
    // each one. The search resumes after the last port tried, so a port just closed is not handed
    // out again at once.
    for (int tries = 0; tries < 65536 && !port; ++tries) {
      uint16_t p = next_port_;
      next_port_ = next_port_ == 65535 ? 20000 : static_cast<uint16_t>(next_port_ + 1);
      if (p != 0 && freeOn(p)) port = p;
    }
    if (!port) return {0, base::Error::New("listen udp: no free port")};
  } else if (!freeOn(port)) {
    return {0, base::NewSysError(base::Sprintf("listen udp :%d: bind: address already in use", port),
                                 base::SysCondition::kAddrInUse)};
  }
  for (const auto& s : sockets) {
    // Set before the socket enters the map, because Local() reads the port without a lock once
    // senders can find the socket.
    s->SetPort(port);
    sockets_[{s->Addr(), port}] = s;
  }
  return {port, {}};
}

void MemNetwork::Unlisten(const std::vector<std::shared_ptr<Socket>>& sockets) {
  std::lock_guard lk(mu_);
  for (const auto& s : sockets) {
    auto it = sockets_.find({s->Addr(), s->Local().port()});
    // Erases the entry only while it still names this socket, leaving alone one that another bind
    // registered under the same key.
    if (it != sockets_.end() && it->second.lock() == s) sockets_.erase(it);
  }
}

std::shared_ptr<MemNetwork::Socket> MemNetwork::Lookup(const base::AddrPort& dst) {
  base::Addr a = dst.addr().Unmap().WithZone("");
  auto it = sockets_.find({a, dst.port()});
  return it == sockets_.end() ? nullptr : it->second.lock();
}

std::shared_ptr<MemNetwork::Socket> MemNetwork::LookupFor(const Datagram& d) {
  std::shared_ptr<Socket> s = Lookup(d.dst);
  if (!s || s->shares.empty()) return s;
  // Hashing the source keeps one sender on one socket, and so its datagrams in order. With two
  // shares the result is 0, 1 or 2: the lead socket, shares[0] or shares[1].
  const size_t at = std::hash<std::string>{}(d.src.String()) % (s->shares.size() + 1);
  return at == 0 ? s : s->shares[at - 1];
}

void MemNetwork::Inject(Datagram d) { Send(std::move(d)); }

void MemNetwork::Send(Datagram d) {
  ++stats_.sent;
  std::shared_ptr<Hook> hook;
  {
    std::lock_guard lk(hook_mu_);
    // Copied so that the hook runs with no lock held; it may then call SetHook itself without
    // deadlocking.
    hook = hook_;
  }
  if (hook && (*hook)(d) == Verdict::kDrop) {
    ++stats_.hook_dropped;
    return;
  }
  std::vector<Datagram> out;
  {
    std::lock_guard lk(mu_);
    // Recorded before the rolls decide, so a lost datagram is captured too and a duplicated one
    // appears once.
    if (capturing_) captured_.push_back(d);
    std::uniform_real_distribution<double> roll(0.0, 1.0);
    // Every roll is taken each time so that a seed gives the same fate to the same datagram.
    const bool lose = roll(rng_) < opts_.loss;
    const bool dup = roll(rng_) < opts_.duplicate;
    const bool hold = roll(rng_) < opts_.reorder;
    if (lose) {
      ++stats_.lost;
    } else {
      // A datagram both duplicated and held goes out once now and once later.
      if (dup) {
        ++stats_.duplicated;
        out.push_back(d);
      }
      // One datagram at most is held. If A is held and B follows, B goes out and then A, even when
      // B rolled a hold as well; a lost B leaves A waiting.
      if (hold && !held_) {
        ++stats_.reordered;
        held_ = std::move(d);
      } else {
        out.push_back(std::move(d));
        if (held_) {
          out.push_back(std::move(*held_));
          held_.reset();
        }
      }
    }
    // Checked under the same lock as the rolls, so paused_ keeps the order in which datagrams
    // passed the impairments.
    if (pausing_) {
      for (auto& x : out) paused_.push_back(std::move(x));
      return;
    }
  }
  for (auto& x : out) Deliver(std::move(x));
}

void MemNetwork::PauseDelivery() {
  std::lock_guard lk(mu_);
  pausing_ = true;
}

size_t MemNetwork::Paused() const {
  std::lock_guard lk(mu_);
  return paused_.size();
}

// Destinations are looked up now, not when the datagrams were sent, so those for a bind closed
// meanwhile count as no_listener. Pausing ends before the sockets are filled: a datagram sent by
// another thread during this call can get ahead of the paused ones.
void MemNetwork::ResumeDelivery() {
  std::vector<std::pair<std::shared_ptr<Socket>, std::vector<Datagram>>> shares;
  size_t limit;
  {
    std::lock_guard lk(mu_);
    pausing_ = false;
    limit = opts_.socket_queue;
    for (Datagram& d : paused_) {
      std::shared_ptr<Socket> s = LookupFor(d);
      if (!s) {
        ++stats_.no_listener;
        continue;
      }
      auto it = std::find_if(shares.begin(), shares.end(), [&](const auto& sh) { return sh.first == s; });
      if (it == shares.end()) it = shares.insert(shares.end(), {s, {}});
      it->second.push_back(std::move(d));
    }
    paused_.clear();
  }
  for (auto& [s, ds] : shares) s->PushAll(ds, limit);
}

// Needed after the last send of a test, since otherwise only a later datagram frees the held one.
// During a pause it joins the end of the paused list instead.
void MemNetwork::Flush() {
  std::optional<Datagram> d;
  {
    std::lock_guard lk(mu_);
    d.swap(held_);
    if (d && pausing_) {
      paused_.push_back(std::move(*d));
      return;
    }
  }
  if (d) Deliver(std::move(*d));
}

// Call without mu_, which it takes for the lookup only; the socket's own lock is then taken with
// the network's already released.
void MemNetwork::Deliver(Datagram d) {
  std::shared_ptr<Socket> s;
  size_t limit;
  {
    std::lock_guard lk(mu_);
    s = LookupFor(d);
    limit = opts_.socket_queue;
  }
  if (!s) {
    ++stats_.no_listener;
    return;
  }
  s->Push(std::move(d), limit);
}

// Shared between the bind and its receive functions, so it outlives either. Errors not yet
// returned survive Close and are given out after the next Open.
struct MemBind::ReceiveScript {
  std::atomic<int> calls{0};
  std::atomic<bool> pending{false};  // spares receivers the lock when nothing is scripted
  std::mutex mu;
  std::deque<base::Error> errors;

  base::Error Next() {
    if (!pending.load(std::memory_order_acquire)) return {};
    std::lock_guard lk(mu);
    // `pending` was read without the lock, so another receiver may have taken the last error
    // since.
    if (errors.empty()) return {};
    base::Error e = std::move(errors.front());
    errors.pop_front();
    pending.store(!errors.empty(), std::memory_order_release);
    return e;
  }
};

// An address of the wrong family is replaced by an invalid one, and Open then skips that family.
MemBind::MemBind(std::shared_ptr<MemNetwork> net, base::Addr v4, base::Addr v6, MemBindOptions opts)
    : net_(std::move(net)),
      v4_(v4.Is4() ? std::move(v4) : base::Addr()),
      v6_(v6.Is6() ? std::move(v6) : base::Addr()),
      opts_(opts),
      alone_(false),
      script_(std::make_shared<ReceiveScript>()) {}

// Its own network, with nobody else on it, gives it ports and receive functions that block until Close.
MemBind::MemBind(MemBindOptions opts)
    : net_(MemNetwork::Create()),
      v4_(TestAddr4(1)),
      v6_(TestAddr6(1)),
      opts_(opts),
      alone_(true),
      script_(std::make_shared<ReceiveScript>()) {}

MemBind::~MemBind() { Close(); }

int MemBind::BatchSize() {
  std::lock_guard lk(mu_);
  return batch_;
}

// Takes the sockets out under mu_ and closes them after releasing it, so a second call finds none
// and only counts. all_ is kept, which leaves ReceivedPerSocket readable after the close.
base::Error MemBind::Close() {
  std::vector<std::shared_ptr<MemNetwork::Socket>> socks;
  base::Error err;
  {
    std::lock_guard lk(mu_);
    // Raised before the notify, because a blocked Send recognises a close by this count having
    // changed.
    ++closes_;
    send_cv_.notify_all();
    err = close_err_;
    if (sock4_) socks.push_back(std::exchange(sock4_, nullptr));
    if (sock6_) socks.push_back(std::exchange(sock6_, nullptr));
    port_ = 0;
  }
  if (!socks.empty()) {
    net_->Unlisten(socks);
    for (auto& s : socks) {
      for (auto& share : s->shares) share->Close();
      s->Close();
    }
  }
  return err;
}

// Holds mu_ throughout and assigns the bind's sockets and port only at the end, so each early
// return leaves it as it was, apart from the recorded port.
conn::OpenResult MemBind::Open(uint16_t port) {
  conn::OpenResult r;
  std::lock_guard lk(mu_);
  opens_.push_back(port);
  if (sock4_ || sock6_) {
    r.err = conn::ErrBindAlreadyOpen();
    return r;
  }
  if (open_err_) {
    r.err = open_err_;
    return r;
  }
  std::vector<std::shared_ptr<MemNetwork::Socket>> socks;
  std::shared_ptr<MemNetwork::Socket> s4, s6;
  if (v4_.IsValid()) socks.push_back(s4 = std::make_shared<MemNetwork::Socket>(net_, v4_));
  if (v6_.IsValid()) socks.push_back(s6 = std::make_shared<MemNetwork::Socket>(net_, v6_));
  if (socks.empty()) {
    r.err = base::Error::New("membind: no address to bind");
    return r;
  }
  auto [p, err] = net_->Listen(socks, port ? port : opts_.any_port);
  if (err) {
    r.err = err;
    return r;
  }
  const int per = std::max(opts_.sockets_per_family, 1);
  for (const auto& lead : socks) {
    for (int i = 1; i < per; ++i) {
      auto more = std::make_shared<MemNetwork::Socket>(net_, lead->Addr());
      // The extra sockets are not registered with the network, which reaches them through the
      // lead's `shares`; they need the port only to report their own address.
      more->SetPort(p);
      lead->shares.push_back(std::move(more));
    }
  }
  all_.clear();
  // Without receive functions the sockets still listen: datagrams pile up to the queue limit and
  // later ones count as queue_full.
  if (opts_.receive_functions) {
    for (const auto& lead : socks) {
      const bool v4 = lead == s4;
      for (int i = 0; i < per; ++i) {
        std::shared_ptr<MemNetwork::Socket> sock = i == 0 ? lead : lead->shares[static_cast<size_t>(i - 1)];
        all_.push_back(sock);
        // The "v4" receive function takes the scripted errors first.
        const bool scripted = v4 && i == 0;
        // Captures the socket and the script, not the bind, so the function may still be called
        // after the bind is destroyed.
        auto receive = [sock, scripted, script = script_](std::span<const std::span<uint8_t>> packets,
                                                          std::span<int64_t> sizes, std::span<conn::EndpointPtr> eps,
                                                          bool wait) -> base::Result<int64_t> {
          if (scripted) {
            script->calls.fetch_add(1, std::memory_order_relaxed);
            // Returned before the socket is touched, so queued datagrams stay for the next call.
            if (base::Error e = script->Next()) return {0, e};
          }
          return sock->Receive(packets, sizes, eps, wait);
        };
        std::string name = v4 ? "v4" : "v6";
        if (i > 0) name += "-" + std::to_string(i);
        r.fns.push_back(conn::ReceiveFunc{
            [receive](std::span<const std::span<uint8_t>> packets, std::span<int64_t> sizes,
                      std::span<conn::EndpointPtr> eps) { return receive(packets, sizes, eps, true); },
            name,
            [receive](std::span<const std::span<uint8_t>> packets, std::span<int64_t> sizes,
                      std::span<conn::EndpointPtr> eps) { return receive(packets, sizes, eps, false); },
            sock->ReadyHandle()});
      }
    }
  }
  sock4_ = s4;
  sock6_ = s6;
  port_ = p;
  r.port = p;
  ++open_count_;
  return r;
}

base::Result<conn::EndpointPtr> MemBind::ParseEndpoint(std::string_view text) {
  auto [ap, err] = base::AddrPort::Parse(text);
  if (err) return {nullptr, err};
  return {std::make_shared<MemEndpoint>(std::move(ap)), {}};
}

// The order of the checks decides which error wins: a halted bind reports the closed error even
// when a send error is set, and a bind standing alone never reaches the check for open sockets.
base::Error MemBind::Send(std::span<const std::span<const uint8_t>> buffers, const conn::Endpoint& ep) {
  base::AddrPort dst;
  if (auto* m = dynamic_cast<const MemEndpoint*>(&ep)) {
    dst = m->AddrPort();
  } else {
    auto [ap, err] = base::AddrPort::Parse(ep.DstToString());
    if (err) return base::Errorf("membind: endpoint %s: %w", ep.DstToString(), err);
    dst = std::move(ap);
  }
  std::shared_ptr<MemNetwork::Socket> sock;
  {
    std::unique_lock lk(mu_);
    if (block_sends_ && halts_ == 0) {
      // Comparing counts catches a close even if the bind was reopened before this thread woke,
      // and works for a bind that was never open.
      const int closes = closes_;
      ++blocked_;
      send_cv_.wait(lk, [&] { return !block_sends_ || halts_ > 0 || closes_ != closes; });
      --blocked_;
      // A close wins over a halt that came during the same wait, and such a send is not added to
      // halted_sends_.
      if (closes_ != closes) return base::Errorf("write udp: %w", conn::ErrNetClosed());
    }
    if (halts_ > 0) {
      ++halted_sends_;
      return base::Errorf("write udp: %w", conn::ErrNetClosed());
    }
    if (send_err_) return send_err_;
    if (alone_) {
      // While the bind is closed port_ is 0, so the recorded source has port 0.
      const base::AddrPort src(dst.addr().Unmap().Is4() ? v4_ : v6_, port_);
      for (const auto& b : buffers) sent_.push_back(Datagram{src, dst, {b.begin(), b.end()}});
      return {};
    }
    if (!sock4_ && !sock6_) return base::Errorf("write udp: %w", conn::ErrNetClosed());
    sock = dst.addr().Unmap().Is4() ? sock4_ : sock6_;
  }
  if (!sock) return base::Errorf("write udp %s: address family not supported by protocol", dst);
  for (const auto& b : buffers) {
    // Checked for each buffer: a close part way stops the rest, but the buffers before it have
    // been sent. mu_ is free here, so a network hook may call this bind.
    if (sock->Closed()) return base::Errorf("write udp %s: %w", sock->Local(), conn::ErrNetClosed());
    net_->Send(Datagram{sock->Local(), dst, {b.begin(), b.end()}});
  }
  return {};
}

void MemBind::HaltSends() {
  std::lock_guard lk(mu_);
  ++halts_;
  ++halts_total_;
  send_cv_.notify_all();
}

// Pairs with one HaltSends; after two halts, sends stay halted until the second resume. Nothing is
// notified, as no thread waits for the count to fall.
void MemBind::ResumeSends() {
  std::lock_guard lk(mu_);
  --halts_;
}

void MemBind::BlockSends(bool block) {
  std::lock_guard lk(mu_);
  block_sends_ = block;
  send_cv_.notify_all();
}

base::Error MemBind::SetMark(uint32_t mark) {
  std::lock_guard lk(mu_);
  marks_.push_back(mark);
  return mark_err_;
}

// Adds to errors still queued. It neither wakes a receive already blocked nor makes the ready
// handle ready, so the errors show on the next call.
void MemBind::ScriptReceiveErrors(std::vector<base::Error> errors) {
  std::lock_guard lk(script_->mu);
  for (auto& e : errors) script_->errors.push_back(std::move(e));
  script_->pending.store(!script_->errors.empty(), std::memory_order_release);
}

void MemBind::SetBatchSize(int n) {
  std::lock_guard lk(mu_);
  batch_ = n < 1 ? 1 : n;
}

bool MemBind::IsOpen() const {
  std::lock_guard lk(mu_);
  return sock4_ || sock6_;
}

uint32_t MemBind::Mark() const {
  std::lock_guard lk(mu_);
  return marks_.empty() ? 0 : marks_.back();
}

base::AddrPort MemBind::Local4() const { return base::AddrPort(v4_, Port()); }
base::AddrPort MemBind::Local6() const { return base::AddrPort(v6_, Port()); }

int MemBind::ReceiveCalls() const { return script_->calls.load(); }

// With two sockets per family the order is v4, v4-1, v6, v6-1. The list is empty if the bind was
// opened without receive functions.
std::vector<uint64_t> MemBind::ReceivedPerSocket() const {
  std::lock_guard lk(mu_);
  std::vector<uint64_t> out;
  for (const auto& s : all_) out.push_back(s->received.load());
  return out;
}

// `net` is declared before `a` and `b`, so it is already built when they are given it.
BindPair::BindPair(MemNetwork::Options opts)
    : net(MemNetwork::Create(opts)),
      a(std::make_shared<MemBind>(net, TestAddr4(1), TestAddr6(1))),
      b(std::make_shared<MemBind>(net, TestAddr4(2), TestAddr6(2))) {}

namespace {

// Destroying this wrapper only drops its reference; the shared bind stays open while the test
// holds it, unless Close was called. The pointer must not be null, since each call goes straight
// through it.
class SharedBind final : public conn::Bind {
 public:
  explicit SharedBind(std::shared_ptr<conn::Bind> b) : b_(std::move(b)) {}
  int BatchSize() override { return b_->BatchSize(); }
  base::Error Close() override { return b_->Close(); }
  conn::OpenResult Open(uint16_t port) override { return b_->Open(port); }
  base::Result<conn::EndpointPtr> ParseEndpoint(std::string_view text) override { return b_->ParseEndpoint(text); }
  base::Error Send(std::span<const std::span<const uint8_t>> buffers, const conn::Endpoint& ep) override {
    return b_->Send(buffers, ep);
  }
  base::Error SetMark(uint32_t mark) override { return b_->SetMark(mark); }
  void HaltSends() override { b_->HaltSends(); }
  void ResumeSends() override { b_->ResumeSends(); }

 private:
  std::shared_ptr<conn::Bind> b_;
};

}  // namespace

std::unique_ptr<conn::Bind> Share(std::shared_ptr<conn::Bind> bind) {
  return std::make_unique<SharedBind>(std::move(bind));
}

}  // namespace fakes

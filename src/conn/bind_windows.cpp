#if defined(_WIN32)
#include "conn/bind_windows.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "base/fatal.h"
#include "base/format.h"
#include "base/syserror.h"
#include "base/wire.h"
#include "conn/bind_std.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace conn {

namespace {

constexpr size_t kRingBytes = size_t{kRingSlots} * kRingSlotSize;
constexpr int kErrorInvalidAddress = 487;  // ERROR_INVALID_ADDRESS

// Must run straight after the failing call, since a later system call can replace the thread's
// error code.
base::Error lastError() { return base::SysErr("", base::LastSysCode()); }
base::Error lastSocketError() { return base::SysErr("", WSAGetLastError()); }

}  // namespace

const base::Error& ErrShortBuffer() {
  static const base::Error e = base::Error::New("short buffer");
  return e;
}

// Returned when the completion port woke a waiter but the completion queue then held nothing.
const base::Error& ErrNoProgress() {
  static const base::Error e = base::Error::New("multiple Read calls return no data or error");
  return e;
}

// The choice also fixes the endpoint type: WinRingBind::Send refuses an endpoint that is not a
// WinRingEndpoint.
std::shared_ptr<Bind> NewWinRingBind() {
  if (winrio::Initialize()) return std::make_shared<WinRingBind>(winrio::System());
  return std::make_shared<StdNetBind>();
}

// WinRingEndpoint: IPv4 data is port (network order), address; IPv6 data is port, flow
// information, address, scope (host order).

uint16_t WinRingEndpoint::Port() const { return base::LoadBE16(std::span<const uint8_t>(raw_.data).first<2>()); }

// The offsets count from after the family field: 2 skips the port, 6 skips port and flow
// information. An IPv6 scope is not carried into the address; only DstToString shows it.
base::Addr WinRingEndpoint::DstIP() const {
  if (raw_.family == AF_INET) {
    std::array<uint8_t, 4> a;
    std::memcpy(a.data(), raw_.data + 2, 4);
    return base::Addr::V4(a);
  }
  if (raw_.family == AF_INET6) {
    std::array<uint8_t, 16> a;
    std::memcpy(a.data(), raw_.data + 6, 16);
    return base::Addr::V6(a);
  }
  return {};
}

// The port is appended low byte first, unlike the network order in raw_: port 51820 (0xCA6C) ends
// the result with 6C CA.
std::vector<uint8_t> WinRingEndpoint::DstToBytes() const {
  base::Addr a = DstIP();
  if (!a.IsValid()) return {};
  std::vector<uint8_t> out(a.Bytes().begin(), a.Bytes().end());
  out.push_back(static_cast<uint8_t>(Port() & 0xff));
  out.push_back(static_cast<uint8_t>(Port() >> 8));
  return out;
}

std::string WinRingEndpoint::DstToString() const {
  if (raw_.family == AF_INET) return base::Sprintf("%s:%d", DstIP().String(), Port());
  if (raw_.family == AF_INET6) {
    // The scope follows the 16 address bytes that start at 6, hence 22. A scope of 7 prints as
    // [fe80::1%7]:51820, and zero is left out.
    uint32_t scope;
    std::memcpy(&scope, raw_.data + 22, 4);
    if (scope != 0) return base::Sprintf("[%s%%%d]:%d", DstIP().String(), scope, Port());
    return base::Sprintf("[%s]:%d", DstIP().String(), Port());
  }
  return {};
}

bool WinRingEndpoint::DstEquals(const Endpoint& other) const {
  const auto* o = dynamic_cast<const WinRingEndpoint*>(&other);
  if (!o) return Endpoint::DstEquals(other);
  const Raw& a = raw_;
  const Raw& b = o->raw_;
  if (a.family != b.family) return false;
  if (a.family == AF_INET) return std::memcmp(a.data, b.data, 6) == 0;
  if (a.family == AF_INET6) {
    return std::memcmp(a.data, b.data, 2) == 0 && std::memcmp(a.data + 6, b.data + 6, 20) == 0;
  }
  return std::memcmp(&a, &b, sizeof a) == 0;
}

WinRingEndpoint::Raw WinRingEndpoint::FromArea(const uint8_t* area) {
  Raw raw{};
  std::memcpy(&raw.family, area, sizeof raw.family);
  // sockaddr_in: port and address (its zero padding is not the sender's); sockaddr_in6: port,
  // flow information, address and scope.
  const size_t defined = raw.family == AF_INET ? 6 : raw.family == AF_INET6 ? 26 : sizeof raw.data;
  std::memcpy(raw.data, area + sizeof raw.family, defined);
  return raw;
}

// ringBuffer

base::Error ringBuffer::open(const winrio::Table& rio) {
  // Each resource is stored in its member as soon as it exists, so after an early return close can
  // release exactly what was made. The memory must be registered before requests may name it by
  // id.
  void* mem = VirtualAlloc(nullptr, kRingBytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (!mem) return lastError();
  packets = reinterpret_cast<uintptr_t>(mem);
  auto reg = rio.RegisterPointer(mem, static_cast<uint32_t>(kRingBytes));
  if (reg.err) return reg.err;
  id = reg.value;
  iocp = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  if (!iocp) return lastError();
  // Sized for one completion per slot, so a full ring cannot overrun the queue. The queue signals
  // through iocp, on which receive and send sleep.
  auto made = rio.CreateIOCPCompletionQueue(kRingSlots, iocp, 0, &overlapped);
  if (made.err) return made.err;
  cq = made.value;
  return {};
}

// Copes with a ring whose open stopped halfway: each member is compared with its unset value and
// put back to it, so a second close does nothing. The queue goes before the port it signals, and
// the registration before the memory it covers.
void ringBuffer::close(const winrio::Table& rio) {
  if (cq != winrio::kInvalidCq) rio.CloseCompletionQueue(cq);
  cq = winrio::kInvalidCq;
  if (iocp) CloseHandle(iocp);
  iocp = nullptr;
  if (id != winrio::kInvalidBufferId) rio.DeregisterBuffer(id);
  id = winrio::kInvalidBufferId;
  if (packets) VirtualFree(reinterpret_cast<void*>(packets), 0, MEM_RELEASE);
  packets = 0;
  head = tail = 0;
  isFull = false;
}

uint32_t ringBuffer::push() {
  if (isFull) base::Fatal("ring is full");
  const uint32_t offset = (tail % kRingSlots) * kRingSlotSize;
  ++tail;
  if (head % kRingSlots == tail % kRingSlots) isFull = true;
  return offset;
}

void ringBuffer::Return(uint32_t n) {
  if (n == 0 || isEmpty()) return;  // nothing returned leaves a full ring full
  head += n;
  isFull = false;
}

void ringBuffer::unpush(uint32_t n) {
  tail -= n;
  if (n > 0) isFull = false;
}

// afWinRingBind

base::Result<uint16_t> afWinRingBind::open(const winrio::Table& rio, int family, const sockaddr* addr, int addrLen) {
  auto [s, err] = rio.Socket(family, SOCK_DGRAM, IPPROTO_UDP);
  if (err) return {0, err};
  sock = s;
  // Otherwise an ICMP port-unreachable for an earlier send completes a posted receive with an
  // error, and a run of them (a junk train to a vanished peer) ends the device's receive loop.
  {
    BOOL off = FALSE;
    DWORD ret = 0;
    (void)WSAIoctl(sock, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
  }
  if (base::Error e = rx.open(rio)) return {0, e};
  if (base::Error e = tx.open(rio)) return {0, e};
  auto made = rio.CreateRequestQueue(sock, kRingSlots, 1, kRingSlots, 1, rx.cq, tx.cq, nullptr);
  if (made.err) return {0, made.err};
  rq = made.value;
  if (bind(sock, addr, addrLen) != 0) return {0, lastSocketError()};
  sockaddr_storage bound{};
  int len = sizeof bound;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return {0, lastSocketError()};
  // sin_port and sin6_port sit at the same place.
  uint16_t port = 0;
  if (!base::BE16At(std::span(reinterpret_cast<const uint8_t*>(&bound), static_cast<size_t>(len)), 2, &port)) {
    return {0, base::Errorf("getsockname gave a %d-byte address", len)};
  }
  return {port, {}};
}

base::Error afWinRingBind::postReceives(const winrio::Table& rio) {
  const uint32_t missing = kRingSlots - rx.inFlight();
  if (missing == 0) return {};
  std::lock_guard lk(mu);
  for (uint32_t i = 0; i < missing; ++i) {
    const uint32_t offset = rx.push();
    winrio::RIO_BUF data{rx.id, offset + kRingAddressSize, kRingDataSize};
    winrio::RIO_BUF address{rx.id, offset, kRingAddressSize};
    // The last one, posted without the flag, starts the deferred ones before it.
    const DWORD flags = i + 1 < missing ? winrio::kMsgDefer : 0;
    if (base::Error err = rio.ReceiveEx(rq, &data, 1, nullptr, &address, nullptr, nullptr, flags, rx.slot(offset))) {
      rx.unpush(missing - i);
      if (i > 0) (void)rio.CommitReceives(rq);
      return err;
    }
  }
  return {};
}

base::Result<size_t> afWinRingBind::receive(const winrio::Table& rio, std::span<const std::span<uint8_t>> packets,
                                            std::span<int64_t> sizes, std::span<EndpointPtr> eps,
                                            const std::atomic<uint32_t>& isOpen) {
  if (isOpen.load() != 1) return {0, ErrNetClosed()};
  std::lock_guard lk(rx.mu);
  if (heldErr) return {0, std::exchange(heldErr, {})};
  const uint32_t want = static_cast<uint32_t>(std::min<size_t>(packets.size(), kRingBatchSize));
  if (want == 0) return {0, {}};
  winrio::RIORESULT* results = rxResults.data();
  for (;;) {
    uint32_t n = 0;
    for (uint32_t attempt = 0; attempt < kRingReceivePolls && n == 0; ++attempt) {
      if (attempt > 0) {
        if (isOpen.load() != 1) return {0, ErrNetClosed()};
        YieldProcessor();
      }
      n = rio.DequeueCompletion(rx.cq, results, want);
    }
    if (n == 0) {
      if (base::Error err = rio.Notify(rx.cq)) return {0, err};
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      if (!GetQueuedCompletionStatus(rx.iocp, &bytes, &key, &ov, INFINITE)) return {0, lastError()};
      if (isOpen.load() != 1) return {0, ErrNetClosed()};
      n = rio.DequeueCompletion(rx.cq, results, want);
      if (n == 0) return {0, ErrNoProgress()};
    }
    // Every datagram leaves its slot before the slots are posted again: a new receive could
    // otherwise be filled (behind the other posted ones) while the bytes are still being read.
    size_t out = 0;
    base::Error failed;
    for (uint32_t i = 0; i < n; ++i) {
      const winrio::RIORESULT& r = results[i];
      if (r.Status != 0) {
        // Too long for a slot: dropped. Another failure waits behind this batch's datagrams.
        if (r.Status != WSAEMSGSIZE && !failed) failed = base::SysErr("", r.Status);
        continue;
      }
      const auto* slot = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r.RequestContext));
      const WinRingEndpoint::Raw from = WinRingEndpoint::FromArea(slot);
      if (!lastFrom || std::memcmp(&lastFrom->raw(), &from, sizeof from) != 0) {
        lastFrom = std::make_shared<WinRingEndpoint>(from);
      }
      const size_t copied = std::min<size_t>({r.BytesTransferred, kRingDataSize, packets[out].size()});
      std::memcpy(packets[out].data(), slot + kRingAddressSize, copied);
      sizes[out] = static_cast<int64_t>(copied);
      eps[out] = lastFrom;
      ++out;
    }
    rx.Return(n);
    base::Error posted = postReceives(rio);
    if (!failed) failed = std::move(posted);
    if (out > 0) {
      heldErr = std::move(failed);
      return {out, {}};
    }
    if (failed) return {0, failed};
    if (isOpen.load() != 1) return {0, ErrNetClosed()};
  }
}

base::Error afWinRingBind::postSends(const winrio::Table& rio, uint32_t first,
                                     std::span<const std::span<const uint8_t>> buffers) {
  const auto count = static_cast<uint32_t>(buffers.size());
  std::lock_guard post(mu);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t offset = ((first + i) % kRingSlots) * kRingSlotSize;
    winrio::RIO_BUF data{tx.id, offset + kRingAddressSize, static_cast<ULONG>(buffers[i].size())};
    winrio::RIO_BUF address{tx.id, offset, kRingAddressSize};
    const DWORD flags = i + 1 < count ? winrio::kMsgDefer : 0;
    if (base::Error err = rio.SendEx(rq, &data, 1, nullptr, &address, nullptr, nullptr, flags, nullptr)) {
      tx.unpush(count - i);
      if (i > 0) (void)rio.CommitSends(rq);
      return err;
    }
  }
  return {};
}

base::Error afWinRingBind::awaitSendSlot(const winrio::Table& rio, const std::atomic<uint32_t>& isOpen,
                                         const std::atomic<uint32_t>& halts) {
  for (;;) {
    if (uint32_t n = rio.DequeueCompletion(tx.cq, txResults.get(), kRingSlots)) {
      tx.Return(n);
      return {};
    }
    // A halt may have ended an earlier wait with the notification still armed: it is not armed
    // twice, and its packet, once it comes, ends this wait.
    const bool armedHere = !txArmed;
    if (armedHere) {
      if (base::Error err = rio.Notify(tx.cq)) return err;
      txArmed = true;
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    if (!GetQueuedCompletionStatus(tx.iocp, &bytes, &key, &ov, INFINITE)) return lastError();
    const bool notified = ov == &tx.overlapped;
    if (notified) txArmed = false;
    if (isOpen.load() != 1 || halts.load() != 0) return ErrNetClosed();
    // Not the notification: a halt's wake-up that came when nobody waited, now stale.
    if (!notified) continue;
    // Armed before this pass (by a wait a halt ended, or before a stale wake-up): what it
    // announces may have been reaped already, so the reaping starts over.
    if (!armedHere) continue;
    const uint32_t n = rio.DequeueCompletion(tx.cq, txResults.get(), kRingSlots);
    if (n == 0) return ErrNoProgress();
    tx.Return(n);
    return {};
  }
}

base::Error afWinRingBind::send(const winrio::Table& rio, std::span<const std::span<const uint8_t>> buffers,
                                const WinRingEndpoint& to, const std::atomic<uint32_t>& isOpen,
                                const std::atomic<uint32_t>& halts) {
  if (isOpen.load() != 1 || halts.load() != 0) return ErrNetClosed();
  std::lock_guard lk(tx.mu);
  // Looked at again under the ring's lock: Close and HaltSends wake one waiter per ring, and a
  // sender that queued behind that waiter must not start a wait of its own.
  if (isOpen.load() != 1 || halts.load() != 0) return ErrNetClosed();
  // Completions are reaped only here, in bulk; their statuses are not looked at (a datagram
  // counts as sent once it is posted).
  tx.Return(rio.DequeueCompletion(tx.cq, txResults.get(), kRingSlots));
  size_t i = 0;
  for (;;) {
    const size_t start = i;
    const uint32_t first = tx.tail;
    for (; i < buffers.size() && !tx.isFull && buffers[i].size() <= kRingDataSize; ++i) {
      uint8_t* slot = tx.slot(tx.push());
      std::memcpy(slot, &to.raw(), kRingAddressSize);
      if (!buffers[i].empty()) std::memcpy(slot + kRingAddressSize, buffers[i].data(), buffers[i].size());
    }
    // Started before any wait below: a deferred send would never complete to end it.
    if (i > start) {
      if (base::Error err = postSends(rio, first, buffers.subspan(start, i - start))) return err;
    }
    if (i == buffers.size()) return {};
    if (buffers[i].size() > kRingDataSize) return ErrShortBuffer();
    if (base::Error err = awaitSendSlot(rio, isOpen, halts)) return err;
  }
}

void afWinRingBind::close(const winrio::Table& rio) {
  // The socket goes first: it ends the request queue and every request still posted on the
  // rings, so no receive can land in ring memory after the rings are released. closesocket,
  // not CloseHandle: Winsock keeps its own record of the socket, which CloseHandle would leave
  // behind to name whatever object gets the handle value next.
  if (sock != INVALID_SOCKET) closesocket(sock);
  sock = INVALID_SOCKET;
  rq = winrio::kInvalidRq;
  rx.close(rio);
  tx.close(rio);
  txArmed = false;
  blackhole = false;
  lastFrom.reset();
  heldErr = {};
}

// WinRingBind

WinRingBind::WinRingBind(const winrio::Table& rio) : rio_(rio) {}

// Needs mu held exclusively, or a receive or send could still be using the rings. Serves Close and
// a failed Open alike, and the zero in isOpen lets Open run again.
void WinRingBind::closeAndZero() {
  isOpen.store(0);
  v4.close(rio_);
  v6.close(rio_);
}

OpenResult WinRingBind::Open(uint16_t port) {
  std::unique_lock lk(mu);
  if (isOpen.load() != 0) return {{}, 0, ErrBindAlreadyOpen()};
  sockaddr_in a4{};
  a4.sin_family = AF_INET;
  a4.sin_port = htons(port);
  a4.sin_addr.s_addr = htonl(INADDR_ANY);
  auto [port4, err4] = v4.open(rio_, AF_INET, reinterpret_cast<const sockaddr*>(&a4), sizeof a4);
  if (err4) {
    closeAndZero();
    return {{}, 0, err4};
  }
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_port = htons(port4);
  a6.sin6_addr = in6addr_any;
  auto [port6, err6] = v6.open(rio_, AF_INET6, reinterpret_cast<const sockaddr*>(&a6), sizeof a6);
  if (err6) {
    closeAndZero();
    return {{}, 0, err6};
  }
  base::Error err = v4.postReceives(rio_);
  if (!err) err = v6.postReceives(rio_);
  if (err) {
    closeAndZero();
    return {{}, 0, err};
  }
  isOpen.store(1);
  OpenResult r;
  r.port = port6;
  ReceiveFunc f4;
  f4.qualified_name = "conn.(*WinRingBind).receiveIPv4";
  f4.fn = [this](std::span<const std::span<uint8_t>> packets, std::span<int64_t> sizes, std::span<EndpointPtr> eps) {
    return receiveOn(v4, packets, sizes, eps);
  };
  ReceiveFunc f6;
  f6.qualified_name = "conn.(*WinRingBind).receiveIPv6";
  f6.fn = [this](std::span<const std::span<uint8_t>> packets, std::span<int64_t> sizes, std::span<EndpointPtr> eps) {
    return receiveOn(v6, packets, sizes, eps);
  };
  r.fns.push_back(std::move(f4));
  r.fns.push_back(std::move(f6));
  return r;
}

base::Result<int64_t> WinRingBind::receiveOn(afWinRingBind& af, std::span<const std::span<uint8_t>> packets,
                                             std::span<int64_t> sizes, std::span<EndpointPtr> eps) {
  std::shared_lock lk(mu);
  auto [n, err] = af.receive(rio_, packets, sizes, eps, isOpen);
  return {static_cast<int64_t>(n), err};
}

base::Error WinRingBind::Close() {
  {
    // Shared, not exclusive: a sleeping receive holds mu shared, and an exclusive lock would wait
    // for it before the wakeup was posted. The exchange from 1 to 2 lets one closer through;
    // others return at once without waiting for it.
    std::shared_lock lk(mu);
    uint32_t open = 1;
    if (!isOpen.compare_exchange_strong(open, 2)) return {};
    for (HANDLE port : {v4.rx.iocp, v4.tx.iocp, v6.rx.iocp, v6.tx.iocp}) {
      PostQueuedCompletionStatus(port, 0, 0, nullptr);
    }
  }
  // Granted once the woken calls have let go of mu. Until then isOpen is 2, so Open still reports
  // the bind as open and new sends are refused.
  std::unique_lock lk(mu);
  closeAndZero();
  return {};
}

base::Error WinRingBind::Send(std::span<const std::span<const uint8_t>> buffers, const Endpoint& ep) {
  const auto* to = dynamic_cast<const WinRingEndpoint*>(&ep);
  if (!to) return base::Error::New("endpoint type does not correspond with bind type");
  std::shared_lock lk(mu);
  afWinRingBind* af = to->family() == AF_INET ? &v4 : to->family() == AF_INET6 ? &v6 : nullptr;
  if (!af || af->blackhole || buffers.empty()) return {};
  return af->send(rio_, buffers, *to, isOpen, sendHalts);
}

void WinRingBind::HaltSends() {
  // Shared: the ports stay open while posted to.
  std::shared_lock lk(mu);
  // Counted before the wake-up: a sender that has not yet begun to wait sees the count under
  // the ring's lock, and one that has is woken by the packet.
  if (sendHalts.fetch_add(1) != 0 || isOpen.load() != 1) return;
  for (HANDLE port : {v4.tx.iocp, v6.tx.iocp}) PostQueuedCompletionStatus(port, 0, 0, nullptr);
}

void WinRingBind::ResumeSends() { sendHalts.fetch_sub(1); }

namespace {

base::Error addrError(std::string_view text, const char* why) {
  return base::Errorf("address %s: %s", text, why);
}

// host and port of "host:port" or "[host]:port".
base::Error splitHostPort(std::string_view text, std::string_view* host, std::string_view* port) {
  // The last colon parts host from port. "[::1]:80" has it at 5, right after the bracket at 4,
  // giving host ::1 and port 80. An unbracketed "::1:80" leaves ::1 as host, which is refused for
  // its colons.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return addrError(text, "missing port in address");
  size_t j = 0, k = 0;
  if (text[0] == '[') {
    const size_t end = text.find(']');
    if (end == std::string_view::npos) return addrError(text, "missing ']' in address");
    if (end + 1 == text.size()) return addrError(text, "missing port in address");
    // "[::1]:80:90" has its last colon at 8 instead of 5 and a colon after the bracket: too many
    // colons. "[::1]80" has no colon there: missing port.
    if (end + 1 != colon) {
      if (text[end + 1] == ':') return addrError(text, "too many colons in address");
      return addrError(text, "missing port in address");
    }
    *host = text.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    *host = text.substr(0, colon);
    if (host->find(':') != std::string_view::npos) return addrError(text, "too many colons in address");
  }
  // j and k step past the brackets already accepted, so only stray ones are found.
  if (text.find('[', j) != std::string_view::npos) return addrError(text, "unexpected '[' in address");
  if (text.find(']', k) != std::string_view::npos) return addrError(text, "unexpected ']' in address");
  *port = text.substr(colon + 1);
  return {};
}

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  // The first call measures, the second converts. The length is passed explicitly because a
  // string_view need not end in a null; an empty view returned earlier, as a zero length is an
  // error to this call.
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

base::Result<EndpointPtr> WinRingBind::ParseEndpoint(std::string_view text) {
  std::string_view host, port;
  if (base::Error err = splitHostPort(text, &host, &port)) return {nullptr, err};
  ADDRINFOW hints{};
  // Literal addresses only: a host name fails here instead of starting a DNS lookup.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  const std::wstring whost = widen(host), wport = widen(port);
  ADDRINFOW* results = nullptr;
  if (int rc = GetAddrInfoW(whost.c_str(), wport.c_str(), &hints, &results); rc != 0) {
    return {nullptr, base::SysErr("", rc)};
  }
  const ADDRINFOW* first = results;
  // The length check keeps the copy below inside Raw.
  if (!first || (first->ai_family != AF_INET && first->ai_family != AF_INET6) ||
      first->ai_addrlen > sizeof(WinRingEndpoint::Raw)) {
    if (results) FreeAddrInfoW(results);
    return {nullptr, base::SysErr("", kErrorInvalidAddress)};
  }
  // Zeroed first, since an IPv4 address fills only the front of Raw.
  WinRingEndpoint::Raw raw{};
  std::memcpy(&raw, first->ai_addr, first->ai_addrlen);
  FreeAddrInfoW(results);
  return {std::make_shared<WinRingEndpoint>(raw), {}};
}

}  // namespace conn

#else
#error "bind_windows.cpp is built only on Windows"
#endif

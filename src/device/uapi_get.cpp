// The get operation: the device and its peers as key=value lines.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "device/device.h"
#include "device/peer.h"
#include "device/uapi.h"

namespace device {
namespace {

// Replies carry private and preshared keys: memory a reply buffer lets go of,
// when it grows or when it is dropped, is wiped first.
template <class T>
struct wipingAllocator {
  using value_type = T;
  wipingAllocator() = default;
  // Containers rebind an allocator to other element types through this conversion. There is no
  // state to carry over.
  template <class U>
  wipingAllocator(const wipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  // The container passes the full allocated size, so the wipe also covers bytes beyond the current
  // text, including leftovers of a longer earlier reply. The wipe has to come before the block is
  // freed.
  void deallocate(T* p, size_t n) {
    base::crypto::Wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  // Stateless, so memory from one instance may be released through another.
  friend bool operator==(const wipingAllocator&, const wipingAllocator&) { return true; }
};
using replyBuffer = std::basic_string<char, std::char_traits<char>, wipingAllocator<char>>;

// Reply buffers are reused across operations. A buffer is wiped before it goes
// back, and only a few of modest size are kept, so one large reply does not
// pin its memory for good.
class outputBufferPool {
 public:
  static constexpr size_t kMaxKept = 8;
  static constexpr size_t kMaxKeptCapacity = 256 * 1024;

  std::unique_ptr<replyBuffer> Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return std::make_unique<replyBuffer>();
    auto b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  // Takes ownership. A buffer that is not kept is destroyed here, and its heap block passes
  // through the wiping deallocate.
  void Put(std::unique_ptr<replyBuffer> b) {
    // Must precede clear(), which sets the size to 0 and would leave nothing to wipe.
    base::crypto::Wipe(b->data(), b->size());
    b->clear();
    // Tests capacity, not size: after one huge reply the text is gone but the block is still huge.
    if (b->capacity() > kMaxKeptCapacity) return;
    std::lock_guard lock(mu_);
    if (free_.size() < kMaxKept) free_.push_back(std::move(b));
  }

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<replyBuffer>> free_;
};

// The static local is built on first use, and the language makes that initialization thread-safe.
outputBufferPool& ipcOutputBuffers() {
  static outputBufferPool pool;
  return pool;
}

// Holds a pooled buffer and gives it back on every way out.
class pooledBuffer {
 public:
  pooledBuffer() : b_(ipcOutputBuffers().Get()) { b_->clear(); }
  ~pooledBuffer() { ipcOutputBuffers().Put(std::move(b_)); }
  pooledBuffer(const pooledBuffer&) = delete;
  pooledBuffer& operator=(const pooledBuffer&) = delete;
  replyBuffer& operator*() { return *b_; }

 private:
  std::unique_ptr<replyBuffer> b_;
};

template <class... Args>
void sendf(replyBuffer& b, std::string_view fmt, const Args&... args) {
  b += std::string_view(base::Sprintf(fmt, args...));
  b += '\n';
}

// Appends the digits directly instead of through Sprintf, so no temporary string that nobody wipes
// ever holds the key. The 66 reserved bytes are '=', 64 hex digits and the line feed. Each byte
// gives its high half first: 0xaf becomes "af".
void keyf(replyBuffer& b, std::string_view name, std::span<const uint8_t, 32> key) {
  static constexpr char hexDigits[] = "0123456789abcdef";
  b.reserve(b.size() + name.size() + 66);
  b += name;
  b += '=';
  for (uint8_t c : key) {
    b += hexDigits[c >> 4];
    b += hexDigits[c & 0xf];
  }
  b += '\n';
}

void flagf(replyBuffer& b, std::string_view name, bool value) {
  // Room for '=', one digit and the line feed.
  b.reserve(b.size() + name.size() + 3);
  b += name;
  b += value ? "=1\n" : "=0\n";
}

void rangef(replyBuffer& b, std::string_view name, UintRange v) {
  if (!v.IsZero()) sendf(b, "%s=%s", name, v.ToString());
}
void rangef(replyBuffer& b, std::string_view name, const AtomicUintRange& r) { rangef(b, name, r.Load()); }

void numberf(replyBuffer& b, std::string_view name, uint32_t n) {
  if (n != 0) sendf(b, "%s=%d", name, n);
}

}  // namespace

base::Error Device::IpcGetOperation(IpcWriter& w) {
  std::shared_lock ipc(ipcMutex);
  pooledBuffer buf;
  replyBuffer& b = *buf;
  {
    std::shared_lock netLock(net.mu);
    std::shared_lock identityLock(staticIdentity.mutex);
    std::shared_lock peersLock(peers.mu);
    const std::shared_ptr<const WireProfile> profile = this->profile();
    const WireProfile& p = *profile;

    if (!staticIdentity.privateKey.IsZero()) keyf(b, "private_key", staticIdentity.privateKey);
    if (net.port != 0) sendf(b, "listen_port=%d", net.port);
    if (net.fwmark != 0) sendf(b, "fwmark=%d", net.fwmark);

    numberf(b, "jc", p.junk.count);
    numberf(b, "jmin", p.junk.min);
    numberf(b, "jmax", p.junk.max);
    numberf(b, "s1", p.paddings.init);
    numberf(b, "s2", p.paddings.response);
    numberf(b, "s3", p.paddings.cookie);
    numberf(b, "s4", p.paddings.transport);
    rangef(b, "h1", p.headers.init);
    rangef(b, "h2", p.headers.response);
    rangef(b, "h3", p.headers.cookie);
    rangef(b, "h4", p.headers.transport);
    for (size_t i = 0; i < SignatureSlots::kCount; ++i) {
      if (auto chain = p.ipackets.Load(i)) sendf(b, "i%d=%s", i + 1, chain->Spec);
    }
    HeaderCipherKey protectionKey = p.headerProtection.Load();
    if (!protectionKey.IsZero()) keyf(b, "header_protection_key", protectionKey.bytes);
    base::crypto::Wipe(protectionKey.bytes);
    rangef(b, "content_padding_addition", p.contentPaddingAddition);
    rangef(b, "rekey_after_time", p.timings.rekeyAfterTimeSec);
    rangef(b, "rekey_timeout", p.timings.rekeyTimeoutSec);
    rangef(b, "reject_after_time", p.timings.rejectAfterTimeSec);
    rangef(b, "keepalive_timeout", p.timings.keepaliveTimeoutSec);
    rangef(b, "max_handshake_attempts", p.timings.maxHandshakeAttemps);
    flagf(b, "random_trailers", p.randomTrailers);
    flagf(b, "disable_cookies", p.disableCookies);

    for (const auto& [pk, peer] : peers.keyMap) {
      {
        const Handshake& h = peer->handshake();
        std::shared_lock hs(h.mutex);
        keyf(b, "public_key", h.remoteStatic);
        keyf(b, "preshared_key", h.presharedKey);
      }
      sendf(b, "protocol_version=1");
      if (const conn::EndpointPtr ep = peer->endpoint()) sendf(b, "endpoint=%s", ep->DstToString());
      const int64_t nano = peer->lastHandshakeNano();
      sendf(b, "last_handshake_time_sec=%d", nano / 1000000000);
      sendf(b, "last_handshake_time_nsec=%d", nano % 1000000000);
      sendf(b, "tx_bytes=%d", peer->txBytes());
      sendf(b, "rx_bytes=%d", peer->rxBytes());
      rangef(b, "persistent_keepalive_interval", peer->persistentKeepaliveInterval());
      allowedips.EntriesForPeer(peer.get(), [&](const base::Prefix& prefix) {
        sendf(b, "allowed_ip=%s", prefix.String());
        return true;
      });
    }

  }
  // Written after every device lock is gone, the configuration lock included, so a slow
  // client holds up no other operation.
  ipc.unlock();
  if (base::Error err = w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size()))) {
    return ipcErrorf(ipcErrorIO, "failed to write output: %w", err);
  }
  return {};
}

}  // namespace device

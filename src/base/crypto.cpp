#include "base/crypto.h"

#include <blake2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <climits>
#include <cstring>

namespace base::crypto {

// The header keeps the hash state as 256 raw bytes aligned to 16, and stateOf casts that storage.
// A library state that outgrew it would be written past its end, so the build stops here instead.
static_assert(sizeof(blake2s_state) <= 256, "Blake2s state storage too small");
static_assert(alignof(blake2s_state) <= 16, "Blake2s state alignment");
// Span extents and size checks use the header's constants, but libsodium receives bare pointers
// and assumes its own lengths, so the two sets must agree.
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kAeadTagSize);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kAeadNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kXAeadNonceSize);
static_assert(crypto_scalarmult_BYTES == kX25519Size);

namespace {

bool ensureInit() {
  // sodium_init is idempotent and thread-safe, but the local static keeps the
  // hot paths at one guard check. libcrypto reads no configuration file (what
  // it does must not depend on the machine's openssl.cnf) and has no exit
  // handler: a key destroyed after it would free its contexts into a library
  // already torn down.
  static const bool ok =
      sodium_init() >= 0 && OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
  return ok;
}

[[noreturn]] void fatalCrypto(const char* what) {
  // Only reachable through a caller's broken size invariant or a library
  // that refuses to work; continuing would hand out unkeyed data.
  (void)what;
  std::abort();
}

blake2s_state* stateOf(unsigned char* storage) { return reinterpret_cast<blake2s_state*>(storage); }

}  // namespace

bool Init() { return ensureInit(); }

bool X25519(std::span<uint8_t, 32> out, Key32 scalar, Key32 point) {
  ensureInit();
  if (crypto_scalarmult(out.data(), scalar.data(), point.data()) != 0) {
    // A caller that ignores the false result is left with zeros, not with whatever the library
    // wrote.
    sodium_memzero(out.data(), out.size());
    return false;
  }
  return true;
}

void X25519Base(std::span<uint8_t, 32> out, Key32 scalar) {
  ensureInit();
  if (crypto_scalarmult_base(out.data(), scalar.data()) != 0) {
    // Only fails for a scalar that clamps to zero; give a zero key rather
    // than leaving stale bytes.
    sodium_memzero(out.data(), out.size());
  }
}

// Shifting the counter out byte by byte gives the same layout on hosts of either byte order:
// counter 0x0102 sets n[4] = 2 and n[5] = 1, the rest zero.
std::array<uint8_t, kAeadNonceSize> CounterNonce(uint64_t counter) {
  std::array<uint8_t, kAeadNonceSize> n{};
  for (int i = 0; i < 8; i++) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

bool ChaChaPolySeal(MutableBytes dst, Key32 key, Nonce12 nonce, ConstBytes plaintext, ConstBytes ad) {
  ensureInit();
  // The library cannot see how long dst is, so this check is what keeps the tag inside it: 100
  // bytes of plaintext need a dst of 116, with the tag written at offset 100.
  if (dst.size() != plaintext.size() + kAeadTagSize) return false;
  crypto_aead_chacha20poly1305_ietf_encrypt_detached(dst.data(), dst.data() + plaintext.size(), nullptr,
                                                     plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                                     nullptr, nonce.data(), key.data());
  return true;
}

bool ChaChaPolyOpen(MutableBytes dst, Key32 key, Nonce12 nonce, ConstBytes ciphertext, ConstBytes ad) {
  ensureInit();
  // The minimum is tested first because the unsigned subtraction would wrap for input shorter than
  // a tag. Exactly 16 bytes is acceptable: an empty message whose tag still covers ad.
  if (ciphertext.size() < kAeadTagSize || dst.size() != ciphertext.size() - kAeadTagSize) return false;
  size_t n = dst.size();
  if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(dst.data(), nullptr, ciphertext.data(), n,
                                                         ciphertext.data() + n, ad.data(), ad.size(), nonce.data(),
                                                         key.data()) != 0) {
    // When opening in place this also erases the ciphertext, so a caller that wants to try another
    // key must keep a copy.
    sodium_memzero(dst.data(), n);
    return false;
  }
  return true;
}

struct alignas(64) ChaChaPolyKey::Context {
  std::atomic<bool> busy{true};
  EVP_CIPHER_CTX* ctx = nullptr;
  Context* next = nullptr;
};

namespace {

const EVP_CIPHER* chachaPoly() {
  static EVP_CIPHER* const cipher = [] {
    if (!ensureInit()) fatalCrypto("libcrypto init");
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) fatalCrypto("libcrypto has no ChaCha20-Poly1305");
    return c;
  }();
  return cipher;
}

// What one EVP call takes as a length.
constexpr size_t kMaxEvpLength = INT_MAX;

std::atomic<uint64_t> keyIds{0};

// The context this thread last took, per role, and whose key it belongs to. Trivially
// destructible: see fastRandom.
struct contextNote {
  uint64_t key;
  void* context;
};
thread_local contextNote lastContext[2];

}  // namespace

ChaChaPolyKey::ChaChaPolyKey() : id_(keyIds.fetch_add(1, std::memory_order_relaxed) + 1) {}

ChaChaPolyKey::ChaChaPolyKey(Key32 key) : id_(keyIds.fetch_add(1, std::memory_order_relaxed) + 1) {
  std::copy(key.begin(), key.end(), key_.begin());
  // The first context is made with the key, not by the first message.
  fresh()->busy.store(false, std::memory_order_release);
}

ChaChaPolyKey::~ChaChaPolyKey() {
  Context* c = contexts_.load(std::memory_order_acquire);
  while (c != nullptr) {
    Context* next = c->next;
    // Freeing a context clears the key schedule it holds.
    EVP_CIPHER_CTX_free(c->ctx);
    delete c;
    c = next;
  }
  Wipe(key_);
}

ChaChaPolyKey::Context* ChaChaPolyKey::claim(int role) const {
  contextNote& note = lastContext[role];
  const auto take = [](Context* c) {
    bool idle = false;
    return !c->busy.load(std::memory_order_relaxed) &&
           c->busy.compare_exchange_strong(idle, true, std::memory_order_acquire, std::memory_order_relaxed);
  };
  if (note.key == id_ && take(static_cast<Context*>(note.context))) return static_cast<Context*>(note.context);
  Context* c = contexts_.load(std::memory_order_acquire);
  while (c != nullptr && !take(c)) c = c->next;
  if (c == nullptr) c = fresh();
  note = {id_, c};
  return c;
}

ChaChaPolyKey::Context* ChaChaPolyKey::fresh() const {
  auto* c = new Context;
  c->ctx = EVP_CIPHER_CTX_new();
  if (c->ctx == nullptr || EVP_CipherInit_ex2(c->ctx, chachaPoly(), key_.data(), nullptr, 1, nullptr) != 1) {
    fatalCrypto("chacha20-poly1305 context");
  }
  c->next = contexts_.load(std::memory_order_relaxed);
  while (!contexts_.compare_exchange_weak(c->next, c, std::memory_order_release, std::memory_order_relaxed)) {
  }
  return c;
}

bool ChaChaPolyKey::Seal(MutableBytes dst, Nonce12 nonce, ConstBytes plaintext, ConstBytes ad) const {
  const size_t n = plaintext.size();
  if (dst.size() != n + kAeadTagSize || n > kMaxEvpLength || ad.size() > kMaxEvpLength) return false;
  Context* c = claim(0);
  EVP_CIPHER_CTX* ctx = c->ctx;
  int len = 0;
  const bool ok =
      EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) == 1 &&
      (ad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
      (n == 0 || EVP_CipherUpdate(ctx, dst.data(), &len, plaintext.data(), static_cast<int>(n)) == 1) &&
      EVP_CipherFinal_ex(ctx, dst.data() + n, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize), dst.data() + n) == 1;
  c->busy.store(false, std::memory_order_release);
  // Returning would send what was never sealed.
  if (!ok) fatalCrypto("chacha20-poly1305 seal");
  return true;
}

bool ChaChaPolyKey::Open(MutableBytes dst, Nonce12 nonce, ConstBytes ciphertext, ConstBytes ad) const {
  if (ciphertext.size() < kAeadTagSize || dst.size() != ciphertext.size() - kAeadTagSize) return false;
  const size_t n = dst.size();
  if (n > kMaxEvpLength || ad.size() > kMaxEvpLength) return false;
  Context* c = claim(1);
  EVP_CIPHER_CTX* ctx = c->ctx;
  int len = 0;
  // The tag is only read; it lies past dst, so opening in place leaves it as it came.
  auto* tag = const_cast<uint8_t*>(ciphertext.data() + n);
  const bool ok =
      EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
      (ad.empty() || EVP_CipherUpdate(ctx, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1) &&
      (n == 0 || EVP_CipherUpdate(ctx, dst.data(), &len, ciphertext.data(), static_cast<int>(n)) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), tag) == 1 &&
      EVP_CipherFinal_ex(ctx, dst.data() + n, &len) == 1;
  c->busy.store(false, std::memory_order_release);
  if (!ok) {
    // Decrypted before the tag was checked: nothing of it may stay.
    if (n != 0) Wipe(dst.data(), n);
    return false;
  }
  return true;
}

bool XChaChaPolySeal(MutableBytes dst, Key32 key, Nonce24 nonce, ConstBytes plaintext, ConstBytes ad) {
  ensureInit();
  if (dst.size() != plaintext.size() + kAeadTagSize) return false;
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(dst.data(), dst.data() + plaintext.size(), nullptr,
                                                      plaintext.data(), plaintext.size(), ad.data(), ad.size(),
                                                      nullptr, nonce.data(), key.data());
  return true;
}

bool XChaChaPolyOpen(MutableBytes dst, Key32 key, Nonce24 nonce, ConstBytes ciphertext, ConstBytes ad) {
  ensureInit();
  if (ciphertext.size() < kAeadTagSize || dst.size() != ciphertext.size() - kAeadTagSize) return false;
  size_t n = dst.size();
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(dst.data(), nullptr, ciphertext.data(), n,
                                                          ciphertext.data() + n, ad.data(), ad.size(), nonce.data(),
                                                          key.data()) != 0) {
    sodium_memzero(dst.data(), n);
    return false;
  }
  return true;
}

void ChaCha20Xor(MutableBytes data, Key32 key, Nonce12 nonce, uint32_t counter) {
  ensureInit();
  if (data.empty()) return;
  crypto_stream_chacha20_ietf_xor_ic(data.data(), data.data(), data.size(), nonce.data(), counter, key.data());
}

void ChaCha20Stream(MutableBytes out, Key32 key, Nonce12 nonce) {
  if (out.empty()) return;
  // XOR with zeros leaves the bare keystream, so the buffer must be cleared before ChaCha20Xor
  // reads it.
  std::memset(out.data(), 0, out.size());
  ChaCha20Xor(out, key, nonce, 0);
}

Blake2s::Blake2s(size_t digestSize, ConstBytes key) : digestSize_(digestSize) {
  // Neither a constructor nor Final can return an error, so bad sizes abort. An empty key selects
  // the unkeyed init below, since the library's keyed init rejects a zero-length key.
  if (digestSize == 0 || digestSize > kBlake2sSize || key.size() > kBlake2sMaxKeySize) fatalCrypto("blake2s params");
  int rc = key.empty() ? blake2s_init(stateOf(state_), digestSize)
                       : blake2s_init_key(stateOf(state_), digestSize, key.data(), key.size());
  if (rc != 0) fatalCrypto("blake2s init");
}

Blake2s::~Blake2s() { sodium_memzero(state_, sizeof(state_)); }

void Blake2s::Update(ConstBytes data) {
  if (data.empty()) return;
  blake2s_update(stateOf(state_), data.data(), data.size());
}

void Blake2s::Final(MutableBytes out) {
  if (out.size() != digestSize_) fatalCrypto("blake2s digest size");
  blake2s_final(stateOf(state_), out.data(), out.size());
}

void Blake2s256(std::span<uint8_t, 32> out, ConstBytes data) {
  Blake2s h;
  h.Update(data);
  h.Final(out);
}

void Blake2s256(std::span<uint8_t, 32> out, ConstBytes a, ConstBytes b) {
  Blake2s h;
  h.Update(a);
  h.Update(b);
  h.Final(out);
}

void Blake2sKeyed(MutableBytes out, ConstBytes key, ConstBytes data) {
  Blake2s h(out.size(), key);
  h.Update(data);
  h.Final(out);
}

void HmacBlake2s(std::span<uint8_t, 32> out, ConstBytes key, std::initializer_list<ConstBytes> parts) {
  uint8_t block[kBlake2sBlockSize] = {};
  // Brings the key to exactly one 64-byte block: a longer key is replaced by its 32-byte hash, a
  // shorter one is copied, and the zeros from the initialiser fill the rest.
  if (key.size() > kBlake2sBlockSize) {
    Blake2s256(std::span<uint8_t, 32>(block, 32), key);
  } else if (!key.empty()) {
    std::memcpy(block, key.data(), key.size());
  }
  uint8_t pad[kBlake2sBlockSize];
  uint8_t inner[kBlake2sSize];

  for (size_t i = 0; i < sizeof(pad); i++) pad[i] = block[i] ^ 0x36;
  {
    // The inner scope ends the hash object before the outer pass starts, and its destructor wipes
    // the key-dependent state.
    Blake2s h;
    h.Update(pad);
    for (const auto& p : parts) h.Update(p);
    h.Final(inner);
  }
  for (size_t i = 0; i < sizeof(pad); i++) pad[i] = block[i] ^ 0x5c;
  {
    Blake2s h;
    h.Update(pad);
    h.Update(inner);
    h.Final(out);
  }
  sodium_memzero(block, sizeof(block));
  sodium_memzero(pad, sizeof(pad));
  sodium_memzero(inner, sizeof(inner));
}

static_assert(crypto_shorthash_siphash24_KEYBYTES == kShortHashKeySize);
static_assert(crypto_shorthash_siphash24_BYTES == sizeof(uint64_t));

uint64_t ShortHash(std::span<const uint8_t, kShortHashKeySize> key, ConstBytes data) {
  ensureInit();
  unsigned char out[crypto_shorthash_siphash24_BYTES];
  crypto_shorthash_siphash24(out, data.data(), data.size(), key.data());
  uint64_t h;
  std::memcpy(&h, out, sizeof h);
  return h;
}

void RandomBytes(MutableBytes out) {
  if (!ensureInit()) fatalCrypto("random source");
  if (out.empty()) return;
  randombytes_buf(out.data(), out.size());
}

namespace {

// Trivially destructible on purpose: a thread_local with a destructor crashes at thread exit in
// the static mingw-w64 runtime. Its state only ever makes padding bytes, never keys.
class fastRandom {
 public:
  // Serves any length by draining and refilling: 5000 bytes from a fresh generator take a full
  // 4096-byte block and then 904 bytes of the next.
  void Fill(MutableBytes out) {
    while (!out.empty()) {
      if (used_ == kOut) refill();
      const size_t n = std::min(out.size(), kOut - used_);
      std::memcpy(out.data(), block_.data() + kKeySize + used_, n);
      // Each byte goes out once.
      Wipe(block_.data() + kKeySize + used_, n);
      used_ += n;
      out = out.subspan(n);
    }
  }

 private:
  static constexpr size_t kKeySize = 32;
  static constexpr size_t kOut = 4096;
  static constexpr unsigned kReseedBlocks = 256;  // 1 MiB

  void refill() {
    // Block 0 and every 256th after it take a key from the secure source; the others use the key
    // saved from the previous block. The count is raised before the nonce is built, so the first
    // nonce carries 1.
    if (blocks_ % kReseedBlocks == 0) RandomBytes(key_);
    ++blocks_;
    std::array<uint8_t, kAeadNonceSize> nonce{};
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(blocks_ >> (8 * i));
    ChaCha20Stream(block_, key_, nonce);
    // The next key comes from this block and is not handed out.
    std::memcpy(key_.data(), block_.data(), kKeySize);
    used_ = 0;
  }

  std::array<uint8_t, kKeySize> key_{};
  std::array<uint8_t, kKeySize + kOut> block_{};
  // Starting as fully used makes the first Fill call refill, so the zeroed block is not handed
  // out.
  size_t used_ = kOut;
  uint64_t blocks_ = 0;
};

}  // namespace

void FastRandomBytes(MutableBytes out) {
  // One generator per thread, so Fill needs no lock.
  thread_local fastRandom source;
  source.Fill(out);
}

uint32_t RandomUint32() {
  if (!ensureInit()) fatalCrypto("random source");
  return randombytes_random();
}

uint64_t RandomUint64() {
  uint64_t v;
  RandomBytes(MutableBytes(reinterpret_cast<uint8_t*>(&v), sizeof(v)));
  return v;
}

bool ConstantTimeEqual(ConstBytes a, ConstBytes b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  ensureInit();
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool IsZero(ConstBytes a) {
  if (a.empty()) return true;
  return sodium_is_zero(a.data(), a.size()) == 1;
}

void Wipe(void* p, size_t n) {
  if (p == nullptr || n == 0) return;
  sodium_memzero(p, n);
}

}  // namespace base::crypto

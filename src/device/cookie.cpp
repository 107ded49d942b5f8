#include "device/cookie.h"

#include <mutex>
#include <string_view>

#include "base/crypto.h"

namespace device {

namespace crypto = base::crypto;

namespace {

constexpr size_t macSize = 16;
constexpr std::string_view mac1Label = "mac1----";
constexpr std::string_view cookieLabel = "cookie--";

std::span<const uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The label keeps the two keys distinct although both hash the same public key. Takes no lock;
// both Init methods call it with theirs held exclusively.
void deriveKeys(const NoisePublicKey& pk, std::array<uint8_t, 32>& mac1Key, std::array<uint8_t, 32>& cookieKey) {
  crypto::Blake2s256(mac1Key, bytesOf(mac1Label), pk);
  crypto::Blake2s256(cookieKey, bytesOf(cookieLabel), pk);
}

// The covered part of a message for MAC1 (before it) and MAC2 (up to MAC1 included).
std::span<const uint8_t> mac1Covered(std::span<const uint8_t> m) { return m.first(m.size() - 2 * macSize); }
// For a 148-byte message this is the first 132 bytes, while mac1Covered gives the first 116.
// Callers check the length first, since a shorter message would wrap the unsigned subtraction.
std::span<const uint8_t> mac2Covered(std::span<const uint8_t> m) { return m.first(m.size() - macSize); }
std::span<const uint8_t> mac1Field(std::span<const uint8_t> m) { return m.subspan(m.size() - 2 * macSize, macSize); }
std::span<const uint8_t> mac2Field(std::span<const uint8_t> m) { return m.subspan(m.size() - macSize); }

}  // namespace

// --- checker --------------------------------------------------------------------

CookieChecker::~CookieChecker() { crypto::Wipe(mac2_.encryptionKey); }

void CookieChecker::Init(const NoisePublicKey& pk) {
  std::unique_lock lock(mutex_);
  deriveKeys(pk, mac1_.key, mac2_.encryptionKey);
  mac2_.secretSet = 0;
  mac2_.hasSecret = false;
}

namespace {

// A reading before `set` means the clock stepped back: the value is treated
// as expired rather than living on for the size of the step.
bool fresh(bool has, int64_t set, int64_t now) {
  const int64_t age = now - set;
  // The limit is inclusive: a value set at 10 s is still fresh at 130 s, and stale just after.
  return has && age >= 0 && age <= CookieRefreshTime;
}

}  // namespace

bool CookieChecker::secretFresh(int64_t t) const { return fresh(mac2_.hasSecret, mac2_.secretSet, t); }

bool CookieChecker::CheckMAC1(std::span<const uint8_t> msg) const {
  if (msg.size() < 2 * macSize) return false;
  std::array<uint8_t, macSize> mac;
  std::shared_lock lock(mutex_);
  crypto::Blake2sKeyed(mac, mac1_.key, mac1Covered(msg));
  return crypto::ConstantTimeEqual(mac, mac1Field(msg));
}

bool CookieChecker::CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const {
  if (msg.size() < 2 * macSize) return false;
  std::shared_lock lock(mutex_);
  if (!secretFresh(now())) return false;
  std::array<uint8_t, macSize> cookie, mac;
  crypto::Blake2sKeyed(cookie, secret_, src);
  crypto::Blake2sKeyed(mac, cookie, mac2Covered(msg));
  crypto::Wipe(cookie);
  return crypto::ConstantTimeEqual(mac, mac2Field(msg));
}

base::Result<MessageCookieReply> CookieChecker::CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                                            std::span<const uint8_t> src, uint32_t type) {
  base::Result<MessageCookieReply> r;
  if (msg.size() < 2 * macSize) {
    r.err = base::Error::New("message too short for a cookie reply");
    return r;
  }
  {
    std::shared_lock lock(mutex_);
    if (!secretFresh(now())) {
      lock.unlock();
      std::unique_lock wlock(mutex_);
      crypto::RandomBytes(secret_);
      mac2_.secretSet = now();
      mac2_.hasSecret = true;
    }
  }
  std::shared_lock lock(mutex_);
  std::array<uint8_t, macSize> cookie;
  crypto::Blake2sKeyed(cookie, secret_, src);
  MessageCookieReply& reply = r.value;
  reply.Type = type;
  reply.Receiver = receiver;
  crypto::RandomBytes(reply.Nonce);
  crypto::XChaChaPolySeal(reply.Cookie, mac2_.encryptionKey, reply.Nonce, cookie, mac1Field(msg));
  crypto::Wipe(cookie);
  return r;
}

// --- generator ------------------------------------------------------------------

CookieGenerator::~CookieGenerator() {
  crypto::Wipe(mac2_.cookie);
  crypto::Wipe(mac2_.encryptionKey);
}

void CookieGenerator::Init(const NoisePublicKey& pk) {
  std::unique_lock lock(mutex_);
  deriveKeys(pk, mac1_.key, mac2_.encryptionKey);
  mac2_.cookieSet = 0;
  mac2_.hasCookie = false;
  // Makes ConsumeReply refuse replies until AddMacs has run under the new keys.
  mac2_.hasLastMAC1 = false;
}

bool CookieGenerator::AddMacs(std::span<uint8_t> msg) {
  if (msg.size() < 2 * macSize) return false;
  std::unique_lock lock(mutex_);
  auto mac1 = msg.subspan(msg.size() - 2 * macSize, macSize);
  // MAC1 has to be in place before MAC2 is computed, because MAC2 covers it. Without a fresh
  // cookie the MAC2 bytes stay as the caller left them.
  crypto::Blake2sKeyed(mac1, mac1_.key, mac1Covered(msg));
  std::copy(mac1.begin(), mac1.end(), mac2_.lastMAC1.begin());
  mac2_.hasLastMAC1 = true;
  if (fresh(mac2_.hasCookie, mac2_.cookieSet, now())) {
    crypto::Blake2sKeyed(msg.subspan(msg.size() - macSize), mac2_.cookie, mac2Covered(msg));
  }
  return true;
}

bool CookieGenerator::ConsumeReply(const MessageCookieReply& reply) {
  std::unique_lock lock(mutex_);
  if (!mac2_.hasLastMAC1) return false;
  std::array<uint8_t, macSize> cookie;
  // Opens into a local, so a reply that fails leaves the held cookie and its age unchanged.
  if (!crypto::XChaChaPolyOpen(cookie, mac2_.encryptionKey, reply.Nonce, reply.Cookie, mac2_.lastMAC1)) {
    return false;
  }
  mac2_.cookie = cookie;
  crypto::Wipe(cookie);
  mac2_.cookieSet = now();
  mac2_.hasCookie = true;
  return true;
}

}  // namespace device

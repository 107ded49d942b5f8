/*
 * Encrypts and decrypts transport payloads under a counter-derived nonce, and moves a peer's
 * keypairs between slots. Install fills current or next by role; ReceivedWithKeypair later shifts
 * next to current and current to previous. A keypair dropped from the slots leaves the index table
 * under the same write lock.
 */
#include "device/keypair.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

#include "base/crypto.h"
#include "device/indextable.h"

namespace device {

namespace crypto = base::crypto;

AEAD::AEAD(std::span<const uint8_t, 32> key) : key_(key) {}

AEAD::~AEAD() = default;

#ifdef OSKAVEL_FUZZ_NULL_CIPHER
namespace {

// The fuzzing build's stand-in: the plaintext as it is, then a fixed tag, so that a datagram
// with its counter or payload changed still opens (and meets the replay and inner-packet
// checks) and one with its tag changed does not.
constexpr std::array<uint8_t, AEAD::Overhead> kNullTag = {0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5,
                                                          0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5, 0xa5};

}  // namespace
#endif

bool AEAD::Seal(std::span<uint8_t> dst, uint64_t counter, std::span<const uint8_t> plaintext,
                std::span<const uint8_t> ad) const {
#ifdef OSKAVEL_FUZZ_NULL_CIPHER
  if (dst.size() != plaintext.size() + Overhead) return false;
  std::memmove(dst.data(), plaintext.data(), plaintext.size());
  std::copy(kNullTag.begin(), kNullTag.end(), dst.begin() + static_cast<std::ptrdiff_t>(plaintext.size()));
  (void)counter;
  (void)ad;
  return true;
#else
  auto nonce = crypto::CounterNonce(counter);
  return key_.Seal(dst, nonce, plaintext, ad);
#endif
}

bool AEAD::Open(std::span<uint8_t> dst, uint64_t counter, std::span<const uint8_t> ciphertext,
                std::span<const uint8_t> ad) const {
#ifdef OSKAVEL_FUZZ_NULL_CIPHER
  // The minimum is tested first because the subtraction is unsigned: a 10-byte ciphertext would
  // wrap to a huge size.
  if (ciphertext.size() < Overhead || dst.size() != ciphertext.size() - Overhead) return false;
  if (!std::equal(kNullTag.begin(), kNullTag.end(), ciphertext.end() - Overhead)) {
    std::fill(dst.begin(), dst.end(), uint8_t{0});
    return false;
  }
  std::memmove(dst.data(), ciphertext.data(), dst.size());
  (void)counter;
  (void)ad;
  return true;
#else
  auto nonce = crypto::CounterNonce(counter);
  return key_.Open(dst, nonce, ciphertext, ad);
#endif
}

std::shared_ptr<Keypair> Keypairs::Current() const {
  std::shared_lock lock(mutex);
  return current;
}

std::shared_ptr<Keypair> Keypairs::Next() const {
  std::shared_lock lock(mutex);
  return next_;
}

void Keypairs::setNextLocked(std::shared_ptr<Keypair> k) {
  // The raw pointer is read before the move, which leaves k null. NextIs reads this copy, so it
  // must change together with next_.
  nextPtr_.store(k.get(), std::memory_order_release);
  next_ = std::move(k);
}

void Keypairs::Install(std::shared_ptr<Keypair> k, IndexTable& table) {
  std::unique_lock lock(mutex);
  std::shared_ptr<Keypair> oldPrevious = previous;
  std::shared_ptr<Keypair> oldCurrent = current;
  std::shared_ptr<Keypair> oldNext = next_;
  if (k->isInitiator) {
    // From slots previous P, current C and next N, installing K leaves previous N, current K and
    // next empty, and deletes the indices of C and P. Without N, C becomes previous and only P's
    // is deleted.
    if (oldNext) {
      setNextLocked(nullptr);
      previous = oldNext;
      table.DeleteKeypair(oldCurrent);
    } else {
      previous = oldCurrent;
    }
    table.DeleteKeypair(oldPrevious);
    current = std::move(k);
  } else {
    // Current is left alone, so Current() keeps returning the old keypair until
    // ReceivedWithKeypair promotes this one.
    setNextLocked(std::move(k));
    table.DeleteKeypair(oldNext);
    previous = nullptr;
    table.DeleteKeypair(oldPrevious);
  }
}

bool Keypairs::ReceivedWithKeypair(const Keypair* k, IndexTable& table) {
  if (!k || !NextIs(k)) return false;
  std::unique_lock lock(mutex);
  // Checked again because another thread may have promoted or replaced next between the lock-free
  // test and taking the lock.
  if (next_.get() != k) return false;
  std::shared_ptr<Keypair> oldPrevious = std::move(previous);
  previous = current;
  table.DeleteKeypair(oldPrevious);
  current = next_;
  setNextLocked(nullptr);
  return true;
}

void Keypairs::Clear(IndexTable& table) {
  std::unique_lock lock(mutex);
  table.DeleteKeypair(previous);
  table.DeleteKeypair(current);
  table.DeleteKeypair(next_);
  previous = nullptr;
  current = nullptr;
  setNextLocked(nullptr);
}

void Keypairs::ExpireForSending(uint64_t limit) {
  // Holding the lock across both stores stops a promotion in between from emptying next before its
  // counter is set.
  std::unique_lock lock(mutex);
  if (current) current->sendNonce.store(limit);
  if (next_) next_->sendNonce.store(limit);
}

}  // namespace device

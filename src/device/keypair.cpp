#include "device/keypair.h"

#include <mutex>

#include "base/crypto.h"
#include "device/indextable.h"

namespace device {

namespace crypto = base::crypto;

AEAD::AEAD(std::span<const uint8_t, 32> key) : key_(key) {}

AEAD::~AEAD() = default;

bool AEAD::Seal(std::span<uint8_t> dst, uint64_t counter, std::span<const uint8_t> plaintext,
                std::span<const uint8_t> ad) const {
  auto nonce = crypto::CounterNonce(counter);
  return key_.Seal(dst, nonce, plaintext, ad);
}

bool AEAD::Open(std::span<uint8_t> dst, uint64_t counter, std::span<const uint8_t> ciphertext,
                std::span<const uint8_t> ad) const {
  auto nonce = crypto::CounterNonce(counter);
  return key_.Open(dst, nonce, ciphertext, ad);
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
  nextPtr_.store(k.get(), std::memory_order_release);
  next_ = std::move(k);
}

void Keypairs::Install(std::shared_ptr<Keypair> k, IndexTable& table) {
  std::unique_lock lock(mutex);
  std::shared_ptr<Keypair> oldPrevious = previous;
  std::shared_ptr<Keypair> oldCurrent = current;
  std::shared_ptr<Keypair> oldNext = next_;
  if (k->isInitiator) {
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
    setNextLocked(std::move(k));
    table.DeleteKeypair(oldNext);
    previous = nullptr;
    table.DeleteKeypair(oldPrevious);
  }
}

bool Keypairs::ReceivedWithKeypair(const Keypair* k, IndexTable& table) {
  if (!k || !NextIs(k)) return false;
  std::unique_lock lock(mutex);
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
  std::unique_lock lock(mutex);
  if (current) current->sendNonce.store(limit);
  if (next_) next_->sendNonce.store(limit);
}

}  // namespace device

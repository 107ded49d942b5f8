// Session keypairs: the two transport ciphers of one session with its send
// counter and replay window, and a peer's three keypair slots.
//
// A Keypair is shared (std::shared_ptr) by the peer's slots, its index-table
// entry and every packet in flight that uses it; it lives until the last of
// them lets go, so removing it from the slots never invalidates a packet.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>

#include "base/crypto.h"
#include "device/noise-types.h"
#include "replay/replay.h"

namespace device {

class IndexTable;

// One ChaCha20-Poly1305 key. Nonces are the transport counter: four zero bytes
// then the counter little-endian. Any number of threads seal or open at once.
class AEAD {
 public:
  AEAD() = default;
  explicit AEAD(std::span<const uint8_t, 32> key);
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;
  ~AEAD();

  static constexpr size_t Overhead = 16;

  // dst.size() must be plaintext.size() + 16; dst.data() may equal
  // plaintext.data() (in place). False only on a size mismatch.
  bool Seal(std::span<uint8_t> dst, uint64_t counter, std::span<const uint8_t> plaintext,
            std::span<const uint8_t> ad = {}) const;
  // dst.size() must be ciphertext.size() - 16; in place allowed as above.
  // False when the tag does not verify (dst is then zeroed) or sizes are wrong.
  [[nodiscard]] bool Open(std::span<uint8_t> dst, uint64_t counter, std::span<const uint8_t> ciphertext,
                          std::span<const uint8_t> ad = {}) const;

 private:
  base::crypto::ChaChaPolyKey key_;
};

struct Keypair {
  std::atomic<uint64_t> sendNonce{0};
  AEAD send;
  AEAD receive;
  // Consulted only by the peer's in-order receiver, one packet at a time.
  replay::Filter replayFilter;
  bool isInitiator = false;
  int64_t created = 0;  // monotonic, on the device's clock
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;

  Keypair(std::span<const uint8_t, 32> sendKey, std::span<const uint8_t, 32> receiveKey)
      : send(sendKey), receive(receiveKey) {}
};

// A peer's previous, current and next keypairs. `current` and `previous` are
// guarded by `mutex`; `next` is written only under `mutex` but may be tested
// without it (NextIs), once per received transport packet.
//
// Lock order: a peer's handshake lock, then this lock; the index table's lock
// is taken inside it.
class Keypairs {
 public:
  mutable std::shared_mutex mutex;
  std::shared_ptr<Keypair> current;
  std::shared_ptr<Keypair> previous;

  // `current` under the read lock.
  std::shared_ptr<Keypair> Current() const;
  // `next` under the read lock.
  std::shared_ptr<Keypair> Next() const;
  // Lock-free: whether `next` is k right now.
  bool NextIs(const Keypair* k) const { return nextPtr_.load(std::memory_order_acquire) == k; }

  // Callers hold `mutex` for writing.
  const std::shared_ptr<Keypair>& nextLocked() const { return next_; }
  void setNextLocked(std::shared_ptr<Keypair> k);

  // Installs a new session keypair by its role: an initiator's becomes
  // current at once (the peer proved it holds it by answering); a
  // responder's waits in next until the first packet arrives under it.
  // Pushed-out keypairs lose their index-table entries. Takes the write lock.
  void Install(std::shared_ptr<Keypair> k, IndexTable& table);

  // Called for every transport packet that opened under k and passed the
  // replay window: promotes k when it is `next`. True when it did.
  bool ReceivedWithKeypair(const Keypair* k, IndexTable& table);

  // Empties all three slots and deletes their indices (peer zeroed).
  void Clear(IndexTable& table);
  // Stores `limit` into the send counters of current and next so neither
  // is used for sending again; both still decrypt.
  void ExpireForSending(uint64_t limit);

 private:
  std::shared_ptr<Keypair> next_;
  std::atomic<const Keypair*> nextPtr_{nullptr};
};

}  // namespace device

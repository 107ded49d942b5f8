// The device's receiver-index table: the 32-bit index carried by every
// response, cookie reply and transport message, mapped to the peer and its
// pending handshake or session keypair.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <unordered_map>

#include "base/error.h"

namespace device {

class Peer;
struct Handshake;
struct Keypair;

// Exactly one of handshake and keypair is set in a stored entry; a lookup
// miss gives all three empty. `handshake` points into `peer`, which the
// entry keeps alive.
struct IndexTableEntry {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;
  std::shared_ptr<Keypair> keypair;
};

class IndexTable {
 public:
  // Source of candidate indices; the secure random source when empty.
  using IndexSource = std::function<base::Result<uint32_t>()>;

  IndexTable() = default;
  explicit IndexTable(IndexSource source) : source_(std::move(source)) {}

  // Empties the table.
  void Init();
  // A fresh index not in use and never 0, registered for (peer, handshake).
  // Retries until the drawn index is free; the random source's error is
  // returned.
  base::Result<uint32_t> NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake);
  // Re-points an existing entry from its handshake to `keypair`; a missing
  // index is left missing.
  void SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair);
  void Delete(uint32_t index);
  IndexTableEntry Lookup(uint32_t index) const;
  // Deletes the keypair's localIndex while that entry refers to this keypair;
  // nothing for an empty keypair.
  void DeleteKeypair(const std::shared_ptr<Keypair>& keypair);

  size_t Size() const;

 private:
  base::Result<uint32_t> draw() const;

  mutable std::shared_mutex mutex_;
  std::unordered_map<uint32_t, IndexTableEntry> table_;
  IndexSource source_;
};

}  // namespace device

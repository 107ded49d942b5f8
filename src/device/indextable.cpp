#include "device/indextable.h"

#include <mutex>

#include "base/crypto.h"
#include "base/wire.h"
#include "device/keypair.h"

namespace device {

void IndexTable::Init() {
  std::unique_lock lock(mutex_);
  table_.clear();
}

base::Result<uint32_t> IndexTable::draw() const {
  if (source_) return source_();
  std::array<uint8_t, 4> b;
  base::crypto::RandomBytes(b);
  return {base::LoadLE32(b), {}};
}

base::Result<uint32_t> IndexTable::NewIndexForHandshake(std::shared_ptr<Peer> peer, Handshake* handshake) {
  for (;;) {
    base::Result<uint32_t> r = draw();
    if (r.err) return r;
    // 0 stands for "no index" in handshakes and keypairs: issued, one peer's Delete(0)
    // would end another's session.
    if (r.value == 0) continue;
    {
      std::shared_lock lock(mutex_);
      if (table_.contains(r.value)) continue;
    }
    std::unique_lock lock(mutex_);
    if (table_.contains(r.value)) continue;
    table_.emplace(r.value, IndexTableEntry{std::move(peer), handshake, nullptr});
    return r;
  }
}

void IndexTable::SwapIndexForKeypair(uint32_t index, std::shared_ptr<Keypair> keypair) {
  std::unique_lock lock(mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  it->second.handshake = nullptr;
  it->second.keypair = std::move(keypair);
}

void IndexTable::Delete(uint32_t index) {
  // The entry may hold the last reference to a keypair or peer; let it go
  // outside the lock.
  IndexTableEntry dropped;
  std::unique_lock lock(mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return;
  dropped = std::move(it->second);
  table_.erase(it);
}

IndexTableEntry IndexTable::Lookup(uint32_t index) const {
  std::shared_lock lock(mutex_);
  auto it = table_.find(index);
  if (it == table_.end()) return {};
  return it->second;
}

void IndexTable::DeleteKeypair(const std::shared_ptr<Keypair>& keypair) {
  if (!keypair) return;
  // Only while the entry still names this keypair: once deleted, the index
  // may already have been issued again to a new handshake.
  IndexTableEntry dropped;
  std::unique_lock lock(mutex_);
  auto it = table_.find(keypair->localIndex);
  if (it == table_.end() || it->second.keypair != keypair) return;
  dropped = std::move(it->second);
  table_.erase(it);
}

size_t IndexTable::Size() const {
  std::shared_lock lock(mutex_);
  return table_.size();
}

}  // namespace device

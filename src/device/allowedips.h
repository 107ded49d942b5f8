// Longest-prefix match from IP addresses to peers: one binary radix trie per
// address family, plus for every peer the list of trie nodes it owns (in the
// order the prefixes were given to it).
//
// Thread model: Insert, Remove and RemoveByPeer take the table's lock for
// writing; Lookup and EntriesForPeer take it for reading, so lookups from many
// workers never block one another. Lookup allocates nothing.
//
// Ownership: the table keeps a std::shared_ptr to the owner of every prefix, so
// a peer stays alive while it owns prefixes; Lookup hands back a copy, which the
// caller may keep after the peer's prefixes are removed. A peer's last reference
// dropped by the table is released after the lock, so a peer's destructor may
// call into the table.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/netip.h"
#include "base/fatal.h"
#include "base/wire.h"

namespace device {

class Peer;

namespace allowedips_internal {

template <size_t N>
inline int CommonBitsN(const uint8_t* a, const uint8_t* b) {
  static_assert(N == 4 || N == 16);
  using base::Bytes4;
  using base::Bytes8;
  if constexpr (N == 4) {
    return std::countl_zero(base::LoadBE32(Bytes4(a, 4)) ^ base::LoadBE32(Bytes4(b, 4)));
  } else {
    const uint64_t hi = base::LoadBE64(Bytes8(a, 8)) ^ base::LoadBE64(Bytes8(b, 8));
    if (hi != 0) return std::countl_zero(hi);
    return 64 + std::countl_zero(base::LoadBE64(Bytes8(a + 8, 8)) ^ base::LoadBE64(Bytes8(b + 8, 8)));
  }
}

// Number of leading bits two keys of equal length (4 or 16 bytes) agree in.
// Any other length is fatal ("Wrong size bit string").
int CommonBits(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Clears every bit after the first `cidr` bits of `bits`.
void MaskPrefix(std::span<uint8_t> bits, int cidr);

// A reader-writer lock whose readers do not share a cache line: each thread
// reads through one of several shards, a writer holds them all. Lookups from
// many workers then scale instead of bouncing one lock word between cores.
class ShardedSharedMutex {
 public:
  void lock() {
    for (auto& s : shards_) s.mu.lock();
  }
  void unlock() {
    for (auto& s : shards_) s.mu.unlock();
  }
  void lock_shared() { shards_[ReaderShard()].mu.lock_shared(); }
  void unlock_shared() { shards_[ReaderShard()].mu.unlock_shared(); }

 private:
  static constexpr size_t kShards = 16;
  static size_t ReaderShard();
  struct alignas(64) Shard {
    std::shared_mutex mu;
  };
  std::array<Shard, kShards> shards_;
};

}  // namespace allowedips_internal

template <class PeerT>
class AllowedIPsT {
 public:
  using PeerRef = std::shared_ptr<PeerT>;

  // One trie node as seen by tests and diagnostics (pre-order, child 0 first).
  struct NodeInfo {
    std::vector<uint8_t> bits;
    int cidr = 0;
    const PeerT* peer = nullptr;
    int depth = 0;
  };

  AllowedIPsT() = default;
  AllowedIPsT(const AllowedIPsT&) = delete;
  AllowedIPsT& operator=(const AllowedIPsT&) = delete;
  ~AllowedIPsT() {
    freeTree(ipv4_);
    freeTree(ipv6_);
  }

  // Insert gives `prefix` (host bits cleared) to `peer`; an existing prefix of
  // the same length changes owner and moves to the end of the new owner's list.
  // IPv4-mapped IPv6 prefixes live in the IPv6 trie. An invalid address or a
  // length beyond the family is fatal ("inserting unknown address type",
  // "inserting invalid prefix length"). A null peer is ignored.
  void Insert(const base::Prefix& prefix, PeerRef peer) {
    Insert(prefix.addr().Bytes(), prefix.bits(), std::move(peer));
  }
  void Insert(std::span<const uint8_t> ip, int cidr, PeerRef peer) {
    if (ip.size() != 4 && ip.size() != 16) base::Fatal("inserting unknown address type");
    if (cidr < 0 || cidr > static_cast<int>(ip.size()) * 8) {
      base::Fatal("inserting invalid prefix length");
    }
    if (!peer) return;
    PeerRef released;  // a previous owner, let go of after the lock
    std::unique_lock lock(mu_);
    insert(rootFor(ip.size()), ip, static_cast<uint8_t>(cidr), std::move(peer), released);
  }

  // Remove deletes the prefix only when a node with exactly this length and
  // these leading bits exists and belongs to `peer`; otherwise it does nothing.
  // Host bits of the address do not matter. An invalid address is fatal
  // ("removing unknown address type"); an impossible length matches nothing.
  void Remove(const base::Prefix& prefix, const PeerT* peer) {
    Remove(prefix.addr().Bytes(), prefix.bits(), peer);
  }
  void Remove(std::span<const uint8_t> ip, int cidr, const PeerT* peer) {
    if (ip.size() != 4 && ip.size() != 16) base::Fatal("removing unknown address type");
    if (cidr < 0 || cidr > static_cast<int>(ip.size()) * 8 || peer == nullptr) return;
    PeerRef released;  // the owner's reference, let go of after the lock
    std::unique_lock lock(mu_);
    Node*& root = rootFor(ip.size());
    auto [node, exact] = nodePlacement(root, ip.data(), ip.size(), static_cast<uint8_t>(cidr));
    if (exact && node->owner != nullptr && node->owner->peer.get() == peer) removeNode(root, node, released);
  }

  // RemoveByPeer deletes every prefix of `peer`; other peers are untouched.
  void RemoveByPeer(const PeerT* peer) {
    PeerRef released;
    std::unique_lock lock(mu_);
    auto it = entries_.find(peer);
    if (it == entries_.end()) return;
    Node* node = it->second.head;
    while (node != nullptr) {
      Node* next = node->peerNext;  // the list itself goes with its last node
      removeNode(rootFor(node->keyLen), node, released);
      node = next;
    }
  }

  // Lookup returns the owner of the longest prefix holding the address, or null.
  // 4 bytes search the IPv4 trie, 16 bytes the IPv6 trie (network byte order,
  // as found in an IP header); other lengths are fatal ("looking up unknown
  // address type").
  PeerRef Lookup(std::span<const uint8_t> ip) const {
    std::shared_lock lock(mu_);
    const PeerEntries* found = nullptr;
    if (ip.size() == 4) {
      found = lookup<4>(ipv4_, ip.data());
    } else if (ip.size() == 16) {
      found = lookup<16>(ipv6_, ip.data());
    } else {
      lock.unlock();
      base::Fatal("looking up unknown address type");
    }
    return found != nullptr ? found->peer : PeerRef();
  }
  PeerRef Lookup(const base::Addr& addr) const { return Lookup(addr.Bytes()); }

  // EntriesForPeer calls `callback(const base::Prefix&)` for each prefix of
  // `peer` in list order until it returns false. The callback runs under the
  // read lock and must not call Insert, Remove or RemoveByPeer.
  template <class F>
  void EntriesForPeer(const PeerT* peer, F&& callback) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(peer);
    if (it == entries_.end()) return;
    for (const Node* n = it->second.head; n != nullptr; n = n->peerNext) {
      if (!callback(n->Prefix())) return;
    }
  }

  // Every node of one trie, for tests and diagnostics.
  std::vector<NodeInfo> Nodes(bool ipv6) const {
    std::shared_lock lock(mu_);
    std::vector<NodeInfo> out;
    collect(ipv6 ? ipv6_ : ipv4_, 0, out);
    return out;
  }

  // Checks every structural invariant of both tries and the per-peer lists;
  // returns an empty string when they hold, else what is broken.
  std::string CheckInvariants() const {
    std::shared_lock lock(mu_);
    std::string why;
    size_t owned = 0;
    if (!checkTree(ipv4_, nullptr, 4, owned, why) || !checkTree(ipv6_, nullptr, 16, owned, why)) return why;
    size_t listed = 0;
    for (const auto& [peer, list] : entries_) {
      if (list.head == nullptr) return "empty per-peer list kept";
      if (list.peer.get() != peer) return "per-peer list keyed by another peer";
      const Node* prev = nullptr;
      for (const Node* n = list.head; n != nullptr; prev = n, n = n->peerNext) {
        if (n->owner != &list) return "node listed under a peer that does not own it";
        if (n->peerPrev != prev) return "broken per-peer back link";
        ++listed;
      }
      if (prev != list.tail) return "per-peer list tail is wrong";
    }
    if (listed != owned) return "per-peer lists do not hold exactly the owned nodes";
    return {};
  }

 private:
  struct Node;

  // A peer's list of the nodes it owns, and the table's one reference to it.
  // Kept in a node-based map, so nodes may point at it.
  struct PeerEntries {
    PeerRef peer;
    Node* head = nullptr;
    Node* tail = nullptr;
  };

  // One cache line: what Lookup reads (bits, cidr, bit position, children,
  // owner) comes first. A node reaches its parent by a walk from the root
  // along its own bits, which only the writers need.
  struct alignas(64) Node {
    std::array<uint8_t, 16> bits{};  // network byte order, bits after cidr cleared
    uint8_t cidr = 0;
    uint8_t bitAtByte = 0;
    uint8_t bitAtShift = 0;
    uint8_t keyLen = 0;  // 4 or 16
    Node* child[2] = {nullptr, nullptr};
    PeerEntries* owner = nullptr;  // null for a branching node
    // This node's element in its owner's list.
    Node* peerPrev = nullptr;
    Node* peerNext = nullptr;

    Node(const uint8_t* key, size_t len, uint8_t prefixLen)
        : cidr(prefixLen),
          bitAtByte(static_cast<uint8_t>(prefixLen / 8)),
          bitAtShift(static_cast<uint8_t>(7 - prefixLen % 8)),
          keyLen(static_cast<uint8_t>(len)) {
      std::copy(key, key + len, bits.begin());
      allowedips_internal::MaskPrefix(std::span<uint8_t>(bits.data(), len), cidr);
    }
    // Bit number `cidr` of `key`; only valid while cidr < key length in bits.
    int choose(const uint8_t* key) const { return (key[bitAtByte] >> bitAtShift) & 1; }
    base::Prefix Prefix() const {
      if (keyLen == 4) return base::Prefix(base::Addr::V4({bits[0], bits[1], bits[2], bits[3]}), cidr);
      return base::Prefix(base::Addr::V6(bits), cidr);
    }
  };
  static_assert(sizeof(Node) == 64);

  // Where a node hangs: the parent (null at the root) and the child slot, and
  // the same for the parent.
  struct Link {
    Node* parent = nullptr;
    int slot = 0;
    Node* grandparent = nullptr;
    int parentSlot = 0;
  };

  Node*& rootFor(size_t keyLen) { return keyLen == 4 ? ipv4_ : ipv6_; }
  static Node*& slotOf(Node*& root, Node* parent, int slot) { return parent != nullptr ? parent->child[slot] : root; }

  static Link linkOf(Node* root, const Node* n) {
    Link l;
    for (Node* cur = root; cur != n;) {
      l.grandparent = l.parent;
      l.parentSlot = l.slot;
      l.parent = cur;
      l.slot = cur->choose(n->bits.data());
      cur = cur->child[l.slot];
    }
    return l;
  }

  static void append(Node* n, PeerEntries* list) {
    n->owner = list;
    n->peerPrev = list->tail;
    n->peerNext = nullptr;
    (list->tail != nullptr ? list->tail->peerNext : list->head) = n;
    list->tail = n;
  }

  static void unlink(Node* n) {
    PeerEntries* list = n->owner;
    (n->peerPrev != nullptr ? n->peerPrev->peerNext : list->head) = n->peerNext;
    (n->peerNext != nullptr ? n->peerNext->peerPrev : list->tail) = n->peerPrev;
    n->peerPrev = n->peerNext = nullptr;
    n->owner = nullptr;
  }

  // Drops a list that became empty; the peer's reference moves to `released`.
  void eraseIfEmpty(PeerEntries* list, PeerRef& released) {
    if (list->head != nullptr) return;
    released = std::move(list->peer);
    entries_.erase(released.get());
  }

  // Deepest node on the path whose prefix holds (key, cidr), and whether its
  // length is exactly cidr.
  static std::pair<Node*, bool> nodePlacement(Node* node, const uint8_t* key, size_t len, uint8_t cidr) {
    Node* deepest = nullptr;
    while (node != nullptr && node->cidr <= cidr &&
           allowedips_internal::CommonBits({node->bits.data(), len}, {key, len}) >= node->cidr) {
      if (node->cidr == cidr) return {node, true};
      deepest = node;
      node = node->child[node->choose(key)];
    }
    return {deepest, false};
  }

  void insert(Node*& root, std::span<const uint8_t> ip, uint8_t cidr, PeerRef peer, PeerRef& released) {
    const uint8_t* key = ip.data();
    const size_t len = ip.size();
    auto [found, exact] = root != nullptr ? nodePlacement(root, key, len, cidr) : std::pair<Node*, bool>{};

    // Everything that may throw happens before the tries change.
    std::unique_ptr<Node> fresh, branch;
    int slot = 0;
    Node* down = nullptr;
    if (!exact) {
      fresh.reset(new Node(key, len, cidr));
      if (found != nullptr) slot = found->choose(key);
      down = slotOf(root, found, slot);
      if (down != nullptr) {
        const int common = std::min<int>(allowedips_internal::CommonBits({down->bits.data(), len}, ip), cidr);
        if (common != cidr) branch.reset(new Node(key, len, static_cast<uint8_t>(common)));
      }
    }
    auto [it, added] = entries_.try_emplace(peer.get());
    PeerEntries* list = &it->second;
    if (added) list->peer = std::move(peer);

    if (exact) {
      PeerEntries* old = found->owner;
      if (old != nullptr) unlink(found);
      append(found, list);
      if (old != nullptr && old != list) eraseIfEmpty(old, released);
      return;
    }
    Node* n = fresh.release();
    append(n, list);
    if (down == nullptr) {
      slotOf(root, found, slot) = n;  // empty trie, or a free slot below found
    } else if (!branch) {
      // The new prefix covers down: it goes between found and down.
      n->child[n->choose(down->bits.data())] = down;
      slotOf(root, found, slot) = n;
    } else {
      Node* b = branch.release();
      b->child[b->choose(down->bits.data())] = down;
      b->child[b->choose(n->bits.data())] = n;
      slotOf(root, found, slot) = b;
    }
  }

  void removeNode(Node*& root, Node* n, PeerRef& released) {
    PeerEntries* list = n->owner;
    unlink(n);
    eraseIfEmpty(list, released);
    if (n->child[0] != nullptr && n->child[1] != nullptr) return;  // stays as a branching node

    const Link l = linkOf(root, n);
    Node* only = n->child[0] != nullptr ? n->child[0] : n->child[1];
    slotOf(root, l.parent, l.slot) = only;
    if (only != nullptr || l.parent == nullptr || l.parent->owner != nullptr) {
      delete n;
      return;
    }
    // The parent was branching and keeps only n's sibling, which takes its place.
    slotOf(root, l.grandparent, l.parentSlot) = l.parent->child[l.slot ^ 1];
    delete n;
    delete l.parent;
  }

  template <size_t N>
  static const PeerEntries* lookup(const Node* n, const uint8_t* key) {
    const PeerEntries* found = nullptr;
    while (n != nullptr && allowedips_internal::CommonBitsN<N>(n->bits.data(), key) >= n->cidr) {
      if (n->owner != nullptr) found = n->owner;
      if (n->bitAtByte == N) break;  // a /32 or /128 has no children
      n = n->child[n->choose(key)];
    }
    return found;
  }

  static void freeTree(Node* n) {
    if (n == nullptr) return;
    freeTree(n->child[0]);
    freeTree(n->child[1]);
    delete n;
  }

  static void collect(const Node* n, int depth, std::vector<NodeInfo>& out) {
    if (n == nullptr) return;
    out.push_back({std::vector<uint8_t>(n->bits.begin(), n->bits.begin() + n->keyLen), n->cidr,
                   n->owner != nullptr ? n->owner->peer.get() : nullptr, depth});
    collect(n->child[0], depth + 1, out);
    collect(n->child[1], depth + 1, out);
  }

  static bool checkTree(const Node* n, const Node* parent, size_t len, size_t& owned, std::string& why) {
    if (n == nullptr) return true;
    auto fail = [&](const char* what) {
      why = what;
      return false;
    };
    if (n->keyLen != len) return fail("node key length differs from its trie");
    if (n->cidr > len * 8) return fail("prefix length beyond the key");
    if (n->bitAtByte != n->cidr / 8 || n->bitAtShift != 7 - n->cidr % 8) return fail("stale bit position");
    std::array<uint8_t, 16> masked = n->bits;
    allowedips_internal::MaskPrefix(std::span<uint8_t>(masked.data(), len), n->cidr);
    if (masked != n->bits) return fail("host bits set in a node");
    if (parent != nullptr) {
      if (n->cidr <= parent->cidr) return fail("prefix length does not increase downwards");
      if (allowedips_internal::CommonBits({n->bits.data(), len}, {parent->bits.data(), len}) < parent->cidr) {
        return fail("child disagrees with its parent's prefix");
      }
      if (parent->child[parent->choose(n->bits.data())] != n) return fail("child in the wrong slot");
    }
    if (n->owner != nullptr) {
      ++owned;
    } else if (n->child[0] == nullptr || n->child[1] == nullptr) {
      return fail("branching node without two children");
    } else if (n->peerPrev != nullptr || n->peerNext != nullptr) {
      return fail("branching node still in a per-peer list");
    }
    return checkTree(n->child[0], n, len, owned, why) && checkTree(n->child[1], n, len, owned, why);
  }

  mutable allowedips_internal::ShardedSharedMutex mu_;
  Node* ipv4_ = nullptr;
  Node* ipv6_ = nullptr;
  std::unordered_map<const PeerT*, PeerEntries> entries_;
};

using AllowedIPs = AllowedIPsT<Peer>;

}  // namespace device

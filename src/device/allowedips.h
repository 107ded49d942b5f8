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

namespace device {

class Peer;

namespace allowedips_internal {

// Ends the process: the table was handed a key it can never hold.
[[noreturn]] void Fatal(const char* message);

inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint64_t LoadBE64(const uint8_t* p) { return (uint64_t{LoadBE32(p)} << 32) | LoadBE32(p + 4); }

template <size_t N>
inline int CommonBitsN(const uint8_t* a, const uint8_t* b) {
  static_assert(N == 4 || N == 16);
  if constexpr (N == 4) {
    return std::countl_zero(LoadBE32(a) ^ LoadBE32(b));
  } else {
    const uint64_t hi = LoadBE64(a) ^ LoadBE64(b);
    if (hi != 0) return std::countl_zero(hi);
    return 64 + std::countl_zero(LoadBE64(a + 8) ^ LoadBE64(b + 8));
  }
}

// Number of leading bits two keys of equal length (4 or 16 bytes) agree in.
// Any other length is fatal ("Wrong size bit string").
int CommonBits(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Clears every bit after the first `cidr` bits of `bits`.
void MaskPrefix(std::span<uint8_t> bits, int cidr);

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
    if (ip.size() != 4 && ip.size() != 16) allowedips_internal::Fatal("inserting unknown address type");
    if (cidr < 0 || cidr > static_cast<int>(ip.size()) * 8) {
      allowedips_internal::Fatal("inserting invalid prefix length");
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
    if (ip.size() != 4 && ip.size() != 16) allowedips_internal::Fatal("removing unknown address type");
    if (cidr < 0 || cidr > static_cast<int>(ip.size()) * 8 || peer == nullptr) return;
    PeerRef released;
    std::unique_lock lock(mu_);
    auto [node, exact] = nodePlacement(rootFor(ip.size()), ip.data(), ip.size(), static_cast<uint8_t>(cidr));
    if (exact && node->peer.get() == peer) removeNode(node, released);
  }

  // RemoveByPeer deletes every prefix of `peer`; other peers are untouched.
  void RemoveByPeer(const PeerT* peer) {
    PeerRef released;
    std::unique_lock lock(mu_);
    auto it = entries_.find(peer);
    if (it == entries_.end()) return;
    Node* node = it->second.head;
    while (node != nullptr) {
      Node* next = node->peerNext;  // removeNode may erase the list itself
      removeNode(node, released);
      node = next;
    }
  }

  // Lookup returns the owner of the longest prefix holding the address, or null.
  // 4 bytes search the IPv4 trie, 16 bytes the IPv6 trie (network byte order,
  // as found in an IP header); other lengths are fatal ("looking up unknown
  // address type").
  PeerRef Lookup(std::span<const uint8_t> ip) const {
    std::shared_lock lock(mu_);
    const PeerRef* found = nullptr;
    if (ip.size() == 4) {
      found = lookup<4>(ipv4_, ip.data());
    } else if (ip.size() == 16) {
      found = lookup<16>(ipv6_, ip.data());
    } else {
      lock.unlock();
      allowedips_internal::Fatal("looking up unknown address type");
    }
    return found != nullptr ? *found : PeerRef();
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
      const Node* prev = nullptr;
      for (const Node* n = list.head; n != nullptr; prev = n, n = n->peerNext) {
        if (n->peer.get() != peer) return "node listed under a peer that does not own it";
        if (n->peerPrev != prev) return "broken per-peer back link";
        ++listed;
      }
      if (prev != list.tail) return "per-peer list tail is wrong";
    }
    if (listed != owned) return "per-peer lists do not hold exactly the owned nodes";
    return {};
  }

 private:
  static constexpr uint8_t kRootLink = 2;

  // Lookup reads bits, cidr, the bit position, child and peer: they come first
  // and share one cache line.
  struct alignas(64) Node {
    std::array<uint8_t, 16> bits{};
    uint8_t cidr = 0;
    uint8_t bitAtByte = 0;
    uint8_t bitAtShift = 0;
    uint8_t keyLen = 0;  // 4 or 16
    uint8_t parentBit = kRootLink;
    Node* child[2] = {nullptr, nullptr};
    PeerRef peer;  // null for a branching node
    // Back link: the parent and which child this is, or kRootLink at the root.
    Node* parent = nullptr;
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

  struct PeerEntries {
    Node* head = nullptr;
    Node* tail = nullptr;
  };

  Node*& rootFor(size_t keyLen) { return keyLen == 4 ? ipv4_ : ipv6_; }

  // Stores `child` in the link (parent, bit), or in `root` when bit is kRootLink.
  static void setLink(Node*& root, Node* parent, uint8_t bit, Node* child) {
    if (bit == kRootLink) {
      root = child;
    } else {
      parent->child[bit] = child;
    }
    if (child != nullptr) {
      child->parent = bit == kRootLink ? nullptr : parent;
      child->parentBit = bit;
    }
  }

  void addToPeerEntries(Node* n) {
    PeerEntries& list = entries_[n->peer.get()];
    n->peerPrev = list.tail;
    n->peerNext = nullptr;
    if (list.tail != nullptr) {
      list.tail->peerNext = n;
    } else {
      list.head = n;
    }
    list.tail = n;
  }

  void removeFromPeerEntries(Node* n) {
    if (!n->peer) return;
    auto it = entries_.find(n->peer.get());
    PeerEntries& list = it->second;
    (n->peerPrev != nullptr ? n->peerPrev->peerNext : list.head) = n->peerNext;
    (n->peerNext != nullptr ? n->peerNext->peerPrev : list.tail) = n->peerPrev;
    n->peerPrev = n->peerNext = nullptr;
    if (list.head == nullptr) entries_.erase(it);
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
    entries_.try_emplace(peer.get());  // the only allocation besides nodes; done before any relinking
    if (root == nullptr) {
      auto* n = new Node(key, len, cidr);
      n->peer = std::move(peer);
      addToPeerEntries(n);
      setLink(root, nullptr, kRootLink, n);
      return;
    }
    auto [found, exact] = nodePlacement(root, key, len, cidr);
    if (exact) {
      removeFromPeerEntries(found);
      released = std::exchange(found->peer, std::move(peer));
      addToPeerEntries(found);
      return;
    }

    // The link the new subtree goes into: found's child slot towards key, or the root.
    const uint8_t slot = found != nullptr ? static_cast<uint8_t>(found->choose(key)) : kRootLink;
    Node* down = found != nullptr ? found->child[slot] : root;
    int common = 0;
    if (down != nullptr) {
      common = std::min<int>(allowedips_internal::CommonBits({down->bits.data(), len}, ip), cidr);
    }
    std::unique_ptr<Node> fresh(new Node(key, len, cidr));
    std::unique_ptr<Node> branch;
    if (down != nullptr && common != cidr) branch.reset(new Node(key, len, static_cast<uint8_t>(common)));

    Node* n = fresh.release();
    n->peer = std::move(peer);
    addToPeerEntries(n);
    if (down == nullptr) {
      setLink(root, found, slot, n);
    } else if (!branch) {
      // The new prefix covers down: it goes between found and down.
      setLink(root, n, static_cast<uint8_t>(n->choose(down->bits.data())), down);
      setLink(root, found, slot, n);
    } else {
      Node* b = branch.release();
      setLink(root, b, static_cast<uint8_t>(b->choose(down->bits.data())), down);
      setLink(root, b, static_cast<uint8_t>(b->choose(n->bits.data())), n);
      setLink(root, found, slot, b);
    }
  }

  void removeNode(Node* n, PeerRef& released) {
    Node*& root = rootFor(n->keyLen);
    removeFromPeerEntries(n);
    released = std::move(n->peer);
    n->peer.reset();
    if (n->child[0] != nullptr && n->child[1] != nullptr) return;  // stays as a branching node

    Node* only = n->child[0] != nullptr ? n->child[0] : n->child[1];
    Node* parent = n->parent;
    const uint8_t bit = n->parentBit;
    setLink(root, parent, bit, only);
    if (only != nullptr || bit == kRootLink || parent->peer) {
      delete n;
      return;
    }
    // parent was branching and keeps only n's sibling, which takes its place.
    Node* sibling = parent->child[bit ^ 1];
    setLink(root, parent->parent, parent->parentBit, sibling);
    delete n;
    delete parent;
  }

  template <size_t N>
  static const PeerRef* lookup(const Node* n, const uint8_t* key) {
    const PeerRef* found = nullptr;
    while (n != nullptr && allowedips_internal::CommonBitsN<N>(n->bits.data(), key) >= n->cidr) {
      if (n->peer) found = &n->peer;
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
    out.push_back({std::vector<uint8_t>(n->bits.begin(), n->bits.begin() + n->keyLen), n->cidr, n->peer.get(),
                   depth});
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
    if (parent == nullptr) {
      if (n->parent != nullptr || n->parentBit != kRootLink) return fail("root back link is wrong");
    } else {
      if (n->parent != parent || n->parentBit > 1 || parent->child[n->parentBit] != n) {
        return fail("child back link is wrong");
      }
      if (n->cidr <= parent->cidr) return fail("prefix length does not increase downwards");
      if (allowedips_internal::CommonBits({n->bits.data(), len}, {parent->bits.data(), len}) < parent->cidr) {
        return fail("child disagrees with its parent's prefix");
      }
      if (parent->choose(n->bits.data()) != n->parentBit) return fail("child in the wrong slot");
    }
    if (n->peer) {
      ++owned;
    } else if (n->child[0] == nullptr || n->child[1] == nullptr) {
      return fail("branching node without two children");
    } else if (n->peerPrev != nullptr || n->peerNext != nullptr) {
      return fail("branching node still in a per-peer list");
    }
    return checkTree(n->child[0], n, len, owned, why) && checkTree(n->child[1], n, len, owned, why);
  }

  mutable std::shared_mutex mu_;
  Node* ipv4_ = nullptr;
  Node* ipv6_ = nullptr;
  std::unordered_map<const PeerT*, PeerEntries> entries_;
};

using AllowedIPs = AllowedIPsT<Peer>;

}  // namespace device

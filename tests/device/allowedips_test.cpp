/*
 * Tests a table that maps IPv4 and IPv6 prefixes to peers, from small fixed cases up to random and
 * concurrent runs. The fixed cases insert parsed prefixes for named peers and then look at the
 * result from three sides: the owner found for an address, the ordered list of a peer's prefixes,
 * and the nodes of the trie. An empty text from CheckInvariants means that the structure holds.
 * The random run makes the same changes to the table and to a simple hash-map model and compares
 * the two. The last test looks up addresses on several threads while another changes the table.
 */
#include "device/allowedips.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace device {
namespace {

// The table takes its peer type as a template parameter, so a bare name is enough to tell owners
// apart.
struct TestPeer {
  std::string name;
};
using Table = AllowedIPsT<TestPeer>;
using Ref = std::shared_ptr<TestPeer>;

// The caller gets the sole reference, which lets use_count() show later whether the table still
// holds the peer.
Ref NewPeer(std::string name) { return std::make_shared<TestPeer>(TestPeer{std::move(name)}); }

// A helper with a result can't use ASSERT, which returns void. A bad literal is therefore reported
// with its text and the test carries on.
base::Prefix P(std::string_view text) {
  auto r = base::Prefix::Parse(text);
  EXPECT_FALSE(r.err) << text;
  return r.value;
}

base::Addr A(std::string_view text) {
  auto r = base::Addr::Parse(text);
  EXPECT_FALSE(r.err) << text;
  return r.value;
}

// Owner's name for an address, "-" for none. The key is copied into a buffer of
// exactly its size so that a read past it shows under ASan.
std::string Who(const Table& t, std::string_view text) {
  const base::Addr addr = A(text);
  auto bytes = addr.Bytes();
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  auto peer = t.Lookup(std::span<const uint8_t>(exact));
  return peer ? peer->name : "-";
}

std::vector<std::string> Entries(const Table& t, const Ref& peer) {
  std::vector<std::string> out;
  // The order of the callbacks is the order of the peer's list, and tests compare it; returning
  // true asks for the next prefix.
  t.EntriesForPeer(peer.get(), [&](const base::Prefix& p) {
    out.push_back(p.String());
    return true;
  });
  return out;
}

using Strings = std::vector<std::string>;

TEST(AllowedIPs, InsertStoresTheMaskedPrefix) {
  const struct {
    const char* given;
    const char* stored;
  } cases[] = {
      {"10.0.0.5/24", "10.0.0.0/24"},
      {"10.255.255.255/9", "10.128.0.0/9"},
      {"192.0.2.77/32", "192.0.2.77/32"},
      {"203.0.113.9/0", "0.0.0.0/0"},
      {"2001:db8:1234:5678::1/45", "2001:db8:1230::/45"},
      {"2001:db8::ff/128", "2001:db8::ff/128"},
      {"::ffff:10.1.2.3/104", "::ffff:10.0.0.0/104"},
  };
  for (const auto& c : cases) {
    Table t;
    auto a = NewPeer("A");
    t.Insert(P(c.given), a);
    EXPECT_EQ(Entries(t, a), Strings{c.stored}) << c.given;
    EXPECT_EQ(t.CheckInvariants(), "");
  }
}

TEST(AllowedIPs, LookupFindsTheLongestPrefix) {
  Table t;
  auto a = NewPeer("A"), b = NewPeer("B"), c = NewPeer("C"), d = NewPeer("D");
  t.Insert(P("10.0.0.0/8"), a);
  t.Insert(P("10.1.0.0/16"), b);
  t.Insert(P("10.1.2.3/32"), c);
  t.Insert(P("2001:db8::/32"), a);
  t.Insert(P("2001:db8:1::/48"), d);
  t.Insert(P("2001:db8:1::7/128"), c);
  const struct {
    const char* addr;
    const char* owner;
  } cases[] = {
      {"10.1.2.3", "C"},  {"10.1.2.4", "B"},  {"10.1.2.2", "B"},  {"10.1.255.255", "B"},
      {"10.2.0.1", "A"},  {"10.0.0.0", "A"},  {"11.0.0.1", "-"},  {"9.255.255.255", "-"},
      {"2001:db8:1::7", "C"}, {"2001:db8:1::6", "D"}, {"2001:db8:2::1", "A"}, {"2001:db9::", "-"},
      {"::ffff:10.1.2.3", "-"},
  };
  for (const auto& k : cases) EXPECT_EQ(Who(t, k.addr), k.owner) << k.addr;
  EXPECT_EQ(t.CheckInvariants(), "");
}

TEST(AllowedIPs, DefaultRoutesAndMappedAddressesStayInTheirFamily) {
  Table t;
  auto a = NewPeer("A"), b = NewPeer("B"), c = NewPeer("C");
  t.Insert(P("0.0.0.0/0"), a);
  EXPECT_EQ(Who(t, "1.2.3.4"), "A");
  EXPECT_EQ(Who(t, "255.255.255.255"), "A");
  EXPECT_EQ(Who(t, "::"), "-");
  EXPECT_EQ(Who(t, "::ffff:1.2.3.4"), "-");

  t.Insert(P("::/0"), b);
  EXPECT_EQ(Who(t, "2001:db8::1"), "B");
  EXPECT_EQ(Who(t, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "B");
  EXPECT_EQ(Who(t, "0.0.0.0"), "A");

  t.Insert(P("::ffff:10.0.0.0/104"), c);
  EXPECT_EQ(Who(t, "::ffff:10.0.0.1"), "C");
  EXPECT_EQ(Who(t, "10.0.0.1"), "A");
  // The IPv4 trie holds its default route alone. The IPv6 trie holds ::/0 with the mapped /104
  // directly below it, and no joining node is needed for a chain.
  EXPECT_EQ(t.Nodes(false).size(), 1u);
  EXPECT_EQ(t.Nodes(true).size(), 2u);
}

TEST(AllowedIPs, InsertingAnOwnedPrefixMovesIt) {
  Table t;
  auto a = NewPeer("A"), b = NewPeer("B");
  t.Insert(P("10.0.0.0/24"), a);
  t.Insert(P("10.0.1.0/24"), a);
  t.Insert(P("10.0.2.0/24"), a);
  t.Insert(P("192.168.0.0/16"), b);

  t.Insert(P("10.0.1.77/24"), b);
  EXPECT_EQ(Entries(t, a), (Strings{"10.0.0.0/24", "10.0.2.0/24"}));
  EXPECT_EQ(Entries(t, b), (Strings{"192.168.0.0/16", "10.0.1.0/24"}));
  EXPECT_EQ(Who(t, "10.0.1.9"), "B");
  EXPECT_EQ(Who(t, "10.0.2.9"), "A");

  // Given again to its own owner, a prefix goes to the end of the list.
  t.Insert(P("192.168.0.0/16"), b);
  EXPECT_EQ(Entries(t, b), (Strings{"10.0.1.0/24", "192.168.0.0/16"}));

  // The table lets go of a peer once it owns nothing.
  t.Insert(P("10.0.0.0/24"), b);
  t.Insert(P("10.0.2.0/24"), b);
  EXPECT_EQ(Entries(t, a), Strings{});
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(t.CheckInvariants(), "");
}

TEST(AllowedIPs, RemoveNeedsExactLengthAndOwner) {
  const struct {
    const char* prefix;
    bool byOwner;
    Strings left;
  } cases[] = {
      {"10.0.0.0/24", false, {"10.0.0.0/24"}},
      {"10.0.0.0/25", true, {"10.0.0.0/24"}},
      {"10.0.0.0/23", true, {"10.0.0.0/24"}},
      {"::ffff:10.0.0.0/120", true, {"10.0.0.0/24"}},
      {"10.0.0.7/24", true, {}},
      {"10.0.0.0/24", true, {}},
  };
  for (const auto& c : cases) {
    Table t;
    auto a = NewPeer("A"), b = NewPeer("B");
    t.Insert(P("10.0.0.0/24"), a);
    t.Remove(P(c.prefix), c.byOwner ? a.get() : b.get());
    EXPECT_EQ(Entries(t, a), c.left) << c.prefix;
    EXPECT_EQ(Who(t, "10.0.0.1"), c.left.empty() ? "-" : "A") << c.prefix;
    EXPECT_EQ(t.CheckInvariants(), "");
  }
}

// Pre-order picture of one trie: "depth:prefix:owner" per node.
Strings Shape(const Table& t, bool ipv6) {
  Strings out;
  for (const auto& n : t.Nodes(ipv6)) {
    std::string addr;
    if (n.bits.size() == 4) {
      addr = base::Addr::V4({n.bits[0], n.bits[1], n.bits[2], n.bits[3]}).String();
    } else {
      std::array<uint8_t, 16> b{};
      std::copy(n.bits.begin(), n.bits.end(), b.begin());
      addr = base::Addr::V6(b).String();
    }
    // The "-" marks a node without an owner, which exists to join two subtrees.
    out.push_back(std::to_string(n.depth) + ":" + addr + "/" + std::to_string(n.cidr) + ":" +
                  (n.peer ? n.peer->name : "-"));
  }
  return out;
}

// The third bytes 0 and 1 differ in their last bit, so the two /24 prefixes share 23 bits and an
// ownerless /23 joins them. Once one side is removed the joint has a single child left, so it must
// go too and the remaining /24 becomes the root.
TEST(AllowedIPs, RemoveCollapsesBranchingNodes) {
  Table t;
  auto a = NewPeer("A"), b = NewPeer("B");
  t.Insert(P("10.0.0.0/24"), a);
  t.Insert(P("10.0.1.0/24"), b);
  EXPECT_EQ(Shape(t, false), (Strings{"0:10.0.0.0/23:-", "1:10.0.0.0/24:A", "1:10.0.1.0/24:B"}));
  t.Remove(P("10.0.0.0/24"), a.get());
  EXPECT_EQ(Shape(t, false), Strings{"0:10.0.1.0/24:B"});
  EXPECT_EQ(Who(t, "10.0.1.1"), "B");
  EXPECT_EQ(Who(t, "10.0.0.1"), "-");
  EXPECT_EQ(t.CheckInvariants(), "");
}

TEST(AllowedIPs, RemoveKeepsNodesThatStillJoinTwoSubtrees) {
  Table t;
  auto a = NewPeer("A"), b = NewPeer("B"), c = NewPeer("C");
  t.Insert(P("10.0.0.0/16"), a);
  t.Insert(P("10.0.0.0/24"), b);
  t.Insert(P("10.0.128.0/24"), c);
  t.Remove(P("10.0.0.0/16"), a.get());
  EXPECT_EQ(Shape(t, false), (Strings{"0:10.0.0.0/16:-", "1:10.0.0.0/24:B", "1:10.0.128.0/24:C"}));
  EXPECT_EQ(Who(t, "10.0.0.9"), "B");
  EXPECT_EQ(Who(t, "10.0.128.9"), "C");
  EXPECT_EQ(Who(t, "10.0.64.9"), "-");
  EXPECT_EQ(t.CheckInvariants(), "");

  // The branching node goes once one side is gone.
  t.Remove(P("10.0.0.0/24"), b.get());
  EXPECT_EQ(Shape(t, false), Strings{"0:10.0.128.0/24:C"});
  EXPECT_EQ(t.CheckInvariants(), "");
}

TEST(AllowedIPs, RemoveOfANodeWithOneChildOrAnOwnedParent) {
  {  // The only child takes the removed node's place.
    Table t;
    auto a = NewPeer("A"), b = NewPeer("B");
    t.Insert(P("2001:db8::/32"), a);
    t.Insert(P("2001:db8:1::/48"), b);
    t.Remove(P("2001:db8::/32"), a.get());
    EXPECT_EQ(Shape(t, true), Strings{"0:2001:db8:1::/48:B"});
  }
  {  // A leaf below an owned node just goes.
    Table t;
    auto a = NewPeer("A"), b = NewPeer("B");
    t.Insert(P("2001:db8::/32"), a);
    t.Insert(P("2001:db8:1::/48"), b);
    t.Remove(P("2001:db8:1::/48"), b.get());
    EXPECT_EQ(Shape(t, true), Strings{"0:2001:db8::/32:A"});
    EXPECT_EQ(Who(t, "2001:db8:1::1"), "A");
  }
  {  // A covering prefix inserted later goes between the root and the old node.
    Table t;
    auto a = NewPeer("A"), b = NewPeer("B");
    t.Insert(P("2001:db8:1::/48"), b);
    t.Insert(P("2001:db8::/32"), a);
    EXPECT_EQ(Shape(t, true), (Strings{"0:2001:db8::/32:A", "1:2001:db8:1::/48:B"}));
    t.Remove(P("2001:db8::/32"), a.get());
    EXPECT_EQ(Shape(t, true), Strings{"0:2001:db8:1::/48:B"});
  }
}

TEST(AllowedIPs, RemoveByPeerLeavesOtherPeersAlone) {
  Table t;
  auto a = NewPeer("A"), b = NewPeer("B");
  t.Insert(P("10.0.0.0/8"), a);
  t.Insert(P("10.1.0.0/16"), b);
  t.Insert(P("10.1.1.0/24"), a);
  t.Insert(P("10.1.1.128/25"), b);
  t.Insert(P("2001:db8::/32"), b);
  t.Insert(P("2001:db8:1::/48"), a);
  t.Insert(P("::/0"), a);
  const auto bBefore = Entries(t, b);

  t.RemoveByPeer(a.get());
  EXPECT_EQ(Entries(t, a), Strings{});
  EXPECT_EQ(Entries(t, b), bBefore);
  EXPECT_EQ(a.use_count(), 1);
  const struct {
    const char* addr;
    const char* owner;
  } cases[] = {
      {"10.2.0.1", "-"},      {"10.1.0.1", "B"},      {"10.1.1.1", "B"}, {"10.1.1.129", "B"},
      {"2001:db8:1::1", "B"}, {"2001:db8:2::1", "B"}, {"2001:db9::", "-"},
  };
  for (const auto& k : cases) EXPECT_EQ(Who(t, k.addr), k.owner) << k.addr;
  EXPECT_EQ(t.CheckInvariants(), "");

  t.RemoveByPeer(a.get());  // nothing left to remove
  t.RemoveByPeer(b.get());
  EXPECT_TRUE(t.Nodes(false).empty());
  EXPECT_TRUE(t.Nodes(true).empty());
}

TEST(AllowedIPs, HostRoutesMatchOnlyThemselves) {
  Table t;
  auto a = NewPeer("A"), b = NewPeer("B");
  t.Insert(P("10.0.0.0/8"), b);
  t.Insert(P("10.0.0.1/32"), a);
  t.Insert(P("10.0.0.3/32"), a);
  t.Insert(P("2001:db8::1/128"), a);
  t.Insert(P("2001:db8::/127"), b);
  const struct {
    const char* addr;
    const char* owner;
  } cases[] = {
      {"10.0.0.1", "A"}, {"10.0.0.0", "B"},      {"10.0.0.2", "B"},     {"10.0.0.3", "A"},
      {"10.0.0.5", "B"}, {"2001:db8::1", "A"}, {"2001:db8::", "B"}, {"2001:db8::2", "-"},
  };
  for (const auto& k : cases) EXPECT_EQ(Who(t, k.addr), k.owner) << k.addr;
}

TEST(AllowedIPs, EntriesForPeerStopsWhenTheCallbackSaysSo) {
  Table t;
  auto a = NewPeer("A");
  t.Insert(P("10.0.0.0/24"), a);
  t.Insert(P("2001:db8::/64"), a);
  t.Insert(P("10.0.9.0/24"), a);
  Strings seen;
  t.EntriesForPeer(a.get(), [&](const base::Prefix& p) {
    seen.push_back(p.String());
    // False on the second prefix must end the walk, so the third is not seen. The two that are
    // seen also show that both families share one list in insertion order.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (Strings{"10.0.0.0/24", "2001:db8::/64"}));
}

TEST(AllowedIPs, CommonBitsCountsLeadingAgreement) {
  using allowedips_internal::CommonBits;
  auto v6 = [](int flip) {
    std::array<uint8_t, 16> b{};
    // Bit 0 is the top bit of byte 0, so flip 65 toggles 0x80 >> 1 = 0x40 in byte 8; -1 leaves all
    // bits zero. The index of the first differing bit is also the number of common leading bits,
    // hence flip is the expected result below.
    if (flip >= 0) b[flip / 8] ^= static_cast<uint8_t>(0x80 >> (flip % 8));
    return b;
  };
  const std::array<uint8_t, 4> x4{10, 0, 0, 1};
  const struct {
    std::array<uint8_t, 4> y;
    int want;
  } v4cases[] = {{{10, 0, 0, 1}, 32}, {{10, 0, 0, 0}, 31}, {{138, 0, 0, 1}, 0}, {{10, 0, 128, 1}, 16}};
  for (const auto& c : v4cases) EXPECT_EQ(CommonBits(x4, c.y), c.want);
  const auto zero = v6(-1);
  for (int flip : {0, 1, 31, 63, 64, 65, 100, 127}) EXPECT_EQ(CommonBits(zero, v6(flip)), flip);
  EXPECT_EQ(CommonBits(zero, zero), 128);
}

TEST(AllowedIPsDeathTest, KeysOfAnUnknownSizeAreFatal) {
  // This style runs the test binary anew for a death check instead of continuing in a bare fork,
  // which matters in a program that also uses threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Table t;
  auto a = NewPeer("A");
  const std::array<uint8_t, 5> five{};
  const std::array<uint8_t, 4> four{};
  const std::array<uint8_t, 16> sixteen{};
  EXPECT_DEATH(t.Lookup(std::span<const uint8_t>(five)), "looking up unknown address type");
  EXPECT_DEATH(t.Lookup(base::Addr()), "looking up unknown address type");
  EXPECT_DEATH(t.Insert(base::Prefix(), a), "inserting unknown address type");
  EXPECT_DEATH(t.Insert(std::span<const uint8_t>(four), 33, a), "inserting invalid prefix length");
  EXPECT_DEATH(t.Remove(base::Prefix(), a.get()), "removing unknown address type");
  // Two refusals are covered: sizes that differ from each other, and equal sizes that are neither
  // 4 nor 16 bytes.
  EXPECT_DEATH(allowedips_internal::CommonBits(four, sixteen), "Wrong size bit string");
  EXPECT_DEATH(allowedips_internal::CommonBits(five, five), "Wrong size bit string");
  // An impossible length given to Remove matches nothing.
  t.Insert(P("10.0.0.0/32"), a);
  t.Remove(std::span<const uint8_t>(four), 40, a.get());
  EXPECT_EQ(Who(t, "10.0.0.0"), "A");
}

// A reference model: every prefix with its owner, and each owner's list order.
class Model {
 public:
  // len is the address size in bytes and keeps an IPv4 key apart from an IPv6 key with the same
  // leading bytes. Equality compares the whole array, so host bits and bytes past len must be
  // zero; Make brings a key into that form.
  struct Key {
    size_t len = 0;
    std::array<uint8_t, 16> bits{};
    int cidr = 0;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      // Whatever equality compares goes into the hash as well: len and cidr into the starting
      // value, the bytes one after another.
      uint64_t h = 1469598103934665603ULL ^ (k.len * 131 + static_cast<size_t>(k.cidr));
      for (uint8_t b : k.bits) h = (h ^ b) * 1099511628211ULL;
      return static_cast<size_t>(h);
    }
  };

  static Key Make(size_t len, std::array<uint8_t, 16> bits, int cidr) {
    for (size_t i = 0; i < 16; ++i) {
      // keep is the number of network bits in byte i. For cidr 45, byte 4 keeps 8 bits, byte 5
      // keeps 45 - 40 = 5 and gets the mask 0xF8, and byte 6 keeps none.
      const int keep = std::clamp(cidr - static_cast<int>(i) * 8, 0, 8);
      bits[i] = i < len ? static_cast<uint8_t>(bits[i] & (0xFF00 >> keep)) : 0;
    }
    return {len, bits, cidr};
  }

  // A known key leaves its old owner's list but keeps its slot; a new one gets the next slot. Both
  // then go to the end of the new owner's list, even if the owner is unchanged, as in the table.
  void Insert(const Key& k, int peer) {
    if (auto it = owner_.find(k); it != owner_.end()) {
      Unlist(k, it->second);
    } else {
      slot_[k] = live_.size();
      live_.push_back(k);
    }
    owner_[k] = peer;
    lists_[peer].push_back(k);
  }
  void Remove(const Key& k, int peer) {
    auto it = owner_.find(k);
    if (it == owner_.end() || it->second != peer) return;
    Unlist(k, peer);
    Forget(k);
  }
  void RemoveByPeer(int peer) {
    // Forget doesn't touch lists_, so walking the list here is sound; it is cleared afterwards in
    // one go.
    for (const auto& k : lists_[peer]) Forget(k);
    lists_[peer].clear();
  }
  // A live prefix and its owner, by index (0 .. Size()-1).
  std::pair<Key, int> At(size_t i) const { return {live_[i], owner_.at(live_[i])}; }
  size_t Size() const { return live_.size(); }
  // Tries every length from the longest down.
  int Lookup(size_t len, const std::array<uint8_t, 16>& addr) const {
    Key k = Make(len, addr, static_cast<int>(len) * 8);
    for (int cidr = static_cast<int>(len) * 8;; --cidr) {
      k.cidr = cidr;
      if (auto it = owner_.find(k); it != owner_.end()) return it->second;
      if (cidr == 0) break;
      // Going from cidr to cidr - 1 turns the last network bit into a host bit, which must be
      // cleared for the key to match a stored one. From 32 to 31 that is bit 31, mask 0x01 in byte
      // 3.
      k.bits[(cidr - 1) / 8] &= static_cast<uint8_t>(~(0x80 >> ((cidr - 1) % 8)));
    }
    return -1;
  }
  // Not const, because the map creates an empty list for a peer it has not met.
  const std::vector<Key>& List(int peer) { return lists_[peer]; }
  bool Has(const Key& k) const { return owner_.count(k) != 0; }

 private:
  void Unlist(const Key& k, int peer) {
    auto& l = lists_[peer];
    // The key must be in this peer's list: erase may not be given the end iterator.
    l.erase(std::find(l.begin(), l.end(), k));
  }
  void Forget(const Key& k) {
    owner_.erase(k);
    const size_t i = slot_.at(k);
    slot_.erase(k);
    // The last live key moves into the gap, which keeps live_ dense at constant cost. Its slot has
    // to be updated too; if the removed key was itself the last, this step would bring its slot
    // back.
    if (i + 1 != live_.size()) {
      live_[i] = live_.back();
      slot_[live_[i]] = i;
    }
    live_.pop_back();
  }
  // owner_, slot_ and live_ hold the same set of keys, and live_[slot_[k]] is k. The dense vector
  // allows a random pick by index; lists_ keeps each peer's keys in insertion order.
  std::unordered_map<Key, int, KeyHash> owner_;
  std::unordered_map<Key, size_t, KeyHash> slot_;
  std::vector<Key> live_;
  std::map<int, std::vector<Key>> lists_;
};

// The fixed seed makes the operations repeatable, and the trace prints it with a failure.
TEST(AllowedIPs, AgreesWithBruteForceUnderRandomChanges) {
  constexpr int kPeers = 8;
  constexpr int kOps = 12000;
  const uint64_t seed = 0x5eed'a11d'1b5ULL;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

  Table t;
  Model m;
  std::vector<Ref> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(NewPeer(std::to_string(i)));
  std::vector<Model::Key> seen;  // every key ever inserted, to derive related ones from

  auto randomAddr = [&](size_t len) {
    std::array<uint8_t, 16> b{};
    for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>(rng());
    if (len == 16 && uniform(0, 3) != 0) {  // mostly one /32, so the IPv6 trie grows deep
      b[0] = 0x20, b[1] = 0x01, b[2] = 0x0d, b[3] = 0xb8;
    }
    return b;
  };
  auto nearAddr = [&](const Model::Key& k) {  // shares a random number of leading bits with k
    std::array<uint8_t, 16> b = k.bits;
    const int total = static_cast<int>(k.len) * 8;
    // Bits before flip stay, bit flip changes for certain and later ones change by chance, so
    // exactly flip leading bits agree.
    const int flip = uniform(0, total - 1);
    b[flip / 8] ^= static_cast<uint8_t>(0x80 >> (flip % 8));
    for (int i = flip + 1; i < total; ++i) {
      if (rng() & 1) b[i / 8] ^= static_cast<uint8_t>(0x80 >> (i % 8));
    }
    return b;
  };
  auto someKey = [&]() {
    const size_t len = uniform(0, 1) ? 4 : 16;
    std::array<uint8_t, 16> b = randomAddr(len);
    // Once there are earlier keys, two draws in three start from one of them. Independent random
    // addresses seldom share long prefixes, so nesting and deep branches would otherwise be rare.
    if (!seen.empty() && uniform(0, 2) != 0) {
      const auto& base = seen[uniform(0, static_cast<int>(seen.size()) - 1)];
      return Model::Make(base.len, nearAddr(base), uniform(0, static_cast<int>(base.len) * 8));
    }
    return Model::Make(len, b, uniform(0, static_cast<int>(len) * 8));
  };
  // Needs at least one live prefix, since the range would otherwise run from 0 to -1.
  auto liveKey = [&]() { return m.At(static_cast<size_t>(uniform(0, static_cast<int>(m.Size()) - 1))); };
  auto span = [](const Model::Key& k) { return std::span<const uint8_t>(k.bits.data(), k.len); };

  auto checkLookups = [&](int n) {
    for (int i = 0; i < n; ++i) {
      size_t len;
      std::array<uint8_t, 16> addr;
      if (!m.Size() == 0 && uniform(0, 1)) {
        const auto k = liveKey().first;
        len = k.len;
        addr = k.bits;  // a random host inside a live prefix
        // Host bits of a stored key are zero, so OR can set any of them while the network part
        // stays within the prefix.
        for (int b = k.cidr; b < static_cast<int>(len) * 8; ++b) {
          if (rng() & 1) addr[b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
        }
      } else {
        len = uniform(0, 1) ? 4 : 16;
        addr = randomAddr(len);
      }
      auto got = t.Lookup(std::span<const uint8_t>(addr.data(), len));
      const int want = m.Lookup(len, addr);
      // Peers are named by their index, which makes the name comparable with the model's number;
      // -1 means no owner.
      ASSERT_EQ(got ? std::stoi(got->name) : -1, want);
    }
  };
  auto checkAll = [&]() {
    ASSERT_EQ(t.CheckInvariants(), "");
    for (int p = 0; p < kPeers; ++p) {
      std::vector<Model::Key> got;
      t.EntriesForPeer(peers[p].get(), [&](const base::Prefix& pre) {
        std::array<uint8_t, 16> b{};
        auto bytes = pre.addr().Bytes();
        std::copy(bytes.begin(), bytes.end(), b.begin());
        got.push_back({bytes.size(), b, pre.bits()});
        return true;
      });
      ASSERT_EQ(got, m.List(p)) << "peer " << p;
      // The table holds a peer exactly while it owns something.
      ASSERT_EQ(peers[p].use_count(), m.List(p).empty() ? 1 : 2) << "peer " << p;
    }
  };

  size_t most = 0;
  for (int op = 0; op < kOps; ++op) {
    const int kind = uniform(0, 99);
    const int peer = uniform(0, kPeers - 1);
    // Operations 2999, 5999, 8999 and 11999 empty a whole peer.
    if (op % 3000 == 2999) {
      t.RemoveByPeer(peers[peer].get());
      m.RemoveByPeer(peer);
    } else if (kind < 60 || m.Size() == 0) {
      auto k = someKey();
      seen.push_back(k);
      t.Insert(span(k), k.cidr, peers[peer]);
      m.Insert(k, peer);
    } else if (kind < 70) {  // give a live prefix to someone, perhaps its owner
      const auto k = liveKey().first;
      t.Insert(span(k), k.cidr, peers[peer]);
      m.Insert(k, peer);
    } else if (kind < 85) {  // remove by the owner, host bits set
      auto [k, owner] = liveKey();
      auto withHost = k;
      // The last address bit is a host bit unless the prefix has full length, where setting it
      // would name another address.
      if (k.cidr < static_cast<int>(k.len) * 8) withHost.bits[k.len - 1] |= 1;
      t.Remove(span(withHost), k.cidr, peers[owner].get());
      m.Remove(k, owner);
    } else {  // removals that must change nothing
      auto [k, owner] = liveKey();
      if (uniform(0, 1)) {
        // The offset from the owner is 1 to 7 modulo 8, which can give any peer but the owner.
        t.Remove(span(k), k.cidr, peers[(owner + 1 + uniform(0, kPeers - 2)) % kPeers].get());
      } else {
        // The neighbouring length is one shorter, or 1 for a /0. That prefix may really be in the
        // table, and removing it would be a real change, so the model is asked first.
        const int other = k.cidr == 0 ? 1 : k.cidr - 1;
        if (!m.Has(Model::Make(k.len, k.bits, other))) t.Remove(span(k), other, peers[owner].get());
      }
    }
    most = std::max(most, m.Size());
    // A failed ASSERT in the lambda leaves just the lambda; this wrapper ends the test as well, at
    // the first difference.
    ASSERT_NO_FATAL_FAILURE(checkLookups(4));
    if (op % 250 == 249) {
      ASSERT_NO_FATAL_FAILURE(checkAll());
    }
  }
  EXPECT_GE(most, 2000u) << most;  // the run did exercise a large table
  ASSERT_NO_FATAL_FAILURE(checkAll());
  ASSERT_NO_FATAL_FAILURE(checkLookups(5000));
}

TEST(AllowedIPs, LookupsStayCorrectWhilePrefixesChange) {
  // Stable: 10.0.0.0/9 and 2001:db8::/33 belong to S. Churn happens only in
  // 10.128.0.0/9 and 2001:db8:8000::/33, over a covering 10.0.0.0/8 and
  // 2001:db8::/32 that also belong to S, so every lookup finds someone.
  Table t;
  auto s = NewPeer("S");
  t.Insert(P("10.0.0.0/8"), s);
  t.Insert(P("10.0.0.0/9"), s);
  t.Insert(P("2001:db8::/32"), s);
  t.Insert(P("2001:db8::/33"), s);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto reader = [&](uint64_t seed) {
    std::mt19937_64 rng(seed);
    for (int i = 0; i < 200000 && !done.load(std::memory_order_relaxed); ++i) {
      // On the stable half the answer must be S itself. On the other half a churn peer is equally
      // right, but no answer at all is an error.
      const bool churnSide = rng() & 1;
      Ref got;
      if (rng() & 1) {
        std::array<uint8_t, 4> a{10, static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()),
                                 static_cast<uint8_t>(rng())};
        a[1] = churnSide ? (a[1] | 0x80) : (a[1] & 0x7f);
        got = t.Lookup(std::span<const uint8_t>(a));
      } else {
        std::array<uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
        for (size_t k = 4; k < 16; ++k) a[k] = static_cast<uint8_t>(rng());
        a[4] = churnSide ? (a[4] | 0x80) : (a[4] & 0x7f);
        got = t.Lookup(std::span<const uint8_t>(a));
      }
      // The churn peers are dropped by the writer; our copy must keep them alive.
      if (!got || (!churnSide && got != s) || got->name.empty()) failures.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (uint64_t i = 0; i < 3; ++i) readers.emplace_back(reader, 1000 + i);

  std::mt19937_64 rng(7);
  for (int round = 0; round < 200; ++round) {
    // The local reference ends with the round. After that the table and any reader's copy are what
    // keep the peer alive.
    auto p = NewPeer("churn" + std::to_string(round));
    for (int i = 0; i < 20; ++i) {
      if (rng() & 1) {
        std::array<uint8_t, 4> a{10, static_cast<uint8_t>(rng() | 0x80), static_cast<uint8_t>(rng()),
                                 static_cast<uint8_t>(rng())};
        // Lengths run from 10 to 32 here and from 34 to 128 for IPv6. Both start beyond the /9 and
        // /33, so churn can't take over a prefix of S.
        t.Insert(std::span<const uint8_t>(a), 10 + static_cast<int>(rng() % 23), p);
      } else {
        std::array<uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
        for (size_t k = 4; k < 16; ++k) a[k] = static_cast<uint8_t>(rng());
        a[4] |= 0x80;
        t.Insert(std::span<const uint8_t>(a), 34 + static_cast<int>(rng() % 95), p);
      }
    }
    if (round % 3 == 0) t.RemoveByPeer(p.get());
    int listed = 0;
    t.EntriesForPeer(p.get(), [&](const base::Prefix& pre) {
      // An emptied peer must list nothing, and another at most its 20 inserts, fewer if a prefix
      // repeats. An invalid prefix adds 100 and so breaks either bound.
      listed += pre.IsValid() ? 1 : 100;
      return true;
    });
    EXPECT_LE(listed, round % 3 == 0 ? 0 : 20);
  }
  // Remove what is left piece by piece while the readers still run.
  for (bool more = true; more;) {
    more = false;
    for (const auto& n : t.Nodes(false)) {
      // Ownerless joints are skipped; they disappear as the prefixes below them are removed.
      if (n.peer != nullptr && n.peer != s.get()) {
        t.Remove(std::span<const uint8_t>(n.bits), n.cidr, n.peer);
        more = true;
      }
    }
    for (const auto& n : t.Nodes(true)) {
      if (n.peer != nullptr && n.peer != s.get()) {
        t.Remove(std::span<const uint8_t>(n.bits), n.cidr, n.peer);
        more = true;
      }
    }
  }
  done = true;
  // The readers use the table and counters by reference, so they must end before the final checks
  // and before those objects go.
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  // What remains is the /8 with the /9, and the /32 with the /33, all owned by S; no joining node
  // may be left behind.
  EXPECT_EQ(t.Nodes(false).size(), 2u);
  EXPECT_EQ(t.Nodes(true).size(), 2u);
  EXPECT_EQ(t.CheckInvariants(), "");
}

}  // namespace
}  // namespace device

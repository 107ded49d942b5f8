// Allowed-IP trie against a naive model: a list of (family, masked prefix, owner).
// Each operation is 1 + 1 + 16 bytes: opcode and peer, length, address bytes.
// Every lookup must name the model's longest match; every owner's prefixes must match.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "device/allowedips.h"

#include "fuzz_seed.h"

namespace {

struct FakePeer {
  int id;
};

// The length of bits, 4 or 16, stands for the address family. The model holds at most one entry
// for a given bits and cidr.
struct Entry {
  std::vector<uint8_t> bits;  // masked
  int cidr;
  int peer;
};

// Clears the bits beyond cidr, byte by byte. For /20, byte 1 keeps 8 bits (0xff), byte 2 keeps 4
// (0xff00 >> 4, cast to 0xf0) and byte 3 is clamped to none (0x00).
std::vector<uint8_t> masked(const uint8_t* ip, size_t len, int cidr) {
  std::vector<uint8_t> b(ip, ip + len);
  for (size_t i = 0; i < len; ++i) {
    const int keep = std::clamp(cidr - static_cast<int>(i) * 8, 0, 8);
    b[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kOp = 18;
  constexpr int kPeers = 4;
  std::vector<std::shared_ptr<FakePeer>> peers;
  for (int i = 0; i < kPeers; ++i) peers.push_back(std::make_shared<FakePeer>(FakePeer{i}));
  device::AllowedIPsT<FakePeer> table;
  std::vector<Entry> model;

  // Trailing bytes short of a whole operation are ignored.
  for (size_t off = 0; off + kOp <= size; off += kOp) {
    const uint8_t* op = data + off;
    const int kind = op[0] & 7;
    const int peer = (op[0] >> 3) % kPeers;
    const bool v6 = op[1] & 0x80;
    const size_t len = v6 ? 16 : 4;
    // The modulus keeps cidr in range for the family: for IPv4, 0x38 is 56, and 56 % 33 gives /23.
    const int cidr = (op[1] & 0x7f) % (static_cast<int>(len) * 8 + 1);
    const uint8_t* ip = op + 2;
    switch (kind) {
      case 0:
      case 1:
      case 2: {  // insert
        table.Insert({ip, len}, cidr, peers[peer]);
        const auto b = masked(ip, len, cidr);
        auto it = std::find_if(model.begin(), model.end(), [&](const Entry& e) { return e.cidr == cidr && e.bits == b; });
        // A prefix has one owner, so inserting it again moves it to the new peer.
        if (it != model.end()) model.erase(it);
        model.push_back({b, cidr, peer});
        break;
      }
      case 3:
      case 4: {  // remove (only the owner's)
        table.Remove({ip, len}, cidr, peers[peer].get());
        const auto b = masked(ip, len, cidr);
        // A remove naming a peer that does not own the prefix must leave it in place.
        std::erase_if(model, [&](const Entry& e) { return e.cidr == cidr && e.bits == b && e.peer == peer; });
        break;
      }
      case 5: {
        table.RemoveByPeer(peers[peer].get());
        std::erase_if(model, [&](const Entry& e) { return e.peer == peer; });
        break;
      }
      default: {  // lookup
        const Entry* best = nullptr;
        for (const Entry& e : model) {
          // Two different prefixes of equal length cannot both match one address, so skipping ties
          // loses nothing.
          if (e.bits.size() != len || (best && best->cidr >= e.cidr)) continue;
          if (masked(ip, len, e.cidr) == e.bits) best = &e;
        }
        auto got = table.Lookup(std::span<const uint8_t>(ip, len));
        // Presence is compared first, so the next check reads got only when both sides found an
        // owner.
        if ((best == nullptr) != (got == nullptr)) __builtin_trap();
        if (best && got->id != best->peer) __builtin_trap();
      }
    }
  }
  if (!table.CheckInvariants().empty()) __builtin_trap();
  for (int p = 0; p < kPeers; ++p) {
    // Sets make the comparison independent of the order in which the table lists its prefixes.
    std::set<std::pair<std::vector<uint8_t>, int>> want, got;
    for (const Entry& e : model) {
      if (e.peer == p) want.insert({e.bits, e.cidr});
    }
    table.EntriesForPeer(peers[p].get(), [&](const base::Prefix& pre) {
      auto b = pre.addr().Bytes();
      got.insert({std::vector<uint8_t>(b.begin(), b.end()), pre.bits()});
      return true;
    });
    if (want != got) __builtin_trap();
  }
  return 0;
}

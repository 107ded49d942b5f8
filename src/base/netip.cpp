/*
 * Turns text and raw bytes into IP addresses, prefixes and address-port pairs, prints them back,
 * and orders and hashes addresses. AddrPort::Parse and Prefix::Parse cut at the last separator and
 * hand the front part to Addr::Parse, which picks ParseV4 or ParseV6. Those two return nullptr on
 * success or a fixed reason, which the caller wraps in an error quoting the whole input. An IPv4
 * address occupies the first four of sixteen stored bytes, so the bytes mean nothing without the
 * kind. An IPv4-mapped IPv6 address stays IPv6 until Unmap is called.
 */
#include "base/netip.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"
#include "base/format.h"

namespace base {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict dotted quad: four decimal fields 0..255, no leading zeros (they read as octal elsewhere).
const char* ParseV4(std::string_view s, uint8_t out[4]) {
  int field = 0;
  size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return "IPv4 field must have at least one digit";
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Stopping at a fourth digit keeps v at 999 or less, so it cannot overflow; 256 to 999 are
      // caught after the loop.
      if (i - start >= 3) return "IPv4 field has value >255";
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    // A lone "0" passes, while "00" and "01" do not.
    if (i - start > 1 && s[start] == '0') return "IPv4 field has octet with leading zero";
    if (v > 255) return "IPv4 field has value >255";
    out[field++] = static_cast<uint8_t>(v);
    if (field == 4) break;
    if (i >= s.size() || s[i] != '.') return "IPv4 address too short";
    ++i;
  }
  if (i != s.size()) return s[i] == '.' ? "IPv4 address too long" : "unexpected character";
  return nullptr;
}

// Writes groups from the left as they are read, remembers where "::" stood, and opens the gap at
// the end once the number of bytes is known. The caller must have cut off any zone, since '%' is
// refused here.
const char* ParseV6(std::string_view s, uint8_t out[16]) {
  std::memset(out, 0, 16);
  int ellipsis = -1;  // byte offset where "::" sits
  int n = 0;          // bytes written
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    // A bare "::" is complete already: the memset above made it all zeros.
    if (i == s.size()) return nullptr;
  }
  while (i < s.size()) {
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      // The limit is on digits, not value, so "00001" is refused as well.
      if (i - start >= 4) return "IPv6 field has value >=2^16";
      v = v * 16 + static_cast<unsigned>(HexValue(s[i]));
      ++i;
    }
    // Catches a single leading colon, as in ":1", and a third colon in a row, as in "1:::2".
    if (i == start) return "each colon-separated field must have at least one digit";
    if (i < s.size() && s[i] == '.') {
      // Embedded IPv4 in the last 32 bits.
      if (ellipsis < 0 && n != 12) return "embedded IPv4 address must replace the final 2 fields";
      if (n + 4 > 16) return "too many hex fields to fit an embedded IPv4 at the end";
      // The digits just read as hexadecimal are read again from `start` as decimal. ParseV4
      // accepts only if it uses up the rest of the text, which is why the loop can end here.
      if (const char* why = ParseV4(s.substr(start), out + n)) return why;
      n += 4;
      i = s.size();
      break;
    }
    if (n + 2 > 16) return "IPv6 address too long";
    out[n] = static_cast<uint8_t>(v >> 8);
    out[n + 1] = static_cast<uint8_t>(v);
    n += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return "unexpected character, want colon";
    ++i;
    // A single colon at the end is an error, but a "::" at the end is fine and leaves the loop
    // below.
    if (i == s.size()) return "colon must be followed by more characters";
    if (s[i] == ':') {
      if (ellipsis >= 0) return "multiple :: in address";
      ellipsis = n;
      ++i;
      if (i == s.size()) break;
    }
  }
  if (ellipsis >= 0) {
    // With all 16 bytes written there is no gap left for "::" to stand for.
    if (n == 16) return "the :: must expand to at least one field of zeros";
    int tail = n - ellipsis;
    // Moves the groups after "::" to the end, then zeroes the gap. For "1::2", n is 4 and ellipsis
    // is 2, so the two tail bytes go to offsets 14 and 15 and the 12 bytes from offset 2 are
    // cleared. The regions can overlap, hence memmove, and the clearing must come second or it
    // would erase the tail before it is moved.
    std::memmove(out + 16 - tail, out + ellipsis, static_cast<size_t>(tail));
    std::memset(out + ellipsis, 0, static_cast<size_t>(16 - n));
  } else if (n != 16) {
    return "address string too short";
  }
  return nullptr;
}

void AppendV4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    out += std::to_string(b[i]);
  }
}

bool ParsePort(std::string_view s, uint16_t& port) {
  // Five digits give at most 99999, so v cannot overflow. Leading zeros are accepted, and `port`
  // is left alone on failure.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

Addr Addr::V4(const std::array<uint8_t, 4>& b) {
  Addr a;
  a.kind_ = Kind::kV4;
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  return a;
}

Addr Addr::V6(const std::array<uint8_t, 16>& b, std::string zone) {
  Addr a;
  a.kind_ = Kind::kV6;
  a.bytes_ = b;
  a.zone_ = std::move(zone);
  return a;
}

// The length alone chooses the family; any size but 4 or 16 gives a default Addr rather than an
// error.
Addr Addr::FromSlice(std::span<const uint8_t> b) {
  Addr a;
  if (b.size() == 4) {
    a.kind_ = Kind::kV4;
  } else if (b.size() == 16) {
    a.kind_ = Kind::kV6;
  } else {
    return a;
  }
  std::copy(b.begin(), b.end(), a.bytes_.begin());
  return a;
}

Result<Addr> Addr::Parse(std::string_view text) {
  auto fail = [&](const char* why) { return Result<Addr>{Addr(), Errorf("ParseAddr(%q): %s", text, why)}; };
  if (text.empty()) return fail("unable to parse IP");
  bool v6 = false;
  for (char c : text) {
    if (c == ':') {
      v6 = true;
      break;
    }
    if (c == '%') break;
  }
  if (!v6) {
    if (text.find('%') != std::string_view::npos) return fail("IPv4 addresses can't have a zone");
    uint8_t b[4];
    if (const char* why = ParseV4(text, b)) return fail(why);
    return {V4({b[0], b[1], b[2], b[3]}), {}};
  }
  std::string_view body = text;
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    body = text.substr(0, pct);
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return fail("zone must be a non-empty string");
  }
  std::array<uint8_t, 16> b{};
  if (const char* why = ParseV6(body, b.data())) return fail(why);
  return {V6(b, std::move(zone)), {}};
}

bool Addr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i]) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

// The result carries no zone, even if the mapped address had one.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::array<uint8_t, 16> Addr::As16() const {
  if (!Is4()) return bytes_;
  std::array<uint8_t, 16> r{};
  r[10] = r[11] = 0xff;
  std::copy(bytes_.begin(), bytes_.begin() + 4, r.begin() + 12);
  return r;
}

std::array<uint8_t, 4> Addr::As4() const {
  if (Is4()) return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  if (Is4In6()) return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
  return {};
}

Addr Addr::WithZone(std::string zone) const {
  if (!Is6()) return *this;
  Addr a = *this;
  a.zone_ = std::move(zone);
  return a;
}

std::string Addr::String() const {
  std::string out;
  if (Is4()) {
    AppendV4(out, bytes_.data());
    return out;
  }
  if (!Is6()) return "invalid IP";
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, bytes_.data() + 12);
  } else {
    uint16_t g[8];
    for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // Longest run of zero groups, first one on a tie, only if at least two long.
    int best = -1, bestLen = 0;
    for (int i = 0; i < 8;) {
      if (g[i]) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && g[j] == 0) ++j;
      // The strict comparison keeps the first of two equal runs: 2001:db8:0:0:1:0:0:1 prints as
      // 2001:db8::1:0:0:1.
      if (j - i > bestLen) {
        best = i;
        bestLen = j - i;
      }
      i = j;
    }
    if (bestLen < 2) best = -1;
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        // Leaves i on the last group of the run, so the loop's increment steps past it.
        i += bestLen - 1;
        continue;
      }
      // "::" already supplies the colon for the group right after the run. With no run chosen,
      // best + bestLen is at most 0 and suppresses nothing.
      if (i && i != best + bestLen) out += ':';
      uint16_t v = g[i];
      bool started = false;
      for (int shift = 12; shift >= 0; shift -= 4) {
        int d = (v >> shift) & 15;
        // Skips leading zeros but always prints the last digit, so 0x0db8 gives "db8" and 0 gives
        // "0".
        if (d || started || shift == 0) {
          out += kHexDigits[d];
          started = true;
        }
      }
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

// All sixteen bytes are compared for IPv4 too, so whatever builds an IPv4 address must leave the
// unused twelve at their default.
std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
  if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

Result<Prefix> Prefix::Parse(std::string_view text) {
  auto fail = [&](const char* why) { return Result<Prefix>{Prefix(), Errorf("netip.ParsePrefix(%q): %s", text, why)}; };
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  auto [addr, err] = Addr::Parse(text.substr(0, slash));
  if (err) return {Prefix(), Errorf("netip.ParsePrefix(%q): %w", text, err)};
  if (!addr.Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return fail("bad bits after slash");
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return fail("bad bits after slash");
    n = n * 10 + (c - '0');
  }
  if (bits.size() > 1 && bits[0] == '0') return fail("bad bits after slash");
  if (n > addr.BitLen()) return fail("prefix length out of range");
  return {Prefix(std::move(addr), n), {}};
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return Prefix();
  std::array<uint8_t, 16> b{};
  auto src = addr_.Bytes();
  std::copy(src.begin(), src.end(), b.begin());
  for (int i = 0; i < static_cast<int>(src.size()); ++i) {
    // The number of leading bits of byte i that survive. For /20, bytes 0 and 1 keep 8, byte 2
    // keeps 4 (0xff00 >> 4 cut to a byte is 0xf0), and later ones keep 0.
    int keep = std::clamp(bits_ - 8 * i, 0, 8);
    b[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  Addr a = Addr::FromSlice(std::span<const uint8_t>(b.data(), src.size()));
  return Prefix(std::move(a), bits_);
}

// Families must match, so an IPv4 prefix does not contain a mapped IPv6 address unless the caller
// unmaps it first. Bits past the length are ignored on both sides, and a length of 0 matches every
// zoneless address of the family.
bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || !a.IsValid() || a.Is4() != addr_.Is4() || !a.Zone().empty()) return false;
  auto p = addr_.Bytes();
  auto q = a.Bytes();
  int bits = bits_;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = static_cast<uint8_t>(0xff00 >> std::min(bits, 8));
    if ((p[i] ^ q[i]) & mask) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  auto fail = [&](const char* why) { return Result<AddrPort>{AddrPort(), Errorf("invalid ip:port %q, %s", text, why)}; };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  bool bracketed = false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  } else if (!host.empty() && (host.front() == '[' || host.back() == ']')) {
    return fail("unbalanced brackets");
  }
  uint16_t p = 0;
  if (!ParsePort(port, p)) return fail("invalid port");
  auto [addr, err] = Addr::Parse(host);
  if (err) return {AddrPort(), Errorf("invalid ip:port %q: %w", text, err)};
  if (bracketed && addr.Is4()) return fail("square brackets can only be used with IPv6 addresses");
  // Without brackets the last colon is ambiguous: "1::2:80" could be an address alone or 1::2 with
  // port 80.
  if (!bracketed && addr.Is6()) return fail("IPv6 addresses must be surrounded by square brackets");
  return {AddrPort(std::move(addr), p), {}};
}

std::string AddrPort::String() const {
  if (addr_.Is4()) return addr_.String() + ":" + std::to_string(port_);
  if (addr_.Is6()) return "[" + addr_.String() + "]:" + std::to_string(port_);
  return "invalid AddrPort";
}

namespace {

// Made once, on first use, and safely when threads race to it. Default-constructed hashers share
// it and so agree on every hash, but the values differ from one process to the next and must not
// be stored.
const AddrHash::Key& processHashKey() {
  static const AddrHash::Key key = [] {
    AddrHash::Key k;
    crypto::RandomBytes(k);
    return k;
  }();
  return key;
}

}  // namespace

AddrHash::AddrHash() : key_(processHashKey()) {}

// Family, address bytes, port and zone each have their own place in the input, so distinct
// keys give distinct inputs; a zone too long to copy is replaced, flagged, by its own keyed hash.
size_t AddrHash::hash(const Addr& a, const uint16_t* port) const noexcept {
  constexpr size_t kInline = 64;
  uint8_t buf[1 + 16 + 2 + kInline];
  size_t n = 0;
  const std::string& zone = a.Zone();
  const bool longZone = zone.size() > kInline;
  // The bit lengths 32 and 128 leave the two low bits free for flags. They keep an address without
  // a port apart from one with a port, and an eight-byte zone apart from the eight-byte hash of a
  // long one.
  buf[n++] = static_cast<uint8_t>(a.BitLen() | (port ? 1 : 0) | (longZone ? 2 : 0));
  const auto b = a.Bytes();
  std::copy(b.begin(), b.end(), buf + n);
  n += b.size();
  if (port) {
    buf[n++] = static_cast<uint8_t>(*port);
    buf[n++] = static_cast<uint8_t>(*port >> 8);
  }
  if (!longZone) {
    std::memcpy(buf + n, zone.data(), zone.size());
    n += zone.size();
  } else {
    // Zones are interface names or numbers; a longer one is hashed on its own first.
    const uint64_t z = crypto::ShortHash(key_, std::span(reinterpret_cast<const uint8_t*>(zone.data()), zone.size()));
    std::memcpy(buf + n, &z, sizeof z);
    n += sizeof z;
  }
  return static_cast<size_t>(crypto::ShortHash(key_, std::span<const uint8_t>(buf, n)));
}

}  // namespace base

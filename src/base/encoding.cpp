#include "base/encoding.h"

#include "base/crypto.h"
#include "base/format.h"

namespace base {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Callers cast to unsigned char first, so bytes above 0x7f arrive as positive values, fall through
// to -1 and print correctly in InvalidHexByte.
int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int B64Val(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Names where, never what: the text may be a key, and one character of it is already too much.
Error InvalidHexByte(size_t at) {
  return Errorf("encoding/hex: invalid byte at position %d", static_cast<uint64_t>(at));
}

// Wipes what it holds when it goes, however the decode ends.
struct WipedBytes {
  std::vector<uint8_t> bytes;
  ~WipedBytes() { crypto::Wipe(bytes.data(), bytes.size()); }
};

}  // namespace

std::string HexEncode(std::span<const uint8_t> data) {
  std::string out(data.size() * 2, '\0');
  for (size_t i = 0; i < data.size(); ++i) {
    out[2 * i] = kHex[data[i] >> 4];
    out[2 * i + 1] = kHex[data[i] & 15];
  }
  return out;
}

Error HexDecode(std::string_view text, std::vector<uint8_t>& out) {
  // Invalid characters are reported before an odd length, scanning the complete pairs first.
  const size_t pairs = text.size() / 2;
  WipedBytes r{std::vector<uint8_t>(pairs)};
  for (size_t i = 0; i < pairs; ++i) {
    int hi = HexVal(static_cast<unsigned char>(text[2 * i]));
    if (hi < 0) return InvalidHexByte(2 * i);
    int lo = HexVal(static_cast<unsigned char>(text[2 * i + 1]));
    if (lo < 0) return InvalidHexByte(2 * i + 1);
    r.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  if (text.size() % 2) {
    if (HexVal(static_cast<unsigned char>(text.back())) < 0) return InvalidHexByte(text.size() - 1);
    return Error::New("encoding/hex: odd length hex string");
  }
  // What `out` held goes too: it is replaced, and may have been a key as well.
  crypto::Wipe(out.data(), out.size());
  out.swap(r.bytes);
  return {};
}

Result<std::vector<uint8_t>> HexDecode(std::string_view text) {
  Result<std::vector<uint8_t>> r;
  r.err = HexDecode(text, r.value);
  return r;
}

std::string Base64Encode(std::span<const uint8_t> data, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, exact with
  // padding and slightly generous without.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8 | data[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest) {
    // One or two leftover bytes go to the top of the 24-bit group, with zeros below. One byte
    // yields two characters and two "=", two bytes yield three characters and one "=".
    uint32_t v = static_cast<uint32_t>(data[i]) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(data[i + 1]) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    if (rest == 2) out += kB64[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  auto corrupt = [](size_t at) {
    return Result<std::vector<uint8_t>>{{}, Errorf("illegal base64 data at input byte %d", static_cast<uint64_t>(at))};
  };
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int have = 0;
    for (; have < 4; ++have) {
      // Text that ends inside a group is an error at the position of the missing character, which
      // is how unpadded input is refused.
      if (i + have >= text.size()) return corrupt(i + have);
      unsigned char c = static_cast<unsigned char>(text[i + have]);
      if (c == '=') break;
      v[have] = B64Val(c);
      if (v[have] < 0) return corrupt(i + have);
    }
    if (have < 4) {
      // Padding: only in the last quantum, after two or three characters, and filling it.
      if (have < 2) return corrupt(i + have);
      for (size_t k = i + have; k < i + 4; ++k) {
        if (k >= text.size() || text[k] != '=') return corrupt(k);
      }
      // Anything after a padded group is rejected, so two encoded strings joined together do not
      // decode as one.
      if (i + 4 != text.size()) return corrupt(i + 4);
    }
    uint32_t bits = 0;
    for (int k = 0; k < have; ++k) bits |= static_cast<uint32_t>(v[k]) << (18 - 6 * k);
    // Non-canonical: bits below the last decoded byte must be zero.
    if ((have == 2 && (bits & 0xffff)) || (have == 3 && (bits & 0xff))) return corrupt(i + have - 1);
    out.push_back(static_cast<uint8_t>(bits >> 16));
    if (have >= 3) out.push_back(static_cast<uint8_t>(bits >> 8));
    if (have == 4) out.push_back(static_cast<uint8_t>(bits));
  }
  return {std::move(out), {}};
}

}  // namespace base

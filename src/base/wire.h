// Fixed-width integers on the wire: little- and big-endian loads and stores on spans of
// exactly their width, and a bounds-checked reader and writer for layouts read from outside.
// Lengths that come from outside are checked here once; a short input fails, it is never
// read past.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace base {

using Bytes2 = std::span<const uint8_t, 2>;
using Bytes4 = std::span<const uint8_t, 4>;
using Bytes8 = std::span<const uint8_t, 8>;

constexpr uint16_t LoadLE16(Bytes2 b) { return static_cast<uint16_t>(b[0] | b[1] << 8); }
constexpr uint32_t LoadLE32(Bytes4 b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}
constexpr uint64_t LoadLE64(Bytes8 b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | b[static_cast<size_t>(i)];
  return v;
}
constexpr uint16_t LoadBE16(Bytes2 b) { return static_cast<uint16_t>(b[0] << 8 | b[1]); }
constexpr uint32_t LoadBE32(Bytes4 b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}
constexpr uint64_t LoadBE64(Bytes8 b) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[i];
  return v;
}

constexpr void StoreLE16(std::span<uint8_t, 2> b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v);
  b[1] = static_cast<uint8_t>(v >> 8);
}
constexpr void StoreLE32(std::span<uint8_t, 4> b, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void StoreLE64(std::span<uint8_t, 8> b, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
}
constexpr void StoreBE16(std::span<uint8_t, 2> b, uint16_t v) {
  b[0] = static_cast<uint8_t>(v >> 8);
  b[1] = static_cast<uint8_t>(v);
}
constexpr void StoreBE32(std::span<uint8_t, 4> b, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
constexpr void StoreBE64(std::span<uint8_t, 8> b, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

// Reads a layout front to back. Every take either yields all its bytes or fails and leaves
// the reader where it was; an exact layout ends with Done().
class WireReader {
 public:
  explicit WireReader(std::span<const uint8_t> data) : rest_(data) {}

  // The next n bytes, or false when fewer remain.
  bool Take(size_t n, std::span<const uint8_t>* out) {
    if (rest_.size() < n) return false;
    *out = rest_.first(n);
    rest_ = rest_.subspan(n);
    return true;
  }
  // The next N bytes copied into out (an array or a fixed span), or false.
  template <size_t N>
  bool Copy(std::span<uint8_t, N> out) {
    std::span<const uint8_t> b;
    if (!Take(N, &b)) return false;
    std::memcpy(out.data(), b.data(), N);
    return true;
  }
  bool Skip(size_t n) {
    std::span<const uint8_t> b;
    return Take(n, &b);
  }
  bool LE32(uint32_t* v) { return fixed<4>(v, LoadLE32); }
  bool LE64(uint64_t* v) { return fixed<8>(v, LoadLE64); }
  bool BE16(uint16_t* v) { return fixed<2>(v, LoadBE16); }
  bool BE32(uint32_t* v) { return fixed<4>(v, LoadBE32); }
  bool BE64(uint64_t* v) { return fixed<8>(v, LoadBE64); }

  size_t Remaining() const { return rest_.size(); }
  std::span<const uint8_t> Rest() const { return rest_; }
  // True when everything was read: a layout of exact size has no trailing bytes.
  bool Done() const { return rest_.empty(); }

 private:
  template <size_t N, class T, class Load>
  bool fixed(T* v, Load load) {
    std::span<const uint8_t> b;
    if (!Take(N, &b)) return false;
    *v = load(b.first<N>());
    return true;
  }

  std::span<const uint8_t> rest_;
};

// One field at a byte offset, read only when it lies wholly inside b (false otherwise).
inline bool LE32At(std::span<const uint8_t> b, size_t off, uint32_t* v) {
  WireReader r(b);
  return r.Skip(off) && r.LE32(v);
}
inline bool LE64At(std::span<const uint8_t> b, size_t off, uint64_t* v) {
  WireReader r(b);
  return r.Skip(off) && r.LE64(v);
}
inline bool BE16At(std::span<const uint8_t> b, size_t off, uint16_t* v) {
  WireReader r(b);
  return r.Skip(off) && r.BE16(v);
}

// Writes a layout front to back into a buffer of fixed size; a put that does not fit fails
// and writes nothing.
class WireWriter {
 public:
  explicit WireWriter(std::span<uint8_t> out) : out_(out) {}

  bool Put(std::span<const uint8_t> b) {
    if (out_.size() - written_ < b.size()) return false;
    if (!b.empty()) std::memcpy(out_.data() + written_, b.data(), b.size());
    written_ += b.size();
    return true;
  }
  bool LE32(uint32_t v) { return fixed<4>(v, StoreLE32); }
  bool LE64(uint64_t v) { return fixed<8>(v, StoreLE64); }
  bool BE32(uint32_t v) { return fixed<4>(v, StoreBE32); }
  bool BE64(uint64_t v) { return fixed<8>(v, StoreBE64); }

  size_t Written() const { return written_; }
  // True when the buffer is exactly full.
  bool Done() const { return written_ == out_.size(); }

 private:
  template <size_t N, class T, class Store>
  bool fixed(T v, Store store) {
    if (out_.size() - written_ < N) return false;
    store(out_.subspan(written_).template first<N>(), v);
    written_ += N;
    return true;
  }

  std::span<uint8_t> out_;
  size_t written_ = 0;
};

}  // namespace base

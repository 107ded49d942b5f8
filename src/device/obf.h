// Signature-packet templates: a text of angle-bracket tags ("<b 0xab><t><r 16>")
// parsed into an obfChain whose elements each write one run of bytes. Before
// every handshake initiation each filled template slot yields one datagram.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace device {

// One template element. Elements are immutable once built and safe to use
// from several threads at once.
class obf {
 public:
  virtual ~obf() = default;
  // Bytes written for a data buffer of n bytes.
  virtual size_t ObfuscatedLen(size_t n) const = 0;
  // Writes exactly ObfuscatedLen(data.size()) bytes; dst has exactly that size.
  virtual void Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const = 0;
};

using obfBuilder = base::Result<std::unique_ptr<obf>> (*)(std::string_view arg);

// The tag table: the eight tag names and their builders (obf_tags.h).
const std::unordered_map<std::string_view, obfBuilder>& obfBuilders();

// The count argument of "r", "rc", "rd" and "dz": an optionally signed decimal
// integer. Negative counts and counts above the largest datagram are refused,
// so an element never has a negative or unsendable length.
base::Result<size_t> parseObfLength(std::string_view arg);

class obfChain {
 public:
  std::string Spec;  // the template text exactly as set
  std::vector<std::unique_ptr<obf>> obfs;

  size_t ObfuscatedLen(size_t n) const;
  // Lets each element write its run in order from the start of dst. Returns
  // false, writing nothing, when dst is shorter than ObfuscatedLen(data.size()).
  bool Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const;
  // A fresh signature datagram: the output for an empty data buffer, in a
  // zero-filled buffer of exactly ObfuscatedLen(0) bytes.
  std::vector<uint8_t> SignaturePacket() const;
};

// newObfChain parses a template. A text without any element gives no chain and
// no error (the slot is emptied). Errors: "missing enclosing >" alone when a
// "<" is never closed; otherwise every "empty tag", "unknown tag <%s>" and
// "failed to build <%s>: %w", one per line in tag order; and, for a template
// that parses, one whose signature datagram would exceed the largest datagram.
base::Result<std::shared_ptr<const obfChain>> newObfChain(std::string_view text);

// The five template slots I1..I5 (part of the device's WireProfile). Chains are
// shared between the profiles that hold them; a reader holding a chain keeps it
// alive after a replacement.
class SignatureSlots {
 public:
  static constexpr size_t kCount = 5;

  // Slot 0..4; an out-of-range index reads as empty and stores nothing.
  std::shared_ptr<const obfChain> Load(size_t slot) const;
  void Store(size_t slot, std::shared_ptr<const obfChain> chain);
  // One signature datagram per filled slot, in slot order.
  std::vector<std::vector<uint8_t>> Packets() const;

 private:
  std::array<std::shared_ptr<const obfChain>, kCount> slots_;
};
}  // namespace device

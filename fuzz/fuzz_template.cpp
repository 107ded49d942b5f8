// Signature-template parser: any text either parses into a chain whose
// datagram fits one message buffer and has exactly the advertised length, or
// fails with a message; nothing crashes or allocates without bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "device/obf.h"
#include "device/obf_framing.h"

#include "fuzz_seed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = device::newObfChain(text);
  if (r.err) {
    if (r.value != nullptr || r.err.Message().empty()) std::abort();
    return 0;
  }
  if (!r.value) return 0;
  const auto& chain = *r.value;
  if (chain.Spec != text || chain.obfs.empty()) std::abort();
  if (chain.ObfuscatedLen(0) > device::MaxMessageSize) std::abort();
  if (chain.SignaturePacket().size() != chain.ObfuscatedLen(0)) std::abort();
  // The data-driven tags with a buffer as long as the input.
  std::vector<uint8_t> out(chain.ObfuscatedLen(size));
  if (!chain.Obfuscate(out, {data, size})) std::abort();
  if (!out.empty() && chain.Obfuscate(std::span(out).first(out.size() - 1), {data, size})) std::abort();
  return 0;
}

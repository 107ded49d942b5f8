#include "device/obf.h"

#include <algorithm>

#include "base/format.h"
#include "base/strconv.h"
#include "device/obf_framing.h"

namespace device {

base::Result<size_t> parseObfLength(std::string_view arg) {
  auto n = base::ParseInt64(arg);
  if (n.err) return {0, n.err};
  // Must come before the unsigned cast below, which would turn -1 into 2^64 - 1 and report it as
  // too long.
  if (n.value < 0) return {0, base::Errorf("negative length %d", n.value)};
  if (static_cast<uint64_t>(n.value) > MaxMessageSize) {
    return {0, base::Errorf("length %d is above the largest datagram of %d bytes", n.value, MaxMessageSize)};
  }
  return {static_cast<size_t>(n.value), {}};
}

size_t obfChain::ObfuscatedLen(size_t n) const {
  size_t total = 0;
  for (const auto& o : obfs) total += o->ObfuscatedLen(n);
  return total;
}

bool obfChain::Obfuscate(std::span<uint8_t> dst, std::span<const uint8_t> data) const {
  if (dst.size() < ObfuscatedLen(data.size())) return false;
  size_t at = 0;
  for (const auto& o : obfs) {
    // Each length is taken from the whole data size, so two data elements each write the full
    // buffer. For "<b 0xab><t>" the runs start at 0 and 1 and the total is 5.
    size_t len = o->ObfuscatedLen(data.size());
    o->Obfuscate(dst.subspan(at, len), data);
    at += len;
  }
  return true;
}

std::vector<uint8_t> obfChain::SignaturePacket() const {
  std::vector<uint8_t> out(ObfuscatedLen(0), 0);
  Obfuscate(out, {});
  return out;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !isSpace(s[i])) ++i;
    // Trailing whitespace leaves i equal to start and must not add an empty field. A tag of spaces
    // alone thus gives no fields and is reported as empty.
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace

base::Result<std::shared_ptr<const obfChain>> newObfChain(std::string_view text) {
  auto chain = std::make_shared<obfChain>();
  std::vector<base::Error> errs;
  const auto& builders = obfBuilders();
  size_t pos = 0;
  while (true) {
    // Text outside the brackets is skipped without an error.
    size_t lt = text.find('<', pos);
    if (lt == std::string_view::npos) break;
    // A second "<" before the ">" does not open a new tag: "<b <t>" is tag "b" with argument "<t".
    size_t gt = text.find('>', lt + 1);
    if (gt == std::string_view::npos) return {nullptr, base::Error::New("missing enclosing >")};
    auto f = fields(text.substr(lt + 1, gt - lt - 1));
    pos = gt + 1;
    if (f.empty()) {
      errs.push_back(base::Error::New("empty tag"));
      continue;
    }
    auto it = builders.find(f[0]);
    if (it == builders.end()) {
      errs.push_back(base::Errorf("unknown tag <%s>", f[0]));
      continue;
    }
    // Fields after the first argument are ignored. A missing argument becomes an empty view, and
    // the builder decides whether that is an error.
    auto built = it->second(f.size() > 1 ? f[1] : std::string_view{});
    if (built.err) {
      errs.push_back(base::Errorf("failed to build <%s>: %w", f[0], built.err));
      continue;
    }
    chain->obfs.push_back(std::move(built.value));
  }
  // A lone error is passed on as it is, while several are flattened into one new error that holds
  // only their texts.
  if (errs.size() == 1) return {nullptr, errs[0]};
  if (!errs.empty()) {
    std::string joined = errs[0].Message();
    for (size_t i = 1; i < errs.size(); ++i) joined += "\n" + errs[i].Message();
    return {nullptr, base::Error::New(std::move(joined))};
  }
  if (chain->obfs.empty()) return {nullptr, {}};
  // A signature datagram the binds cannot send would fail every initiation.
  if (size_t len = chain->ObfuscatedLen(0); len > MaxMessageSize) {
    return {nullptr, base::Errorf("signature packet of %d bytes is above the largest datagram of %d bytes", len,
                                  MaxMessageSize)};
  }
  chain->Spec = std::string(text);
  return {std::move(chain), {}};
}

std::shared_ptr<const obfChain> SignatureSlots::Load(size_t slot) const {
  if (slot >= kCount) return nullptr;
  return slots_[slot];
}

void SignatureSlots::Store(size_t slot, std::shared_ptr<const obfChain> chain) {
  if (slot >= kCount) return;
  slots_[slot] = std::move(chain);
}

std::vector<std::vector<uint8_t>> SignatureSlots::Packets() const {
  std::vector<std::vector<uint8_t>> out;
  for (const auto& chain : slots_) {
    if (chain) out.push_back(chain->SignaturePacket());
  }
  return out;
}

}  // namespace device

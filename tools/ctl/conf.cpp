#include "ctl/conf.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>

#if defined(_WIN32)
#include <filesystem>
#include <fstream>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/netip.h"
#include "base/strconv.h"
#include "device/device.h"
#include "device/obf.h"
#include "device/obf_framing.h"
#include "device/uintrange.h"

namespace ctl {
namespace {

// The result is a view into the caller's text, so it must not outlive it. A carriage return counts
// as space, so lines ending in CR LF parse like the others. The cast matters: std::isspace is
// undefined for a negative char, which bytes above 127 can be.
std::string_view trimView(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty items are dropped, so "a,,b," gives a and b, and a blank value gives an empty list rather
// than an error. A caller that needs at least one item has to check for that itself. The parts are
// views into v.
std::vector<std::string_view> splitList(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = v.find(',');
    std::string_view part = trimView(v.substr(0, comma));
    if (!part.empty()) out.push_back(part);
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

base::Result<std::string> number(std::string_view key, std::string_view v, uint64_t max) {
  auto [n, err] = base::ParseUint64(v, 64);
  // The digit test stands beside the parser so that nothing but plain digits passes, whatever else
  // the parser may accept. The number is then printed afresh, which drops leading zeros: "007"
  // becomes "7".
  bool digits = !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (err || !digits || n > max) return {{}, base::Errorf("%s must be a number from 0 to %d", key, max)};
  return {std::to_string(n), {}};
}

base::Result<std::string> range(std::string_view key, std::string_view v) {
  auto [r, err] = device::UintRange::FromString(v);
  if (err) {
    return {{}, base::Errorf("%s must be a number or a range low-high of numbers from 0 to 4294967295 (%s)", key,
                             err.Message())};
  }
  return {r.ToString(), {}};
}

base::Result<std::string> boolean(std::string_view key, std::string_view v) {
  auto [b, err] = base::ParseBool(v);
  if (err) return {{}, base::Errorf("%s must be true or false", key)};
  return {b ? "true" : "false", {}};
}

// Splits host from port, checks the port, then tries the text as a numeric address before asking
// the resolver. An empty resolver is allowed and means that host names are refused.
base::Result<std::string> endpoint(std::string_view v, const Resolver& resolve) {
  std::string_view host, port;
  if (!v.empty() && v.front() == '[') {
    size_t close = v.find(']');
    // A closing bracket must be followed directly by a colon. In "[2001:db8::1]:51820" the bracket
    // closes at index 12, so the host is the 11 characters from index 1 and the port starts at
    // index 14.
    if (close == std::string_view::npos || close + 1 >= v.size() || v[close + 1] != ':') {
      return {{}, base::Errorf("endpoint must be host:port or [IPv6]:port")};
    }
    host = v.substr(1, close - 1);
    port = v.substr(close + 2);
  } else {
    size_t colon = v.rfind(':');
    // Without brackets exactly one colon is accepted. In "2001:db8::1:80" nothing tells whether 80
    // is a port or the last group of the address, so such text is refused.
    if (colon == std::string_view::npos || v.find(':') != colon) {
      return {{}, base::Errorf("endpoint must be host:port or [IPv6]:port")};
    }
    host = v.substr(0, colon);
    port = v.substr(colon + 1);
  }
  if (host.empty()) return {{}, base::Errorf("endpoint must be host:port or [IPv6]:port")};
  // An empty port fails here too, because number() rejects empty text.
  if (auto [p, perr] = number("the endpoint's port", port, 65535); perr) return {{}, perr};
  // Numeric hosts are taken as they are; only names go to the resolver.
  std::string joined = v.front() == '[' ? std::string(v) : std::string(host) + ":" + std::string(port);
  if (v.front() != '[' && host.find(':') == std::string_view::npos) {
    if (auto [ap, aerr] = base::AddrPort::Parse(joined); !aerr) return {ap.String(), {}};
  } else if (auto [ap, aerr] = base::AddrPort::Parse(v); !aerr) {
    return {ap.String(), {}};
  }
  if (!resolve) return {{}, base::Errorf("endpoint host %q is not an address", host)};
  auto [resolved, rerr] = resolve(host, port);
  if (rerr) return {{}, base::Errorf("endpoint host %q does not resolve: %s", host, rerr.Message())};
  return {resolved, {}};
}

base::Result<std::string> prefix(std::string_view key, std::string_view v) {
  auto [p, err] = base::Prefix::Parse(v);
  if (err) return {{}, base::Errorf("%s must be an IP prefix such as 198.18.1.0/24 or 2001:db8::/64, not %q", key, v)};
  return {p.Masked().String(), {}};
}

using Check = base::Result<std::string> (*)(std::string_view key, std::string_view v);

base::Result<std::string> checkKey(std::string_view key, std::string_view v) {
  auto [hex, err] = KeyToHex(v);
  if (err) return {{}, base::Errorf("%s must be a key: 44 base64 characters or 64 hex digits", key)};
  return {hex, {}};
}
bool allZeroHex(std::string_view hex) { return hex.find_first_not_of('0') == std::string_view::npos; }

base::Result<std::string> checkPrivateKey(std::string_view key, std::string_view v) {
  auto [hex, err] = checkKey(key, v);
  if (err) return {{}, err};
  // The engine takes zeros as "no key": the tunnel would silently lose its identity.
  if (allZeroHex(hex)) return {{}, base::Errorf("%s is all zeros, which removes the key; leave it out to keep it", key)};
  return {hex, {}};
}
base::Result<std::string> checkPort(std::string_view key, std::string_view v) { return number(key, v, 65535); }
base::Result<std::string> check32(std::string_view key, std::string_view v) { return number(key, v, 0xffffffffu); }
base::Result<std::string> checkJc(std::string_view key, std::string_view v) {
  return number(key, v, device::kMaxJunkCount);
}
base::Result<std::string> checkJmin(std::string_view key, std::string_view v) {
  return number(key, v, device::MaxMessageSize);
}
base::Result<std::string> checkPrefixLen(std::string_view key, std::string_view v) {
  uint32_t kind = static_cast<uint32_t>(key[1] - '0');
  return number(key, v, device::MaxPrefixLength(kind));
}
base::Result<std::string> checkRange(std::string_view key, std::string_view v) { return range(key, v); }
base::Result<std::string> checkBool(std::string_view key, std::string_view v) { return boolean(key, v); }
base::Result<std::string> checkTemplate(std::string_view key, std::string_view v) {
  auto [chain, err] = device::newObfChain(v);
  if (err) return {{}, base::Errorf("%s is not a valid signature template: %s", key, err.Message())};
  return {std::string(v), {}};
}

// One row of the device key table. The check receives the key as well as the value, so one
// function can serve several rows and still name the right setting in its error.
struct KeyRule {
  const char* key;
  Check check;
};

// The order is the one a get reply uses.
constexpr KeyRule kDeviceRules[] = {
    {"private_key", checkPrivateKey}, {"listen_port", checkPort}, {"fwmark", check32},
    {"jc", checkJc}, {"jmin", checkJmin}, {"jmax", check32},
    {"s1", checkPrefixLen}, {"s2", checkPrefixLen}, {"s3", checkPrefixLen}, {"s4", checkPrefixLen},
    {"h1", checkRange}, {"h2", checkRange}, {"h3", checkRange}, {"h4", checkRange},
    {"i1", checkTemplate}, {"i2", checkTemplate}, {"i3", checkTemplate}, {"i4", checkTemplate},
    {"i5", checkTemplate}, {"header_protection_key", checkKey}, {"content_padding_addition", checkRange},
    {"rekey_after_time", checkRange}, {"rekey_timeout", checkRange}, {"reject_after_time", checkRange},
    {"keepalive_timeout", checkRange}, {"max_handshake_attempts", checkRange},
    {"random_trailers", checkBool}, {"disable_cookies", checkBool},
};

// Null means the key is not in the table. That includes address, mtu, default_route and
// replace_peers, which ParseConf therefore has to handle before it looks here.
const KeyRule* deviceRule(std::string_view key) {
  for (const KeyRule& r : kDeviceRules) {
    if (key == r.key) return &r;
  }
  return nullptr;
}

// Both texts must already be valid ranges, because the parse errors are ignored here. Values that
// went through checkRange and the built-in defaults meet this.
bool rangesOverlap(const std::string& a, const std::string& b) {
  return device::UintRange::FromString(a).value.Overlap(device::UintRange::FromString(b).value);
}

// Checks the device settings that only work together, the way the engine merges them.
base::Error checkTogether(const Conf& conf, std::string_view file) {
  static const char* kHeaders[] = {"h1", "h2", "h3", "h4"};
  static const char* kDefaults[] = {"1", "2", "3", "4"};
  std::string value[4];
  int line[4] = {0, 0, 0, 0};
  for (int i = 0; i < 4; ++i) {
    const ConfLine* l = conf.Device(kHeaders[i]);
    value[i] = l ? l->value : kDefaults[i];
    line[i] = l ? l->line : 0;
  }
  for (int i = 0; i < 4; ++i) {
    for (int j = i + 1; j < 4; ++j) {
      if (!rangesOverlap(value[i], value[j])) continue;
      int at = std::max(line[i], line[j]);
      return base::Errorf("%s:%d: %s (%s) and %s (%s) must not overlap", file, at, kHeaders[i], value[i], kHeaders[j],
                          value[j]);
    }
  }
  const ConfLine* jmin = conf.Device("jmin");
  const ConfLine* jmax = conf.Device("jmax");
  if (jmin && jmax && std::stoul(jmin->value) > std::stoul(jmax->value)) {
    return base::Errorf("%s:%d: jmin (%s) must not be above jmax (%s)", file, std::max(jmin->line, jmax->line),
                        jmin->value, jmax->value);
  }
  const ConfLine* hp = conf.Device("header_protection_key");
  if (hp && !allZeroHex(hp->value)) {
    for (const char* s : {"s1", "s2", "s3", "s4"}) {
      const ConfLine* l = conf.Device(s);
      if (!l || std::stoul(l->value) < 12) {
        return base::Errorf("%s:%d: header_protection_key needs %s of at least 12 bytes", file, hp->line, s);
      }
    }
  }
  return {};
}

// The UDP payload one datagram may have on a 1,500-byte IPv4 path (IPv4 20 + UDP 8 bytes):
// larger ones are fragmented or dropped, and the handshake may never complete.
constexpr uint64_t kPathPayload = 1500 - 20 - 8;

uint64_t deviceNumber(const Conf& conf, std::string_view key) {
  const ConfLine* l = conf.Device(key);
  return l ? std::stoull(l->value) : 0;
}

void addSizeWarnings(Conf& conf, std::string_view file) {
  std::vector<std::string> out;
  const ConfLine* jmax = conf.Device("jmax");
  const ConfLine* jmin = conf.Device("jmin");
  if (deviceNumber(conf, "jc") > 0 && (jmin || jmax)) {
    uint64_t lo = deviceNumber(conf, "jmin"), hi = deviceNumber(conf, "jmax");
    // Junk lengths run from jmin to jmax - 1, or are jmin when jmax is not above it.
    uint64_t largest = std::min<uint64_t>(hi > lo ? hi - 1 : lo, device::MaxMessageSize);
    if (largest > kPathPayload) {
      const ConfLine* at = hi > lo ? jmax : jmin;
      out.push_back(base::Sprintf("%s:%d: junk datagrams of up to %d bytes are larger than the %d a 1500-byte path "
                                  "carries",
                                  file, at->line, largest, kPathPayload));
    }
  }
  struct Prefix {
    const char* key;
    uint64_t message;
    const char* what;
  };
  const int mtu = conf.mtu.value_or(device::DefaultMTU);
  const Prefix prefixes[] = {
      {"s1", device::MessageInitiationSize, "handshake initiations"},
      {"s2", device::MessageResponseSize, "handshake responses"},
      {"s3", device::MessageCookieReplySize, "cookie replies"},
      // A full inner packet (the adapter's MTU) with the transport header and tag.
      {"s4", device::MessageTransportSize + static_cast<uint64_t>(mtu), "full transport packets"},
  };
  for (const Prefix& p : prefixes) {
    const ConfLine* l = conf.Device(p.key);
    if (!l) continue;
    uint64_t size = std::stoull(l->value) + p.message;
    if (size <= kPathPayload) continue;
    std::string hint;
    if (p.key == std::string_view("s4")) {
      int64_t fits = static_cast<int64_t>(kPathPayload - device::MessageTransportSize) - std::stoll(l->value);
      hint = fits >= 576 ? base::Sprintf(" at mtu %d (mtu %d would fit)", mtu, fits) : base::Sprintf(" at mtu %d", mtu);
    }
    out.push_back(base::Sprintf("%s:%d: %s = %s makes %s of %d bytes%s, larger than the %d a 1500-byte path carries",
                                file, l->line, p.key, l->value, p.what, size, hint, kPathPayload));
  }
  conf.warnings.insert(conf.warnings.end(), out.begin(), out.end());
}

// The keys only `up` reads; the engine never sees them.
bool isUpKey(std::string_view key) {
  return key == "address" || key == "mtu" || key == "default_route" || key == "table" || key == "dns" ||
         key == "pre_up" || key == "post_up" || key == "pre_down" || key == "post_down";
}

std::vector<std::string>* hookList(Conf& conf, std::string_view key) {
  if (key == "pre_up") return &conf.preUp;
  if (key == "post_up") return &conf.postUp;
  if (key == "pre_down") return &conf.preDown;
  if (key == "post_down") return &conf.postDown;
  return nullptr;
}

// A search domain as resolvers take it: dot-separated labels of letters, digits, '-' and '_'
// (some zones use it), none empty or longer than 63, 253 in all; one trailing dot is fine.
bool domainName(std::string_view d) {
  if (d.ends_with('.')) d.remove_suffix(1);
  if (d.empty() || d.size() > 253) return false;
  // No top-level domain is all digits: that is a mistyped address.
  std::string_view last = d.substr(d.rfind('.') == std::string_view::npos ? 0 : d.rfind('.') + 1);
  if (last.find_first_not_of("0123456789") == std::string_view::npos) return false;
  while (true) {
    size_t dot = d.find('.');
    std::string_view label = d.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    d.remove_prefix(dot + 1);
  }
}

base::Error addDns(Conf& conf, std::string_view value) {
  std::vector<std::string_view> items = splitList(value);
  if (items.empty()) return base::Errorf("dns is empty; give server addresses, then any search domains");
  bool sawDomain = false;
  for (std::string_view item : items) {
    if (auto [a, err] = base::Addr::Parse(item); !err) {
      std::string text = a.String();
      if (sawDomain) {
        return base::Errorf("dns: the server address %s comes after a search domain; give addresses first", item);
      }
      if (std::find(conf.dnsServers.begin(), conf.dnsServers.end(), text) == conf.dnsServers.end()) {
        conf.dnsServers.push_back(text);
      }
      continue;
    }
    if (!domainName(item)) {
      return base::Errorf("dns: %q is neither an IP address nor a search domain such as example.com", item);
    }
    sawDomain = true;
    std::string d = lower(item);
    if (std::find(conf.dnsSearch.begin(), conf.dnsSearch.end(), d) == conf.dnsSearch.end()) conf.dnsSearch.push_back(d);
  }
  return {};
}

}  // namespace

// Returns null when the file did not set the key. The pointer leads into the device vector, so
// adding or removing entries there can invalidate it.
const ConfLine* Conf::Device(std::string_view key) const {
  for (const ConfLine& l : device) {
    if (l.key == key) return &l;
  }
  return nullptr;
}

// The list is built from the table on first use and lives until the program ends, so callers may
// keep the reference. Its order is the table's order, so moving a row changes what callers see.
const std::vector<std::string>& DeviceKeys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const KeyRule& r : kDeviceRules) k.emplace_back(r.key);
    return k;
  }();
  return keys;
}

bool IsSecretKey(std::string_view key) {
  return key == "private_key" || key == "preshared_key" || key == "header_protection_key";
}

// The length alone selects the encoding: 64 characters are read as hex, 44 as base64. Both end as
// freshly encoded hex, so one key has one spelling whichever way it was written.
base::Result<std::string> KeyToHex(std::string_view text) {
  std::vector<uint8_t> raw;
  if (text.size() == 64) {
    auto [r, err] = base::HexDecode(text);
    if (err) return {{}, base::Errorf("not a key")};
    raw = std::move(r);
  } else if (text.size() == 44) {
    auto [r, err] = base::Base64Decode(text);
    // The length of the text does not settle the length of the key: 44 base64 characters hold 33
    // bytes without padding, 32 with one "=" and 31 with two. Only 32 is accepted.
    if (err || r.size() != 32) return {{}, base::Errorf("not a key")};
    raw = std::move(r);
  } else {
    return {{}, base::Errorf("not a key")};
  }
  std::string hex = base::HexEncode(raw);
  // The wipe has to follow the encoding, which reads these bytes.
  base::crypto::Wipe(raw);
  return {hex, {}};
}

// The key must be in lower case, since the comparisons are exact and no folding is done here. The
// file-only keys address, mtu and default_route are reported as unknown.
base::Result<std::string> NormaliseValue(std::string_view key, std::string_view value, const Resolver& resolve) {
  if (const KeyRule* r = deviceRule(key)) return r->check(key, value);
  if (key == "public_key" || key == "preshared_key") return checkKey(key, value);
  if (key == "endpoint") return endpoint(value, resolve);
  if (key == "allowed_ip") return prefix(key, value);
  if (key == "persistent_keepalive_interval") return range(key, value);
  return {{}, base::Errorf("unknown key %q", key)};
}

base::Result<Conf> ParseConf(std::string_view text, std::string_view file, const Resolver& resolve) {
  enum class Section { kNone, kDevice, kPeer } section = Section::kNone;
  Conf conf;
  std::map<std::string, int> seenDevice;  // key -> line
  std::map<std::string, int> seenPeerKey;
  std::map<std::string, int> seenInPeer;
  bool sawDevice = false;
  int dnsLine = 0, defaultRouteLine = 0, tableLine = 0;
  auto fail = [&](int line, const base::Error& what) -> base::Result<Conf> {
    return {{}, base::Errorf("%s:%d: %s", file, line, what.Message())};
  };
  auto finishPeer = [&]() -> base::Error {
    if (section != Section::kPeer) return {};
    const PeerConf& p = conf.peers.back();
    if (p.publicKey.empty()) return base::Errorf("%s:%d: [peer] without public_key", file, p.line);
    return {};
  };

  // Editors on Windows like to start a UTF-8 file with a byte-order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  int lineNo = 0;
  while (!text.empty() || lineNo == 0) {
    ++lineNo;
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    // No value (base64, hex, template, address) holds a '#': from there on it is a comment.
    std::string_view line = trimView(raw.substr(0, raw.find('#')));
    if (line.empty() || line.front() == ';') {
      if (text.empty()) break;
      continue;
    }
    if (line.front() == '[') {
      if (base::Error e = finishPeer()) return {{}, e};
      std::string name = lower(trimView(line.substr(1, line.size() - (line.back() == ']' ? 2 : 1))));
      if (line.back() != ']') return fail(lineNo, base::Errorf("a section header must end with ]"));
      if (name == "device") {
        if (sawDevice) return fail(lineNo, base::Errorf("[device] given twice"));
        sawDevice = true;
        section = Section::kDevice;
      } else if (name == "peer") {
        section = Section::kPeer;
        conf.peers.emplace_back();
        conf.peers.back().line = lineNo;
        seenInPeer.clear();
      } else {
        return fail(lineNo, base::Errorf("unknown section [%s] (there are [device] and [peer])", name));
      }
      continue;
    }
    size_t eq = line.find('=');
    // The line is not echoed: it may be a key written without its "=".
    if (eq == std::string_view::npos) return fail(lineNo, base::Errorf("expected key = value"));
    std::string key = lower(trimView(line.substr(0, eq)));
    std::string_view value = trimView(line.substr(eq + 1));
    if (key.empty()) return fail(lineNo, base::Errorf("expected key = value"));
    if (section == Section::kNone) return fail(lineNo, base::Errorf("%s is outside [device] and [peer]", key));

    if (section == Section::kDevice) {
      // These may be given several times: each adds to the ones before.
      if (std::vector<std::string>* hooks = hookList(conf, key)) {
        if (value.empty()) return fail(lineNo, base::Errorf("%s is empty; give a shell command", key));
        // A shell command may hold a '#' ("${#x}"); a trailing comment is the shell's to skip.
        hooks->emplace_back(trimView(raw.substr(raw.find('=') + 1)));
        continue;
      }
      if (key == "dns") {
        if (base::Error e = addDns(conf, value)) return fail(lineNo, e);
        dnsLine = lineNo;
        continue;
      }
      if (auto it = seenDevice.find(key); it != seenDevice.end()) {
        return fail(lineNo, base::Errorf("%s given twice (also on line %d)", key, it->second));
      }
      seenDevice[key] = lineNo;
      if (key == "address") {
        for (std::string_view a : splitList(value)) {
          auto [p, err] = base::Prefix::Parse(a);
          if (err) return fail(lineNo, base::Errorf("address must be an IP address with its prefix length such as 198.18.1.1/24, not %q", a));
          conf.addresses.push_back(p.String());
        }
        if (conf.addresses.empty()) return fail(lineNo, base::Errorf("address is empty"));
        continue;
      }
      if (key == "mtu") {
        auto [n, err] = base::ParseUint64(value, 32);
        if (err || n < 576 || n > 65535) return fail(lineNo, base::Errorf("mtu must be a number from 576 to 65535"));
        conf.mtu = static_cast<int>(n);
        continue;
      }
      if (key == "default_route") {
        auto [b, err] = base::ParseBool(value);
        if (err) return fail(lineNo, base::Errorf("default_route must be true or false"));
        conf.defaultRoute = b;
        defaultRouteLine = lineNo;
        continue;
      }
      if (key == "table") {
        std::string v = lower(value);
        if (v != "off" && v != "auto") {
          return fail(lineNo, base::Errorf("table must be off (no routes) or auto (routes for the allowed IPs), not %q", value));
        }
        conf.addRoutes = v == "auto";
        tableLine = lineNo;
        continue;
      }
      if (key == "replace_peers") {
        return fail(lineNo, base::Errorf("replace_peers is not a file key: setconf replaces the peers, addconf keeps them"));
      }
      const KeyRule* rule = deviceRule(key);
      if (!rule) {
        if (key == "public_key" || key == "endpoint" || key == "allowed_ip") {
          return fail(lineNo, base::Errorf("%s belongs in a [peer] section", key));
        }
        return fail(lineNo, base::Errorf("unknown key %q in [device]", key));
      }
      auto [v, err] = rule->check(key, value);
      if (err) return fail(lineNo, err);
      conf.device.push_back({key, std::move(v), lineNo});
      continue;
    }

    PeerConf& peer = conf.peers.back();
    if (key != "allowed_ip") {
      if (auto it = seenInPeer.find(key); it != seenInPeer.end()) {
        return fail(lineNo, base::Errorf("%s given twice in this [peer] (also on line %d)", key, it->second));
      }
      seenInPeer[key] = lineNo;
    }
    if (key == "public_key") {
      auto [hex, err] = checkKey(key, value);
      if (err) return fail(lineNo, err);
      if (auto it = seenPeerKey.find(hex); it != seenPeerKey.end()) {
        return fail(lineNo, base::Errorf("this public_key has a [peer] already (line %d)", it->second));
      }
      seenPeerKey[hex] = lineNo;
      peer.publicKey = std::move(hex);
    } else if (key == "preshared_key") {
      auto [hex, err] = checkKey(key, value);
      if (err) return fail(lineNo, err);
      peer.presharedKey = std::move(hex);
    } else if (key == "endpoint") {
      auto [ep, err] = endpoint(value, resolve);
      if (err) return fail(lineNo, err);
      peer.endpoint = std::move(ep);
    } else if (key == "allowed_ip") {
      for (std::string_view a : splitList(value)) {
        auto [p, err] = prefix(key, a);
        if (err) return fail(lineNo, err);
        if (std::find(peer.allowedIPs.begin(), peer.allowedIPs.end(), p) == peer.allowedIPs.end()) {
          peer.allowedIPs.push_back(std::move(p));
        }
      }
    } else if (key == "persistent_keepalive_interval") {
      auto [r, err] = range(key, value);
      if (err) return fail(lineNo, err);
      peer.persistentKeepalive = std::move(r);
    } else if (deviceRule(key) || isUpKey(key)) {
      return fail(lineNo, base::Errorf("%s belongs in the [device] section", key));
    } else {
      return fail(lineNo, base::Errorf("unknown key %q in [peer]", key));
    }
  }
  if (base::Error e = finishPeer()) return {{}, e};
  // An empty or comments-only file would otherwise wipe every peer; an empty [device] still can.
  if (!sawDevice && conf.peers.empty()) {
    return {{}, base::Errorf("%s: nothing to apply: there is no [device] or [peer] section", file)};
  }
  if (conf.defaultRoute && !conf.addRoutes) {
    return fail(std::max(defaultRouteLine, tableLine),
                base::Errorf("default_route = true asks for a route and table = off for none; keep one"));
  }
  if (dnsLine != 0 && conf.dnsServers.empty()) {
    return fail(dnsLine, base::Errorf("dns has search domains but no server address"));
  }
  if (base::Error e = checkTogether(conf, file)) return {{}, e};
  addSizeWarnings(conf, file);
  return {std::move(conf), {}};
}

std::string ReadAtMost(std::istream& in, size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() < limit && in) {
    in.read(buf, static_cast<std::streamsize>(std::min(sizeof buf, limit - out.size())));
    out.append(buf, static_cast<size_t>(in.gcount()));
  }
  base::crypto::Wipe(buf, sizeof buf);
  return out;
}

namespace {

base::Error tooLarge(const std::string& path) {
  return base::Errorf("%s: larger than %d bytes, more than any configuration needs", path, kMaxConfBytes);
}

#if defined(_WIN32)
base::Result<ConfFile> readRegular(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::file_status st = fs::status(path, ec);
  if (st.type() == fs::file_type::not_found) return {{}, base::Errorf("%s: cannot be read: no such file", path)};
  if (ec) return {{}, base::Errorf("%s: cannot be read: %s", path, ec.message())};
  if (fs::is_directory(st)) return {{}, base::Errorf("%s: is a directory, not a configuration file", path)};
  if (!fs::is_regular_file(st)) {
    return {{}, base::Errorf("%s: is not a regular file; give a file, or - for standard input", path)};
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) return {{}, base::Errorf("%s: cannot be opened: %s", path, std::strerror(errno))};
  ConfFile out;
  out.text = ReadAtMost(f, kMaxConfBytes + 1);
  if (f.bad()) {
    base::crypto::Wipe(out.text.data(), out.text.size());
    return {{}, base::Errorf("%s: cannot be read", path)};
  }
  return {std::move(out), {}};
}
#else
base::Error notRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return base::Errorf("%s: is a directory, not a configuration file", path);
  const char* kind = S_ISFIFO(mode) ? "a FIFO" : S_ISSOCK(mode) ? "a socket" : (S_ISCHR(mode) || S_ISBLK(mode)) ? "a device" : "not a file";
  return base::Errorf("%s: is %s, not a regular file; give a file, or - for standard input", path, kind);
}

base::Result<ConfFile> readRegular(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {{}, base::Errorf("%s: cannot be read: %s", path, std::strerror(errno))};
  if (!S_ISREG(st.st_mode)) return {{}, notRegular(path, st.st_mode)};
  // Non-blocking, so a FIFO put in the file's place after the check cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {{}, base::Errorf("%s: cannot be opened: %s", path, std::strerror(errno))};
  ConfFile out;
  base::Error err;
  if (::fstat(fd, &st) != 0) {
    err = base::Errorf("%s: cannot be read: %s", path, std::strerror(errno));
  } else if (!S_ISREG(st.st_mode)) {
    err = notRegular(path, st.st_mode);
  } else if (static_cast<uint64_t>(st.st_size) > kMaxConfBytes) {
    err = tooLarge(path);
  } else {
    out.othersMayRead = (st.st_mode & S_IROTH) != 0;
    char buf[65536];
    // Bounded also when the file grows while it is read.
    while (out.text.size() <= kMaxConfBytes) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::Errorf("%s: cannot be read: %s", path, std::strerror(errno));
        break;
      }
      if (n == 0) break;
      out.text.append(buf, static_cast<size_t>(n));
    }
    base::crypto::Wipe(buf, sizeof buf);
  }
  ::close(fd);
  if (err) {
    base::crypto::Wipe(out.text.data(), out.text.size());
    return {{}, err};
  }
  return {std::move(out), {}};
}
#endif

bool holdsKey(const Conf& conf) {
  if (conf.Device("private_key")) return true;
  if (const ConfLine* hp = conf.Device("header_protection_key"); hp && !allZeroHex(hp->value)) return true;
  for (const PeerConf& p : conf.peers) {
    if (p.presharedKey && !allZeroHex(*p.presharedKey)) return true;
  }
  return false;
}

std::string othersMayReadWarning(const std::string& path) {
  return base::Sprintf("%s: anyone on this system may read this file and it holds a key; chmod o-r it", path);
}

}  // namespace

base::Result<ConfFile> ReadConfFile(const std::string& path) {
  auto [file, err] = readRegular(path);
  if (err) return {{}, err};
  if (file.text.size() > kMaxConfBytes) {
    base::crypto::Wipe(file.text.data(), file.text.size());
    return {{}, tooLarge(path)};
  }
  return {std::move(file), {}};
}

base::Result<Conf> LoadConf(const std::string& path, const Resolver& resolve) {
  auto [file, err] = ReadConfFile(path);
  if (err) return {{}, err};
  auto parsed = ParseConf(file.text, path, resolve);
  base::crypto::Wipe(file.text.data(), file.text.size());
  if (!parsed.err && file.othersMayRead && holdsKey(parsed.value)) {
    parsed.value.warnings.push_back(othersMayReadWarning(path));
  }
  return parsed;
}

std::string RawFileWarning(const std::string& path, const ConfFile& file) {
  if (!file.othersMayRead) return "";
  std::string_view text = file.text;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = trimView(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || !IsSecretKey(trimView(line.substr(0, eq)))) continue;
    std::string_view value = trimView(line.substr(eq + 1));
    if (!value.empty() && value.find_first_not_of("0=A") != std::string_view::npos) return othersMayReadWarning(path);
  }
  return "";
}

}  // namespace ctl

#include "ctl/state.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strconv.h"
#include "ctl/conf.h"

namespace ctl {
namespace {

// The keys whose value ParseGetReply rewrites from a number to "true" or "false"; the formatters
// compare against those words.
bool isBoolKey(std::string_view key) { return key == "random_trailers" || key == "disable_cookies"; }

const std::string kZeroKey(64, '0');

std::string plural(int64_t n, const char* unit) {
  return base::Sprintf("%d %s%s", n, unit, n == 1 ? "" : "s");
}

std::string jsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// JSON takes numbers as they are; anything else the engine might answer becomes null.
std::string jsonNumber(std::string_view s) { return allDigits(s) ? std::string(s) : "null"; }

// A single value is a number, so scripts compare it without parsing; a range is its two ends.
std::string jsonRange(std::string_view s) {
  if (allDigits(s)) return std::string(s);
  size_t dash = s.find('-');
  if (dash == std::string_view::npos || !allDigits(s.substr(0, dash)) || !allDigits(s.substr(dash + 1))) return "null";
  return base::Sprintf("{\"min\":%s,\"max\":%s}", s.substr(0, dash), s.substr(dash + 1));
}

// `none` stands in for an empty list, so each format can choose its own word for it.
std::string joinList(const std::vector<std::string>& v, std::string_view sep, std::string_view none) {
  if (v.empty()) return std::string(none);
  std::string out;
  for (const std::string& s : v) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

// Wraps text in a terminal colour sequence and a reset, or returns it unchanged when colour is
// off, so callers need no test of their own.
struct Paint {
  bool on;
  std::string operator()(std::string_view code, std::string_view text) const {
    if (!on) return std::string(text);
    return base::Sprintf("\x1b[%sm%s\x1b[0m", code, text);
  }
};

// Lists the names of the slots i1 to i5 that hold something, not their contents.
std::vector<std::string> signatureSlots(const DeviceState& d) {
  std::vector<std::string> slots;
  for (int i = 1; i <= 5; ++i) {
    std::string key = "i" + std::to_string(i);
    if (!d.Get(key).empty()) slots.push_back(key);
  }
  return slots;
}

// The fallback is the very value compared against, so a reply without this line counts as off.
bool headerProtection(const DeviceState& d) { return d.Get("header_protection_key", kZeroKey) != kZeroKey; }

}  // namespace

// A linear search in which the first match wins. A line that is present but empty returns its
// empty value, not the fallback.
std::string DeviceState::Get(std::string_view key, std::string_view fallback) const {
  for (const auto& [k, v] : lines) {
    if (k == key) return v;
  }
  return std::string(fallback);
}

// The default of a header key is its own digit, so h3 gives "3". The size tests keep longer keys
// that begin with the same letter out of the first two rules.
std::string DefaultValue(std::string_view key) {
  if (key.size() == 2 && key[0] == 'h' && key[1] >= '1' && key[1] <= '4') return std::string(1, key[1]);
  if (key.size() == 2 && key[0] == 'i') return "";
  if (IsSecretKey(key)) return kZeroKey;
  if (isBoolKey(key)) return "false";
  return "0";
}

// Lines before the first public_key describe the device, and each public_key opens a new peer that
// takes the lines after it. Reading ends at an empty line, an errno line or the end of the text. A
// line without '=' fails the whole parse.
base::Result<DeviceState> ParseGetReply(std::string_view reply) {
  DeviceState d;
  PeerState* peer = nullptr;
  while (!reply.empty()) {
    size_t nl = reply.find('\n');
    std::string_view line = reply.substr(0, nl);
    // The last line may lack a newline; then everything left is removed and the loop ends.
    reply.remove_prefix(nl == std::string_view::npos ? reply.size() : nl + 1);
    if (line.empty()) break;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return {{}, base::Errorf("the engine's reply has a line without '='")};
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "errno") break;
    if (key == "public_key") {
      d.peers.emplace_back();
      // Taken anew for each peer, because growing the vector can move its elements and leave an
      // older pointer dangling.
      peer = &d.peers.back();
      peer->publicKey = value;
      continue;
    }
    if (!peer) {
      std::string v(value);
      // The engine sends "1" for true; anything else is stored as "false".
      if (isBoolKey(key)) v = value == "1" ? "true" : "false";
      d.lines.emplace_back(std::string(key), std::move(v));
      continue;
    }
    // Picks the signed or unsigned parser from the field's own type, so the handshake times and
    // the byte counters share one helper.
    auto num = [&](auto& field) {
      if constexpr (std::is_signed_v<std::remove_reference_t<decltype(field)>>) {
        field = base::ParseInt64(value).value;
      } else {
        field = base::ParseUint64(value).value;
      }
    };
    // Peer keys not named here are ignored. The keepalive stays text because it may be a range,
    // and allowed_ip may repeat, each line adding one entry.
    if (key == "preshared_key") peer->presharedKey = value;
    else if (key == "endpoint") peer->endpoint = value;
    else if (key == "last_handshake_time_sec") num(peer->lastHandshakeSec);
    else if (key == "last_handshake_time_nsec") num(peer->lastHandshakeNsec);
    else if (key == "tx_bytes") num(peer->txBytes);
    else if (key == "rx_bytes") num(peer->rxBytes);
    else if (key == "persistent_keepalive_interval") peer->persistentKeepalive = value;
    else if (key == "allowed_ip") peer->allowedIPs.emplace_back(value);
  }
  return {std::move(d), {}};
}

// Goes from the largest unit down, taking whole units and carrying on with the remainder. 90061
// gives "1 day, 1 hour, 1 minute, 1 second"; units that come to zero are left out, so 3605 gives
// "1 hour, 5 seconds". A year counts as 365 days.
std::string HumanDuration(int64_t s) {
  if (s <= 0) return "now";
  const std::array<std::pair<int64_t, const char*>, 5> units = {
      {{365 * 86400, "year"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}}};
  std::string out;
  for (const auto& [size, name] : units) {
    if (s < size) continue;
    if (!out.empty()) out += ", ";
    out += plural(s / size, name);
    s %= size;
  }
  return out;
}

std::string HumanBytes(uint64_t n) {
  static const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (n < 1024) return base::Sprintf("%d B", n);
  double v = static_cast<double>(n) / 1024;
  size_t u = 0;
  // 5242880 starts as 5120 KiB and after one more division prints as "5.00 MiB". The largest
  // 64-bit count is just under 16 EiB, so the unit table is long enough.
  while (v >= 1024 && u + 1 < std::size(kUnits)) {
    v /= 1024;
    ++u;
  }
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2f %s", v, kUnits[u]);
  return buf;
}

std::string HexToBase64(std::string_view hex) {
  auto [raw, err] = base::HexDecode(hex);
  // A key is exactly 32 bytes, or 64 hex digits. Other text is returned as it came, so the caller
  // still has something to show.
  if (err || raw.size() != 32) return std::string(hex);
  std::string out = base::Base64Encode(raw);
  base::crypto::Wipe(raw);
  return out;
}

std::string PublicFromPrivate(std::string_view privateHex) {
  auto [raw, err] = base::HexDecode(privateHex);
  if (err || raw.size() != 32) return "";
  std::array<uint8_t, 32> priv{}, pub{};
  std::memcpy(priv.data(), raw.data(), 32);
  // The decoded bytes are wiped once copied, and the copy is wiped once the public key has been
  // computed.
  base::crypto::Wipe(raw);
  base::crypto::X25519Base(pub, priv);
  base::crypto::Wipe(priv);
  return base::Base64Encode(pub);
}

// The current time comes in through the options, so the same state and options give the same text.
std::string FormatShow(const DeviceState& d, const ShowOptions& opt) {
  Paint paint{opt.color};
  auto field = [&](std::string_view label, const std::string& value) {
    return base::Sprintf("  %s: %s\n", paint("1", label), value);
  };
  std::string out = base::Sprintf("%s: %s\n", paint("32;1", "interface"), paint("32", d.name));
  std::string priv = d.Get("private_key");
  if (!priv.empty()) out += field("public key", PublicFromPrivate(priv));
  out += field("listening port", d.Get("listen_port", "none"));
  if (!d.Get("fwmark").empty()) out += field("fwmark", d.Get("fwmark"));

  std::vector<std::string> slots = signatureSlots(d);
  // A count of "0" replaces the whole junk phrase, since the sizes would mean nothing without
  // datagrams.
  std::string jc = d.Get("jc", "0");
  std::string junk = jc == "0" ? "no junk train"
                               : base::Sprintf("junk train of %s datagrams, %s-%s bytes", jc, d.Get("jmin", "0"),
                                               d.Get("jmax", "0"));
  out += field("obfuscation",
               base::Sprintf("%s; signature datagrams %s; header protection %s; padding %s bytes; random trailers %s",
                             junk, joinList(slots, " ", "none"), headerProtection(d) ? "on" : "off",
                             d.Get("content_padding_addition", "0"), d.Get("random_trailers") == "true" ? "on" : "off"));
  out += field("prefixes and headers",
               base::Sprintf("prefixes %s/%s/%s/%s bytes, header ranges %s / %s / %s / %s", d.Get("s1", "0"),
                             d.Get("s2", "0"), d.Get("s3", "0"), d.Get("s4", "0"), d.Get("h1", "1"), d.Get("h2", "2"),
                             d.Get("h3", "3"), d.Get("h4", "4")));
  if (d.Get("disable_cookies") == "true") out += field("cookies", "disabled");

  for (const PeerState& p : d.peers) {
    out += base::Sprintf("\n%s: %s\n", paint("33;1", "peer"), paint("33", HexToBase64(p.publicKey)));
    // Says only that a preshared key exists; the line is absent when there is none.
    if (p.presharedKey != kZeroKey && !p.presharedKey.empty()) out += field("preshared key", "(hidden)");
    if (!p.endpoint.empty()) out += field("endpoint", p.endpoint);
    out += field("allowed ips", joinList(p.allowedIPs, ", ", "(none)"));
    std::string hs = "never";
    // Zero means no handshake so far. With now at 1000 and a handshake at 936 the difference is
    // 64, shown as "1 minute, 4 seconds ago". A time at or after now, as when the clock was set
    // back, shows as "now" without "ago".
    if (p.lastHandshakeSec != 0) {
      int64_t ago = opt.now - p.lastHandshakeSec;
      hs = ago <= 0 ? "now" : HumanDuration(ago) + " ago";
    }
    out += field("latest handshake", hs);
    out += field("transfer", base::Sprintf("%s received, %s sent", HumanBytes(p.rxBytes), HumanBytes(p.txBytes)));
    if (!p.persistentKeepalive.empty() && p.persistentKeepalive != "0") {
      out += field("persistent keepalive", base::Sprintf("every %s seconds", p.persistentKeepalive));
    }
  }
  return out;
}

// The device line has three fields and a peer line eight, each with one more in front when the
// name is asked for. Missing values are written as words or 0, so the columns keep their places.
std::string FormatDump(const DeviceState& d, bool withName) {
  std::string pre = withName ? d.name + "\t" : "";
  std::string priv = d.Get("private_key");
  std::string out = base::Sprintf("%s%s\t%s\t%s\n", pre, priv.empty() ? "(none)" : PublicFromPrivate(priv),
                                  d.Get("listen_port", "0"), d.Get("fwmark", "off"));
  for (const PeerState& p : d.peers) {
    bool psk = !p.presharedKey.empty() && p.presharedKey != kZeroKey;
    // The handshake is in raw Unix seconds, and received bytes come before sent bytes.
    out += base::Sprintf("%s%s\t%s\t%s\t%s\t%d\t%d\t%d\t%s\n", pre, HexToBase64(p.publicKey),
                         psk ? "(hidden)" : "(none)", p.endpoint.empty() ? "(none)" : p.endpoint,
                         joinList(p.allowedIPs, ",", "(none)"), p.lastHandshakeSec, p.rxBytes, p.txBytes,
                         p.persistentKeepalive.empty() ? "off" : p.persistentKeepalive);
  }
  return out;
}

std::string FormatJSON(const DeviceState& d) {
  auto num = [&](std::string_view key, std::string_view fallback) {
    std::string v = d.Get(key, fallback);
    return v.empty() ? std::string(fallback) : v;
  };
  std::string priv = d.Get("private_key");
  std::string out = "{" + jsonString("interface") + ":" + jsonString(d.name);
  out += ",\"public_key\":" + (priv.empty() ? "null" : jsonString(PublicFromPrivate(priv)));
  out += ",\"listen_port\":" + jsonNumber(num("listen_port", "0")) + ",\"fwmark\":" + jsonNumber(num("fwmark", "0"));
  out += ",\"obfuscation\":{";
  for (const char* k : {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4"}) {
    out += base::Sprintf("%s\"%s\":%s", k == std::string_view("jc") ? "" : ",", k, jsonNumber(num(k, "0")));
  }
  for (const char* h : {"h1", "h2", "h3", "h4"}) out += base::Sprintf(",\"%s\":%s", h, jsonRange(num(h, DefaultValue(h))));
  out += ",\"signatures\":[";
  std::vector<std::string> slots = signatureSlots(d);
  for (size_t i = 0; i < slots.size(); ++i) out += (i ? "," : "") + jsonString(slots[i]);
  out += base::Sprintf("],\"header_protection\":%s,\"content_padding_addition\":%s,\"random_trailers\":%s,"
                       "\"disable_cookies\":%s}",
                       headerProtection(d) ? "true" : "false", jsonRange(num("content_padding_addition", "0")),
                       d.Get("random_trailers") == "true" ? "true" : "false",
                       d.Get("disable_cookies") == "true" ? "true" : "false");
  out += ",\"peers\":[";
  for (size_t i = 0; i < d.peers.size(); ++i) {
    const PeerState& p = d.peers[i];
    bool psk = !p.presharedKey.empty() && p.presharedKey != kZeroKey;
    out += i ? ",{" : "{";
    out += "\"public_key\":" + jsonString(HexToBase64(p.publicKey));
    out += std::string(",\"preshared_key\":") + (psk ? "true" : "false");
    out += ",\"endpoint\":" + (p.endpoint.empty() ? "null" : jsonString(p.endpoint));
    out += ",\"allowed_ips\":[";
    for (size_t j = 0; j < p.allowedIPs.size(); ++j) out += (j ? "," : "") + jsonString(p.allowedIPs[j]);
    out += base::Sprintf("],\"latest_handshake\":%d,\"rx_bytes\":%d,\"tx_bytes\":%d", p.lastHandshakeSec, p.rxBytes,
                         p.txBytes);
    out += ",\"persistent_keepalive_interval\":" +
           (p.persistentKeepalive.empty() ? "null" : jsonRange(p.persistentKeepalive)) + "}";
  }
  return out + "]}";
}

// Writes the device lines in reply order under their own key names, then one section per peer.
// Settings the reply left out are not filled in with defaults.
std::string FormatConf(const DeviceState& d) {
  std::string out = "[device]\n";
  for (const auto& [k, v] : d.lines) {
    // Only keys that IsSecretKey names are converted; other values are written as stored,
    // including the "true" and "false" set by the parser.
    std::string shown = IsSecretKey(k) ? HexToBase64(v) : v;
    out += base::Sprintf("%s = %s\n", k, shown);
  }
  for (const PeerState& p : d.peers) {
    out += "\n[peer]\npublic_key = " + HexToBase64(p.publicKey) + "\n";
    if (!p.presharedKey.empty() && p.presharedKey != kZeroKey) {
      out += "preshared_key = " + HexToBase64(p.presharedKey) + "\n";
    }
    if (!p.endpoint.empty()) out += "endpoint = " + p.endpoint + "\n";
    // Allowed IPs share one comma-separated line, and a peer without any gets no such line.
    if (!p.allowedIPs.empty()) out += "allowed_ip = " + joinList(p.allowedIPs, ", ", "") + "\n";
    if (!p.persistentKeepalive.empty()) out += "persistent_keepalive_interval = " + p.persistentKeepalive + "\n";
  }
  return out;
}

}  // namespace ctl

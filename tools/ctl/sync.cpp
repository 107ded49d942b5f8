/*
 * Turns a parsed configuration into the text of a set request, "key=value" lines opened by "set=1"
 * and closed by a blank line. SetConfRequest and AddConfRequest look only at the file, while
 * SyncConfRequest compares it with the running state and writes the differences. All three write
 * device keys before the first public_key, and peers in file order. Nothing is sent here; the
 * functions only return strings.
 */
#include "ctl/sync.h"

#include <algorithm>

namespace ctl {
namespace {

// Absent from a file, these keep their running values (as the engine has no default to return to).
bool keptWhenAbsent(const std::string& key) {
  return key == "private_key" || key == "listen_port" || key == "fwmark";
}

void line(std::string& out, std::string_view key, std::string_view value) {
  out.append(key);
  out += '=';
  out.append(value);
  out += '\n';
}

// The public_key line comes first because it selects the peer that the lines after it apply to.
// For the same reason replace_allowed_ips precedes the allowed_ip lines: it empties the list that
// they then fill.
void peerLines(std::string& out, const PeerConf& p, bool replaceAllowed) {
  line(out, "public_key", p.publicKey);
  if (p.presharedKey) line(out, "preshared_key", *p.presharedKey);
  if (p.endpoint) line(out, "endpoint", *p.endpoint);
  if (p.persistentKeepalive) line(out, "persistent_keepalive_interval", *p.persistentKeepalive);
  if (replaceAllowed) line(out, "replace_allowed_ips", "true");
  for (const std::string& a : p.allowedIPs) line(out, "allowed_ip", a);
}

const std::string kZeroKey(64, '0');

}  // namespace

std::string SetConfRequest(const Conf& conf) {
  std::string out = "set=1\n";
  for (const std::string& key : DeviceKeys()) {
    const ConfLine* l = conf.Device(key);
    if (l) line(out, key, l->value);
    else if (!keptWhenAbsent(key)) line(out, key, DefaultValue(key));
  }
  line(out, "replace_peers", "true");
  for (const PeerConf& p : conf.peers) peerLines(out, p, true);
  return out + "\n";
}

std::string AddConfRequest(const Conf& conf) {
  std::string out = "set=1\n";
  for (const ConfLine& l : conf.device) line(out, l.key, l.value);
  for (const PeerConf& p : conf.peers) peerLines(out, p, false);
  return out + "\n";
}

std::string SyncConfRequest(const Conf& conf, const DeviceState& cur) {
  std::string out;
  for (const std::string& key : DeviceKeys()) {
    const ConfLine* l = conf.Device(key);
    if (!l && keptWhenAbsent(key)) continue;
    std::string want = l ? l->value : DefaultValue(key);
    // A key missing from the running state is compared as its default, so a file that spells out
    // the default adds no line.
    if (want != cur.Get(key, DefaultValue(key))) line(out, key, want);
  }
  for (const PeerState& p : cur.peers) {
    bool wanted = std::any_of(conf.peers.begin(), conf.peers.end(),
                              [&](const PeerConf& c) { return c.publicKey == p.publicKey; });
    if (!wanted) {
      line(out, "public_key", p.publicKey);
      line(out, "remove", "true");
    }
  }
  for (const PeerConf& want : conf.peers) {
    auto it = std::find_if(cur.peers.begin(), cur.peers.end(),
                           [&](const PeerState& p) { return p.publicKey == want.publicKey; });
    // A peer not yet running has no allowed IPs to replace, so its lines go out in full without
    // the replace flag.
    if (it == cur.peers.end()) {
      peerLines(out, want, false);
      continue;
    }
    // Differences are gathered apart from the request, so that public_key is written only once at
    // least one is found.
    std::string changes;
    std::string psk = want.presharedKey.value_or(kZeroKey);
    if (psk != (it->presharedKey.empty() ? kZeroKey : it->presharedKey)) line(changes, "preshared_key", psk);
    // An endpoint the file leaves out is the one the peer roamed to: kept.
    if (want.endpoint && *want.endpoint != it->endpoint) line(changes, "endpoint", *want.endpoint);
    // Absent and "0" mean the same on both sides: a running "25" with no value in the file yields
    // persistent_keepalive_interval=0.
    std::string keepalive = want.persistentKeepalive.value_or("0");
    if (keepalive != (it->persistentKeepalive.empty() ? "0" : it->persistentKeepalive)) {
      line(changes, "persistent_keepalive_interval", keepalive);
    }
    for (const std::string& a : it->allowedIPs) {
      if (std::find(want.allowedIPs.begin(), want.allowedIPs.end(), a) == want.allowedIPs.end()) {
        line(changes, "allowed_ip", "-" + a);
      }
    }
    for (const std::string& a : want.allowedIPs) {
      if (std::find(it->allowedIPs.begin(), it->allowedIPs.end(), a) == it->allowedIPs.end()) {
        line(changes, "allowed_ip", a);
      }
    }
    if (changes.empty()) continue;
    line(out, "public_key", want.publicKey);
    out += changes;
  }
  if (out.empty()) return "";
  return "set=1\n" + out + "\n";
}

}  // namespace ctl

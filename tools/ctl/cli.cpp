#include "ctl/cli.h"

#include <array>
#include <cstring>
#include <map>
#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strconv.h"
#include "ctl/conf.h"
#include "ctl/platform.h"
#include "ctl/state.h"
#include "ctl/sync.h"
#include "ipc/uapi.h"

namespace ctl {
namespace {

constexpr const char* kUsage =
    "usage: oskavelctl <command> [arguments]\n"
    "\n"
    "  show [<adapter>|all] [dump] [--json]   the state of one or every running tunnel (no secrets)\n"
    "  showconf <adapter>                     the running configuration as a configuration file\n"
    "  setconf <adapter> <file>               make the file the whole configuration\n"
    "  addconf <adapter> <file>               add the file's settings and peers\n"
    "  syncconf <adapter> <file>              like setconf, changing only what differs\n"
    "  set <adapter> <key> <value>... [peer <public-key> <key> <value>...]\n"
    "                                         one-off changes, keys as in a configuration file\n"
    "  set <adapter> [<file>|-]               send raw key=value lines (default: standard input)\n"
    "  get <adapter>                          print the raw get reply\n"
    "  up <file-or-name>                      start an engine and bring a tunnel up from a file\n"
    "  down <file-or-name>                    take it down again\n"
    "  genkey | genpsk                        a new private or preshared key (base64)\n"
    "  pubkey                                 base64 private key on stdin -> base64 public key\n"
    "  hex | b64                              key conversion on stdin (base64 -> hex, hex -> base64)\n"
    "\n"
    "`oskavelctl <command> --help` says more about a command. Exit status: 0 success, 1 a failed\n"
    "operation, 2 a usage error.\n";

const std::map<std::string, std::string>& commandHelp() {
  static const std::map<std::string, std::string> help = {
      {"show",
       "usage: oskavelctl show [<adapter>|all] [dump] [--json]\n"
       "Shows the interface (public key, port, the obfuscation in force) and each peer (endpoint,\n"
       "allowed IPs, latest handshake, transfer, keepalive). Private and preshared keys are never\n"
       "shown. `dump` prints tab-separated lines for scripts, `--json` a JSON document. Colour only\n"
       "on a terminal and never with NO_COLOR set.\n"},
      {"showconf",
       "usage: oskavelctl showconf <adapter>\n"
       "Prints the running configuration as a configuration file, private and preshared keys\n"
       "included (in base64).\n"},
      {"setconf",
       "usage: oskavelctl setconf <adapter> <file>\n"
       "Makes the file the whole configuration: peers not in it are removed, device settings it\n"
       "leaves out return to their defaults (private_key, listen_port and fwmark stay). Nothing is\n"
       "sent when the file has an error.\n"},
      {"addconf",
       "usage: oskavelctl addconf <adapter> <file>\n"
       "Applies the file's device settings and peers on top of the running configuration.\n"},
      {"syncconf",
       "usage: oskavelctl syncconf <adapter> <file>\n"
       "Reaches what setconf would with the fewest changes: unchanged peers keep their sessions.\n"},
      {"set",
       "usage: oskavelctl set <adapter> <key> <value>... [peer <public-key> <key> <value>...]\n"
       "       oskavelctl set <adapter> [<file>|-]\n"
       "The first form changes single settings (keys of a configuration file; allowed_ip takes a\n"
       "comma list, prefixed by - to remove; `peer <key> remove true` removes a peer). The second\n"
       "sends raw protocol lines; keys there may be written in base64.\n"},
      {"get", "usage: oskavelctl get <adapter>\nPrints the engine's raw get reply, secrets included.\n"},
      {"up",
       "usage: oskavelctl up <file-or-name>\n"
       "Linux: starts oskavel-engine for the adapter named after the file (name.conf; a bare name\n"
       "is looked up as /etc/oskavel/<name>.conf), applies the file, adds its address lines, MTU\n"
       "and routes for the peers' allowed IPs (a default route only with default_route = true;\n"
       "peers' endpoints never go through the tunnel) and brings the link up. Needs root.\n"
       "Set OSKAVEL_ENGINE to the engine binary when it is not beside oskavelctl or in PATH.\n"},
      {"down", "usage: oskavelctl down <file-or-name>\nUndoes exactly what `up` did and stops the engine.\n"},
      {"genkey", "usage: oskavelctl genkey\nPrints a new private key in base64.\n"},
      {"genpsk", "usage: oskavelctl genpsk\nPrints a new preshared key in base64.\n"},
      {"pubkey", "usage: oskavelctl pubkey < private.key\nPrints the public key of a base64 private key.\n"},
      {"hex", "usage: oskavelctl hex < key\nConverts a base64 key to hex.\n"},
      {"b64", "usage: oskavelctl b64 < key\nConverts a hex key to base64.\n"},
  };
  return help;
}

int usage(Io& io, const std::string& why = "") {
  if (!why.empty()) io.err += "oskavelctl: " + why + "\n";
  io.err += kUsage;
  return 2;
}

int fail(Io& io, const std::string& msg) {
  io.err += "oskavelctl: " + msg + "\n";
  return 1;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return std::string(s);
}

void wipe(std::string& s) {
  base::crypto::Wipe(s.data(), s.size());
  s.clear();
}

// One exchange: the reply up to its blank line, without it. Fails when the connection ends first.
base::Result<std::string> roundTrip(const std::string& adapter, const std::string& request) {
  auto [c, err] = ipc::UAPIDial(adapter);
  if (err) return {{}, base::Errorf("%s: %s", adapter, err.Message())};
  if (base::Error werr = c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()),
                                                           request.size()))) {
    c->Close();
    return {{}, base::Errorf("%s: %s", adapter, werr.Message())};
  }
  std::string reply;
  uint8_t buf[4096];
  bool complete = false;
  while (!complete) {
    auto [n, rerr] = c->Read(buf);
    if (rerr) break;
    reply.append(reinterpret_cast<const char*>(buf), n);
    complete = reply == "\n" || reply.ends_with("\n\n");
  }
  c->Close();
  if (!complete) {
    wipe(reply);
    return {{}, base::Errorf("%s: the engine closed the connection before its reply ended", adapter)};
  }
  reply.pop_back();
  return {std::move(reply), {}};
}

// The errno of a reply; 1 when it has no errno line.
long replyErrno(const std::string& reply) {
  size_t pos = reply.rfind("errno=");
  if (pos == std::string::npos || (pos != 0 && reply[pos - 1] != '\n')) return 1;
  auto [n, err] = base::ParseInt64(trim(std::string_view(reply).substr(pos + 6)));
  return err ? 1 : n;
}

// Sends a set request; reports the engine's refusal.
int applySet(Io& io, const std::string& adapter, std::string request) {
  auto [reply, err] = roundTrip(adapter, request);
  wipe(request);
  if (err) return fail(io, err.Message());
  long code = replyErrno(reply);
  if (code == 0) return 0;
  return fail(io, base::Sprintf("%s: the engine refused the change: %s", adapter, EngineErrnoText(code)));
}

base::Result<DeviceState> fetch(const std::string& adapter) {
  auto [reply, err] = roundTrip(adapter, "get=1\n\n");
  if (err) return {{}, err};
  long code = replyErrno(reply);
  if (code != 0) {
    wipe(reply);
    return {{}, base::Errorf("%s: get failed: %s", adapter, EngineErrnoText(code))};
  }
  auto [state, perr] = ParseGetReply(reply);
  wipe(reply);
  if (perr) return {{}, base::Errorf("%s: %s", adapter, perr.Message())};
  state.name = adapter;
  return {std::move(state), {}};
}

base::Result<Conf> loadConf(const std::string& path, Io& io) {
  auto parsed = LoadConf(path, ResolveHost);
  for (const std::string& w : parsed.value.warnings) io.err += "oskavelctl: warning: " + w + "\n";
  return parsed;
}

void wipeConf(Conf& c) {
  for (ConfLine& l : c.device) wipe(l.value);
  for (PeerConf& p : c.peers) {
    if (p.presharedKey) wipe(*p.presharedKey);
  }
}

int cmdShow(const std::vector<std::string>& args, Io& io) {
  std::vector<std::string> names;
  bool dump = false, json = false, all = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "dump") dump = true;
    else if (args[i] == "--json") json = true;
    else if (args[i] == "all") all = true;
    else if (names.empty() && !all) names.push_back(args[i]);
    else return usage(io, "show takes one adapter, or all");
  }
  if (dump && json) return usage(io, "show takes dump or --json, not both");
  if (names.empty()) {
    all = true;
    names = ListAdapters();
  }
  int rc = 0;
  std::string jsonOut;
  bool first = true;
  for (const std::string& name : names) {
    auto [state, err] = fetch(name);
    if (err) {
      rc = fail(io, err.Message());
      continue;
    }
    if (json) {
      jsonOut += (jsonOut.empty() ? "" : ",") + FormatJSON(state);
    } else if (dump) {
      io.out += FormatDump(state, all);
    } else {
      io.out += (first ? "" : "\n") + FormatShow(state, {io.color, UnixNow()});
    }
    first = false;
    for (auto& l : state.lines) wipe(l.second);
  }
  if (json) io.out += (all ? "[" + jsonOut + "]" : jsonOut) + "\n";
  return rc;
}

int cmdConf(const std::string& cmd, const std::string& adapter, const std::string& path, Io& io) {
  auto [conf, err] = loadConf(path, io);
  if (err) return fail(io, err.Message());
  std::string request;
  if (cmd == "setconf") {
    request = SetConfRequest(conf);
  } else if (cmd == "addconf") {
    request = AddConfRequest(conf);
  } else {
    auto [state, ferr] = fetch(adapter);
    if (ferr) {
      wipeConf(conf);
      return fail(io, ferr.Message());
    }
    request = SyncConfRequest(conf, state);
    for (auto& l : state.lines) wipe(l.second);
  }
  wipeConf(conf);
  if (request.empty()) return 0;
  return applySet(io, adapter, std::move(request));
}

// set <adapter> key value ... [peer <key> key value ...]
int cmdSetPairs(const std::vector<std::string>& args, Io& io) {
  const std::string& adapter = args[1];
  std::string request = "set=1\n";
  bool inPeer = false;
  for (size_t i = 2; i < args.size();) {
    const std::string& key = args[i];
    if (i + 1 >= args.size()) return usage(io, base::Sprintf("%s needs a value", key));
    const std::string& value = args[i + 1];
    i += 2;
    if (key == "peer") {
      auto [hex, err] = KeyToHex(value);
      if (err) return fail(io, "peer must be followed by a public key (base64 or hex)");
      request += "public_key=" + hex + "\n";
      inPeer = true;
      continue;
    }
    bool peerKey = key == "preshared_key" || key == "endpoint" || key == "allowed_ip" ||
                   key == "persistent_keepalive_interval" || key == "remove" || key == "update_only";
    if (peerKey != inPeer) {
      return fail(io, inPeer ? base::Sprintf("%s is a device key: give it before the first peer", key)
                             : base::Sprintf("%s is a peer key: give it after peer <public-key>", key));
    }
    if (key == "remove" || key == "update_only" || key == "replace_peers") {
      if (value != "true") return fail(io, base::Sprintf("%s takes the value true", key));
      request += key + "=true\n";
      continue;
    }
    if (key == "allowed_ip") {
      std::string rest = value;
      size_t pos = 0;
      while (pos <= rest.size()) {
        size_t comma = rest.find(',', pos);
        std::string part = trim(rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        pos = comma == std::string::npos ? rest.size() + 1 : comma + 1;
        if (part.empty()) continue;
        bool minus = part.front() == '-';
        auto [p, err] = NormaliseValue(key, minus ? part.substr(1) : part, ResolveHost);
        if (err) return fail(io, err.Message());
        request += "allowed_ip=" + std::string(minus ? "-" : "") + p + "\n";
      }
      continue;
    }
    auto [v, err] = NormaliseValue(key, value, ResolveHost);
    if (err) {
      wipe(request);
      return fail(io, err.Message());
    }
    request += key + "=" + v + "\n";
  }
  return applySet(io, adapter, request + "\n");
}

// Raw lines: keys in base64 become hex; everything else goes as written.
std::string rawSet(const std::string& text) {
  std::string out = "set=1\n";
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(raw);
    wipe(raw);
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      if (IsSecretKey(key) || key == "public_key") {
        auto [hex, err] = KeyToHex(line.substr(eq + 1));
        if (!err) line = key + "=" + hex;
      }
    }
    out += line + "\n";
    wipe(line);
  }
  return out + "\n";
}

int cmdRaw(const std::vector<std::string>& args, Io& io) {
  const std::string& adapter = args[1];
  std::string request;
  if (args[0] == "get") {
    request = "get=1\n\n";
  } else {
    std::string src = args.size() == 3 ? args[2] : "-";
    std::string text;
    if (src == "-") {
      text = io.readIn ? io.readIn() : "";
      if (text.size() > kMaxConfBytes) {
        wipe(text);
        return fail(io, base::Sprintf("standard input: more than %d bytes, more than any configuration needs",
                                      kMaxConfBytes));
      }
    } else {
      auto [f, err] = ReadConfFile(src);
      if (err) return fail(io, err.Message());
      if (std::string w = RawFileWarning(src, f); !w.empty()) io.err += "oskavelctl: warning: " + w + "\n";
      text = std::move(f.text);
    }
    request = rawSet(text);
    wipe(text);
  }
  auto [reply, err] = roundTrip(adapter, request);
  wipe(request);
  if (err) return fail(io, err.Message());
  io.out += reply;
  long code = replyErrno(reply);
  wipe(reply);
  if (code == 1) return fail(io, "reply without an errno line");
  return code == 0 ? 0 : 1;
}

using Key = std::array<uint8_t, 32>;

int cmdKeys(const std::string& cmd, Io& io) {
  if (!base::crypto::Init()) return fail(io, "no secure random source");
  Key k{};
  if (cmd == "genkey" || cmd == "genpsk") {
    base::crypto::RandomBytes(k);
    if (cmd == "genkey") {
      k[0] &= 248;
      k[31] &= 127;
      k[31] |= 64;
    }
  } else {
    std::string in = trim(io.readIn ? io.readIn() : "");
    auto [raw, err] = cmd == "b64" ? base::HexDecode(in) : base::Base64Decode(in);
    wipe(in);
    if (err || raw.size() != 32) {
      base::crypto::Wipe(raw);
      return fail(io, cmd == "b64" ? "expected 64 hex digits" : "expected a base64 key of 32 bytes");
    }
    std::memcpy(k.data(), raw.data(), 32);
    base::crypto::Wipe(raw);
  }
  if (cmd == "hex") {
    io.out += base::HexEncode(k) + "\n";
  } else if (cmd == "pubkey") {
    Key pub{};
    base::crypto::X25519Base(pub, k);
    io.out += base::Base64Encode(pub) + "\n";
  } else {
    io.out += base::Base64Encode(k) + "\n";
  }
  base::crypto::Wipe(k);
  return 0;
}

// A configuration named by path (anything with a '/' or ending in .conf) or by adapter name.
struct Named {
  std::string name;
  std::string path;
};
Named resolveNamed(const std::string& arg) {
  if (arg.find('/') != std::string::npos || arg.ends_with(".conf")) {
    std::string base = arg.substr(arg.find_last_of('/') == std::string::npos ? 0 : arg.find_last_of('/') + 1);
    if (base.ends_with(".conf")) base.resize(base.size() - 5);
    return {base, arg};
  }
  return {arg, "/etc/oskavel/" + arg + ".conf"};
}

int cmdUp(const std::string& arg, Io& io) {
  Named n = resolveNamed(arg);
  if (base::Error bad = ipc::ValidateName(n.name)) return fail(io, base::Sprintf("%s: %s", n.name, bad.Message()));
  auto [conf, err] = loadConf(n.path, io);
  if (err) return fail(io, err.Message());
  UpRequest req{n.name, n.path, std::move(conf)};
  int rc = Up(req, io.out, io.err);
  wipeConf(req.conf);
  return rc;
}

}  // namespace

std::string EngineErrnoText(long code) {
  static const std::map<long, std::string> names = {
      {-5, "input/output error"},       {-22, "invalid argument"}, {-55, "no buffer space available"},
      {-71, "protocol error"},          {-98, "address already in use"},
  };
  auto it = names.find(code);
  std::string text = it == names.end() ? "error" : it->second;
  return base::Sprintf("%s (%d)", text, code);
}

int Run(const std::vector<std::string>& args, Io& io) {
  if (args.empty()) return usage(io);
  const std::string& cmd = args[0];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    io.out += kUsage;
    return 0;
  }
  auto help = commandHelp().find(cmd);
  if (help == commandHelp().end()) return usage(io, base::Sprintf("unknown command %q", cmd));
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-h" || args[i] == "--help") {
      io.out += help->second;
      return 0;
    }
  }
  auto wrongUse = [&]() {
    io.err += help->second;
    return 2;
  };
  const size_t n = args.size();
  if (cmd == "show") return cmdShow(args, io);
  if (cmd == "showconf") {
    if (n != 2) return wrongUse();
    auto [state, err] = fetch(args[1]);
    if (err) return fail(io, err.Message());
    io.out += FormatConf(state);
    for (auto& l : state.lines) wipe(l.second);
    for (auto& p : state.peers) wipe(p.presharedKey);
    return 0;
  }
  if (cmd == "setconf" || cmd == "addconf" || cmd == "syncconf") {
    if (n != 3) return wrongUse();
    return cmdConf(cmd, args[1], args[2], io);
  }
  if (cmd == "get") return n == 2 ? cmdRaw(args, io) : wrongUse();
  if (cmd == "set") {
    if (n == 2 || n == 3) return cmdRaw(args, io);
    if (n >= 4 && n % 2 == 0) return cmdSetPairs(args, io);
    return wrongUse();
  }
  if (cmd == "up" || cmd == "down") {
    if (n != 2) return wrongUse();
    if (cmd == "up") return cmdUp(args[1], io);
    Named named = resolveNamed(args[1]);
    return Down(named.name, io.out, io.err);
  }
  if (n != 1) return wrongUse();
  return cmdKeys(cmd, io);
}

}  // namespace ctl

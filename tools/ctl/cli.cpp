#include "ctl/cli.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "base/strconv.h"
#include "base/version.h"
#include "ctl/conf.h"
#include "ctl/genprofile.h"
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
    "  genprofile [--like tls|quic|dns|none] [--no-header-protection]\n"
    "                                         fresh obfuscation settings for both ends\n"
    "  pubkey                                 base64 private key on stdin -> base64 public key\n"
    "  hex | b64                              key conversion on stdin (base64 -> hex, hex -> base64)\n"
    "  --version                              the version of the tool\n"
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
       "Set OSKAVEL_ENGINE to the engine binary when it is not beside oskavelctl or in PATH.\n"
       "Ctrl+C or SIGTERM while it runs undoes what it did so far and exits with 128 + the signal.\n"
       "The engine logs to /var/run/oskavel/<name>.log; down keeps it, the next up appends to it.\n"
       "In [device], only for up: dns = <addresses>[, <search domains>] (set with resolvectl when\n"
       "systemd-resolved runs, else resolvconf; OSKAVEL_RESOLVECTL or OSKAVEL_RESOLVCONF names the\n"
       "program), table = off (no routes at all), and the hooks pre_up, post_up, pre_down, post_down:\n"
       "shell commands (/bin/sh -c, %i is the adapter), each key as often as wanted, run in file\n"
       "order; pre_up before the engine starts, post_up last. A failing pre_up or post_up undoes what\n"
       "up did (the down hooks are not run then) and up exits 1.\n"},
      {"down",
       "usage: oskavelctl down <file-or-name>\n"
       "Undoes exactly what `up` did and stops the engine. When the engine is already gone (killed),\n"
       "says so and removes what it left behind: its control socket and up's state.\n"
       "Runs the pre_down hooks first and the post_down hooks last, as up recorded them (an edited\n"
       "file changes nothing for a tunnel that is up), and puts DNS back as it was. A failing down\n"
       "hook does not stop down; it exits 1 when one failed.\n"},
      {"genkey", "usage: oskavelctl genkey\nPrints a new private key in base64.\n"},
      {"genpsk", "usage: oskavelctl genpsk\nPrints a new preshared key in base64.\n"},
      {"genprofile",
       "usage: oskavelctl genprofile [--like tls|quic|dns|none] [--no-header-protection]\n"
       "Prints a [device] block of obfuscation settings drawn fresh from the system's random source:\n"
       "junk datagrams (jc, jmin, jmax), random prefixes (s1-s4), four header value ranges that do not\n"
       "overlap (h1-h4), signature datagrams (i1, i2) shaped like the first datagram of a DTLS 1.2\n"
       "(tls), QUIC (quic, the default) or DNS (dns) client, or none, a header protection key (left\n"
       "out with --no-header-protection), content padding and random trailers. Both ends of a tunnel\n"
       "need the same values: put the lines into the [device] section of each side's file. The block\n"
       "holds a secret when it has a header protection key.\n"},
      {"pubkey", "usage: oskavelctl pubkey < private.key\nPrints the public key of a base64 private key.\n"},
      {"hex", "usage: oskavelctl hex < key\nConverts a base64 key to hex.\n"},
      {"b64", "usage: oskavelctl b64 < key\nConverts a hex key to base64.\n"},
  };
  return help;
}

// Returns the status so that callers can write `return usage(...)`. With an empty `why` only the
// usage text is printed.
int usage(Io& io, const std::string& why = "") {
  if (!why.empty()) io.err += "oskavelctl: " + why + "\n";
  io.err += kUsage;
  return 2;
}

// Counterpart of usage for operations that failed: one prefixed line on err and status 1.
int fail(Io& io, const std::string& msg) {
  io.err += "oskavelctl: " + msg + "\n";
  return 1;
}

// strchr also matches the terminating NUL of its set, so NUL bytes at either end are removed along
// with blanks and line ends. Input of nothing but such characters gives an empty string.
std::string trim(std::string_view s) {
  while (!s.empty() && std::strchr(" \t\r\n", s.front())) s.remove_prefix(1);
  while (!s.empty() && std::strchr(" \t\r\n", s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The bytes are overwritten before clear(), which by itself only resets the length and leaves them
// in the buffer. Only this string is covered: copies made earlier need their own wipe.
void wipe(std::string& s) {
  base::crypto::Wipe(s.data(), s.size());
  s.clear();
}

bool engineGone(const std::string& adapter) {
  auto [c, err] = ipc::UAPIDial(adapter);
  if (!err) c->Close();
  return err && NoEngineAnswers(err);
}

// One exchange: the reply up to its blank line, without it. Fails when the connection ends first.
base::Result<std::string> roundTrip(const std::string& adapter, const std::string& request) {
  auto [c, err] = ipc::UAPIDial(adapter);
  if (err && NoEngineAnswers(err)) return {{}, base::Errorf("no engine is running for adapter %s", adapter)};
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
  // Searches from the end, and the match must begin a line. For "errno=-22\n" the text after the
  // six characters of "errno=" is "-22\n", which trim cuts to "-22". A number that does not parse
  // gives 1, the same as a missing line.
  size_t pos = reply.rfind("errno=");
  if (pos == std::string::npos || (pos != 0 && reply[pos - 1] != '\n')) return 1;
  auto [n, err] = base::ParseInt64(trim(std::string_view(reply).substr(pos + 6)));
  return err ? 1 : n;
}

// The reply carries only an errno; why the engine refused is in its log, when the tool knows it.
struct EngineLog {
  std::string path;
  uintmax_t from = 0;
  explicit EngineLog(const std::string& adapter) : path(EngineLogPath(adapter)) {
    std::error_code ec;
    if (!path.empty()) from = std::filesystem::file_size(path, ec);
    if (ec) from = 0;
  }
  // The last refusal logged since the start, explained; empty when there is none.
  std::string Refusal() const {
    if (path.empty()) return "";
    std::ifstream f(path, std::ios::binary);
    if (!f || !f.seekg(static_cast<std::streamoff>(from))) return "";
    std::string text(64 * 1024, '\0');
    f.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(f.gcount()));
    size_t at = text.rfind("IPC error ");
    if (at == std::string::npos) return "";
    std::string line = trim(text.substr(at, text.find('\n', at) - at));
    std::string why = ExplainEngineError(line);
    return why.empty() ? "the engine: " + line : why + " (the engine: " + line + ")";
  }
};

std::string refusalText(const std::string& adapter, long code, const EngineLog& log) {
  std::string why = log.Refusal();
  return base::Sprintf("%s: the engine refused the change: %s%s", adapter, EngineErrnoText(code),
                       why.empty() ? "" : "; " + why);
}

// Sends a set request; reports the engine's refusal.
int applySet(Io& io, const std::string& adapter, std::string request) {
  EngineLog log(adapter);
  auto [reply, err] = roundTrip(adapter, request);
  wipe(request);
  if (err) return fail(io, err.Message());
  long code = replyErrno(reply);
  if (code == 0) return 0;
  return fail(io, refusalText(adapter, code, log));
}

// Asks the engine for its whole state and parses it. Errors are prefixed with the adapter name,
// ready to print. On success the state's lines may hold secrets, and the caller has to wipe them
// when done.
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

// Clears all device values without sorting out which are secret, but only the preshared key of
// each peer. The configuration is useless afterwards, so call this once the request has been built
// from it.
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
    else if (args[i].starts_with("-")) return usage(io, base::Sprintf("show has no option %s", args[i]));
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
    if (err && all && engineGone(name)) {
      // A socket left by an engine that died says nothing about the tunnels running beside it.
      io.err += base::Sprintf("oskavelctl: note: %s has a control endpoint but no engine (left over; "
                              "`oskavelctl down %s` removes what up made)\n", name, name);
      continue;
    }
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

bool isPeerKey(std::string_view key) {
  return key == "preshared_key" || key == "endpoint" || key == "allowed_ip" ||
         key == "persistent_keepalive_interval" || key == "remove" || key == "update_only";
}

bool isSetKey(std::string_view key) {
  const auto& dev = DeviceKeys();
  return key == "peer" || key == "replace_peers" || isPeerKey(key) ||
         std::find(dev.begin(), dev.end(), key) != dev.end();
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
    bool peerKey = isPeerKey(key);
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
    // Blank lines must not get through: the only one in the request is the one added at the end to
    // close it.
    if (line.empty() || line[0] == '#') continue;
    // Splits at the first '=', so the padding of a base64 key stays in the value.
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      if (IsSecretKey(key) || key == "public_key") {
        auto [hex, err] = KeyToHex(line.substr(eq + 1));
        // A value that cannot be converted is sent unchanged, leaving the verdict to the engine.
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
  EngineLog log(adapter);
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
  if (code != 0 && args[0] == "set") return fail(io, refusalText(adapter, code, log));
  return code == 0 ? 0 : 1;
}

using Key = std::array<uint8_t, 32>;

int cmdKeys(const std::string& cmd, Io& io) {
  if (!base::crypto::Init()) return fail(io, "no secure random source");
  Key k{};
  if (cmd == "genkey" || cmd == "genpsk") {
    base::crypto::RandomBytes(k);
    if (cmd == "genkey") {
      // Clamps the key as X25519 prescribes: the low three bits of the first byte are cleared, and
      // in the last byte the top bit is cleared and the next one set. A last byte of 0xFF becomes
      // 0x7F, and 0x00 becomes 0x40. A preshared key stays fully random.
      k[0] &= 248;
      k[31] &= 127;
      k[31] |= 64;
    }
  } else {
    std::string in = trim(io.readIn ? io.readIn() : "");
    auto [raw, err] = cmd == "b64" ? base::HexDecode(in) : base::Base64Decode(in);
    wipe(in);
    // The length check also protects the copy below, which takes exactly 32 bytes.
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

int cmdGenProfile(const std::vector<std::string>& args, Io& io) {
  ProfileOptions opt;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--no-header-protection") {
      opt.headerProtection = false;
    } else if (a == "--like" || a.starts_with("--like=")) {
      std::string_view name;
      if (a == "--like") {
        if (++i == args.size()) return usage(io, "genprofile: --like needs tls, quic, dns or none");
        name = args[i];
      } else {
        name = a.substr(7);
      }
      auto like = ParseProfileLike(name);
      if (!like) return usage(io, base::Sprintf("genprofile: --like takes tls, quic, dns or none, not %q", name));
      opt.like = *like;
    } else {
      return usage(io, base::Sprintf("genprofile: unknown argument %q", a));
    }
  }
  if (!base::crypto::Init()) return fail(io, "no secure random source");
  io.out += GenerateProfile(opt, [](std::span<uint8_t> b) { base::crypto::RandomBytes(b); });
  return 0;
}

// A configuration named by path (anything with a '/' or a '.') or by adapter name. The adapter
// is named after the file, so only a .conf file gives one: x.txt would make an adapter "x.txt"
// or "x", and neither is what anybody meant.
struct Named {
  std::string name;
  std::string path;
};
base::Result<Named> resolveNamed(const std::string& arg) {
  if (arg.find_first_of("/.") == std::string::npos) return {{arg, "/etc/oskavel/" + arg + ".conf"}, {}};
  size_t slash = arg.find_last_of('/');
  std::string base = arg.substr(slash == std::string::npos ? 0 : slash + 1);
  if (!base.ends_with(".conf") || base.size() == 5) {
    return {{}, base::Errorf("%s: the adapter is named after the file, so the file must be named <adapter>.conf "
                             "(or give a bare adapter name for /etc/oskavel/<name>.conf)", arg)};
  }
  base.resize(base.size() - 5);
  return {{base, arg}, {}};
}

int cmdUp(const std::string& arg, Io& io) {
  auto [n, nerr] = resolveNamed(arg);
  if (nerr) return usage(io, nerr.Message());
  if (base::Error bad = ipc::ValidateName(n.name)) return fail(io, base::Sprintf("%s: %s", n.name, bad.Message()));
  auto [conf, err] = loadConf(n.path, io);
  if (err) return fail(io, err.Message());
  UpRequest req{n.name, n.path, std::move(conf)};
  int rc = Up(req, io.out, io.err);
  wipeConf(req.conf);
  return rc;
}

}  // namespace

namespace {

// What the engine's value parsers say, in words about the value.
std::string explainCause(std::string_view cause) {
  auto quoted = [&](std::string_view after) {
    size_t q = cause.find(after);
    if (q == std::string_view::npos) return std::string();
    size_t end = cause.rfind("\": ");
    return end == std::string_view::npos || end < q ? std::string() : std::string(cause.substr(q, end + 1 - q));
  };
  if (cause.starts_with("strconv.Parse")) {
    std::string v = quoted("\"");
    if (cause.ends_with("value out of range")) return v + " is too large";
    return v + " is not a whole number (digits only)";
  }
  constexpr std::string_view kHexAt = "encoding/hex: invalid byte at position ";
  if (cause.starts_with(kHexAt)) {
    auto [at, err] = base::ParseUint64(cause.substr(kHexAt.size()));
    if (!err) return base::Sprintf("character %d is not a hex digit (0-9, a-f)", at + 1);
  }
  if (cause == "encoding/hex: odd length hex string" || cause == "odd amount of symbols") {
    return "it has an odd number of hex digits (two make a byte)";
  }
  if (cause == "hex string does not fit the slice") return "a key is 64 hex digits (32 bytes)";
  if (cause == "empty argument") return "the hex bytes are empty";
  if (cause == "wrong format") return "a range is one number or two joined by '-' (lo-hi)";
  constexpr std::string_view kBuild = "failed to build <";
  if (size_t gt = cause.find(">: "); cause.starts_with(kBuild) && gt != std::string_view::npos) {
    return base::Sprintf("in its <%s> tag, %s", cause.substr(kBuild.size(), gt - kBuild.size()),
                         explainCause(cause.substr(gt + 3)));
  }
  if (cause == "headers must not overlap") return "the ranges of h1 to h4 overlap; each must stand alone";
  return std::string(cause);
}

struct EngineKeyText {
  std::string_view prefix;  // the engine's text before the cause
  std::string_view key;     // empty: the key follows the prefix up to ": "
};

}  // namespace

std::string ExplainEngineError(std::string_view text) {
  size_t at = text.find("IPC error ");
  if (at == std::string_view::npos) return "";
  text.remove_prefix(at);
  size_t colon = text.find(": ");
  if (colon == std::string_view::npos) return "";
  std::string_view msg = text.substr(colon + 2);
  static const EngineKeyText kTexts[] = {
      {"failed to set private_key: ", "private_key"},
      {"failed to parse listen_port: ", "listen_port"},
      {"failed to set listen_port: ", "listen_port"},
      {"invalid fwmark: ", "fwmark"},
      {"failed to update fwmark: ", "fwmark"},
      {"failed to set header_protection_key: ", "header_protection_key"},
      {"failed to parse content_padding_addition: ", "content_padding_addition"},
      {"failed to get peer by public key: ", "public_key"},
      {"failed to set preshared key: ", "preshared_key"},
      {"failed to set allowed ip: ", "allowed_ip"},
      {"failed to set persistent keepalive interval: ", "persistent_keepalive_interval"},
      {"failed to merge with device: ", "the settings together"},
      {"failed to set endpoint ", ""},
      {"failed to parse ", ""},
      {"invalid ", ""},
  };
  constexpr std::string_view kDeviceKey = "invalid UAPI device key: ", kPeerKey = "invalid UAPI peer key: ";
  if (msg.starts_with(kDeviceKey)) return base::Sprintf("%s is not a device key", msg.substr(kDeviceKey.size()));
  if (msg.starts_with(kPeerKey)) return base::Sprintf("%s is not a peer key", msg.substr(kPeerKey.size()));
  if (msg.starts_with("failed to parse line ")) return "a line has no '=' between key and value";
  for (const EngineKeyText& t : kTexts) {
    if (!msg.starts_with(t.prefix)) continue;
    std::string_view rest = msg.substr(t.prefix.size());
    std::string key(t.key);
    if (key.empty()) {
      size_t sep = rest.find(": ");
      if (sep == std::string_view::npos) break;
      key = std::string(rest.substr(0, sep));
      rest.remove_prefix(sep + 2);
      if (t.prefix == "failed to set endpoint ") {
        return base::Sprintf("endpoint %s: %s", key, explainCause(rest));
      }
      // The engine names header and signature slots in capitals (H1, I2); files use h1, i2.
      if (key.size() == 2 && (key[0] == 'H' || key[0] == 'I')) key[0] = static_cast<char>(key[0] - 'A' + 'a');
      if (key.size() == 1 && std::isdigit(static_cast<unsigned char>(key[0]))) key = "h" + key;
    }
    return base::Sprintf("%s: %s", key, explainCause(rest));
  }
  return "";
}

// Codes are negative, as the engine sends them: -98 gives "address already in use (-98)", and one
// not listed, such as -1, gives "error (-1)". The table uses plain numbers because errno constants
// differ between systems.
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
  if (cmd == "--version") {
    if (args.size() != 1) return usage(io, "--version takes no arguments");
    io.out += base::Sprintf("oskavelctl %s\n", base::kVersionText);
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
    // A key alone is a pair missing its value, not a file: a file of that name is ./<name>.
    if (n == 3 && isSetKey(args[2])) return usage(io, base::Sprintf("set: %s needs a value", args[2]));
    if (n == 2 || n == 3) return cmdRaw(args, io);
    if (n >= 4 && n % 2 == 0) return cmdSetPairs(args, io);
    return wrongUse();
  }
  if (cmd == "up" || cmd == "down") {
    if (n != 2) return wrongUse();
    if (cmd == "up") return cmdUp(args[1], io);
    auto [named, nerr] = resolveNamed(args[1]);
    if (nerr) return usage(io, nerr.Message());
    return Down(named.name, io.out, io.err);
  }
  if (cmd == "genprofile") return cmdGenProfile(args, io);
  if (n != 1) return wrongUse();
  return cmdKeys(cmd, io);
}

}  // namespace ctl

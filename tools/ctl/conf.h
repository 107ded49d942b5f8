// Configuration files of the control tool: an INI text with one [device] section and one
// [peer] section per peer, whose keys are the configuration protocol's own key names, plus the
// few keys only `up` needs (address, mtu, default_route, dns, table and the hooks).
#pragma once

#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ctl {

// One protocol line, its value already in the form the engine takes (keys in hex, ranges in
// their shortest text, endpoints resolved to an address and port).
struct ConfLine {
  std::string key;
  std::string value;
  int line = 0;  // where it stood in the file; 0 when it came from elsewhere
};

struct PeerConf {
  std::string publicKey;                 // 64 hex digits
  std::optional<std::string> presharedKey;  // 64 hex digits
  std::optional<std::string> endpoint;   // "a.b.c.d:port" or "[v6]:port"
  std::vector<std::string> allowedIPs;   // prefixes in their standard text, host bits cleared
  std::optional<std::string> persistentKeepalive;  // range text
  int line = 0;                          // the line of the [peer] header
};

struct Conf {
  std::vector<ConfLine> device;          // device keys in file order, each at most once
  std::vector<PeerConf> peers;
  // Only for `up`: interface addresses (prefix text as written, e.g. 198.18.1.1/24), the
  // MTU, and whether a default route (0.0.0.0/0, ::/0 in allowed_ip) is installed.
  std::vector<std::string> addresses;
  std::optional<int> mtu;
  bool defaultRoute = false;
  // table = off: up adds no route at all (the peers' allowed IPs stay the engine's filter only).
  bool addRoutes = true;
  // dns = <addresses>[, <search domains>]: name servers and search domains for the adapter.
  std::vector<std::string> dnsServers;
  std::vector<std::string> dnsSearch;
  // Shell commands in file order, %i not yet replaced.
  std::vector<std::string> preUp, postUp, preDown, postDown;
  // Settings that work but are likely a mistake, each "<file>:<line>: <why>".
  std::vector<std::string> warnings;

  const ConfLine* Device(std::string_view key) const;
};

// Turns "host:port" into an address and port text; the host may be a name.
using Resolver = std::function<base::Result<std::string>(std::string_view host, std::string_view port)>;

// The most a configuration read takes from a file or standard input. A generated file of
// 10,000 peers, each with a preshared key, an IPv6 endpoint, four allowed_ip lines and a
// keepalive, is about 4 MB; this leaves room for four times that.
inline constexpr size_t kMaxConfBytes = size_t{16} << 20;

// Reads at most `limit` bytes from a stream, so an endless one (yes | ...) ends.
std::string ReadAtMost(std::istream& in, size_t limit);

struct ConfFile {
  std::string text;
  bool othersMayRead = false;  // anyone may read it (mode bits; never on Windows)
};
// Reads a regular file (a symbolic link to one is fine) of at most kMaxConfBytes. Anything else
// (directory, device, FIFO, socket) is refused before it is read; a FIFO never blocks the open.
// Every error names the file.
base::Result<ConfFile> ReadConfFile(const std::string& path);

// Reads and parses a configuration file; warnings are those of ParseConf plus a file that
// others may read while it holds a key.
base::Result<Conf> LoadConf(const std::string& path, const Resolver& resolve);

// For a file of raw protocol lines: the warning when others may read it and a line sets a
// key; empty when there is nothing to warn about.
std::string RawFileWarning(const std::string& path, const ConfFile& file);

// Parses a whole file. Every error reads "<file>:<line>: <what is wrong>"; the first one found
// is returned and nothing else is. Secrets never appear in an error text.
base::Result<Conf> ParseConf(std::string_view text, std::string_view fileName, const Resolver& resolve);

// Checks and normalises one value of a device or peer key the way ParseConf does (keys from
// base64 or hex to hex, ranges to their shortest text, endpoints resolved). The error text
// says what is wrong with the value, without the value when the key is a secret.
base::Result<std::string> NormaliseValue(std::string_view key, std::string_view value, const Resolver& resolve);

// The device keys a configuration file may set, in the order the engine reports them.
const std::vector<std::string>& DeviceKeys();
// Keys whose values are secrets (never printed by show, never echoed in an error).
bool IsSecretKey(std::string_view key);

// A key as the protocol takes it (64 hex digits) from 64 hex digits or 44 base64 characters.
base::Result<std::string> KeyToHex(std::string_view text);

}  // namespace ctl

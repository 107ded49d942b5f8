// The running state of an engine as its get reply tells it, and the ways the tool shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ctl {

struct PeerState {
  std::string publicKey;     // hex
  std::string presharedKey;  // hex, 64 zeros for none
  std::string endpoint;      // empty for none
  int64_t lastHandshakeSec = 0;
  int64_t lastHandshakeNsec = 0;
  uint64_t txBytes = 0;
  uint64_t rxBytes = 0;
  std::string persistentKeepalive;  // range text, empty when off
  std::vector<std::string> allowedIPs;
};

struct DeviceState {
  std::string name;  // the adapter
  // Device lines in reply order (secrets included: only showconf prints them).
  std::vector<std::pair<std::string, std::string>> lines;
  std::vector<PeerState> peers;

  // The value of a device line, or `fallback` when the reply has none.
  std::string Get(std::string_view key, std::string_view fallback = "") const;
};

// Parses a get reply (its lines, with or without the errno line and the empty line).
base::Result<DeviceState> ParseGetReply(std::string_view reply);

// The engine's default for a device key that a get reply leaves out.
std::string DefaultValue(std::string_view key);

struct ShowOptions {
  bool color = false;
  int64_t now = 0;  // Unix seconds, for "… ago"
};

// The human view: interface, obfuscation in force, then each peer. Never prints a secret.
std::string FormatShow(const DeviceState& d, const ShowOptions& opt);
// One tab-separated line for the device and one per peer; prefixed by the adapter name
// when `withName`. Never prints a secret.
std::string FormatDump(const DeviceState& d, bool withName);
// A JSON object. Never prints a secret.
std::string FormatJSON(const DeviceState& d);
// The running configuration as a configuration file, secrets in base64.
std::string FormatConf(const DeviceState& d);

// "1 minute, 4 seconds" for 64; "now" for 0 or less.
std::string HumanDuration(int64_t seconds);
// "1.21 MiB", "512 B".
std::string HumanBytes(uint64_t n);
// Base64 of a hex key as people keep it; the hex text when it is not a key.
std::string HexToBase64(std::string_view hex);
// The public key (base64) of a hex private key; empty when it is not one.
std::string PublicFromPrivate(std::string_view privateHex);

}  // namespace ctl

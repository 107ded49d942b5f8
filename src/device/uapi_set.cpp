// The set operation: its line loop, the device keys and the checked merge of
// the settings that must change together.
#include "device/uapi_set.h"

#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "base/crypto.h"
#include "base/format.h"
#include "base/strconv.h"
#include "device/device.h"
#include "device/uapi.h"
#include "device/uapi_io.h"

namespace device {

// The record lives on the stack of IpcSetOperation, so this wipes the staged key on every way out
// of a set, errors included.
ipcSetDevice::~ipcSetDevice() { base::crypto::Wipe(key.bytes); }

void ipcSetDevice::fromDevice(Device& device) {
  draft_ = std::make_shared<WireProfile>(*device.profile());
  changed_ = false;
  const WireProfile& p = *draft_;
  H1 = p.headers.init;
  H2 = p.headers.response;
  H3 = p.headers.cookie;
  H4 = p.headers.transport;
  S1 = p.paddings.init;
  S2 = p.paddings.response;
  S3 = p.paddings.cookie;
  S4 = p.paddings.transport;
  key = p.headerProtection.Load();
  JMin = p.junk.min;
  JMax = p.junk.max;
}

base::Error ipcSetDevice::mergeWithDevice(Device& device) {
  const UintRange ranges[] = {H1, H2, H3, H4};
  for (size_t i = 0; i < 4; ++i) {
    for (size_t j = i + 1; j < 4; ++j) {
      if (ranges[i].Overlap(ranges[j])) return base::Errorf("headers must not overlap");
    }
  }
  // Junk datagram lengths are drawn between the two; reversed bounds would be bent silently.
  if (JMin > JMax) return base::Errorf("jmin %d is above jmax %d", JMin, JMax);
  WireProfile& p = edit();
  p.junk.min = JMin;
  p.junk.max = JMax;
  device.log.Verbosef("UAPI: Updating h1 padding");
  p.headers.init = H1;
  device.log.Verbosef("UAPI: Updating h2 padding");
  p.headers.response = H2;
  device.log.Verbosef("UAPI: Updating h3 padding");
  p.headers.cookie = H3;
  device.log.Verbosef("UAPI: Updating h4 padding");
  p.headers.transport = H4;

  const uint32_t prefixes[] = {S1, S2, S3, S4};
  if (!key.IsZero()) {
    for (size_t i = 0; i < 4; ++i) {
      if (prefixes[i] < headerProtectionMinPrefix) {
        return base::Errorf("S%d must be more then %d to use headerProtection", i + 1, headerProtectionMinPrefix);
      }
    }
  }
  device.log.Verbosef("UAPI: Updating s1 padding");
  p.paddings.init = S1;
  device.log.Verbosef("UAPI: Updating s2 padding");
  p.paddings.response = S2;
  device.log.Verbosef("UAPI: Updating s3 padding");
  p.paddings.cookie = S3;
  device.log.Verbosef("UAPI: Updating s4 padding");
  p.paddings.transport = S4;

  device.log.Verbosef("UAPI: Updating header protection key");
  p.headerProtection.Store(key);
  return {};
}

void ipcSetDevice::publish(Device& device) {
  if (!changed_) return;
  device.profile_.Publish(std::make_shared<const WireProfile>(*draft_));
  changed_ = false;
}

namespace {

// One staged message kind: its prefix length and header range.
struct stagedKind {
  uint32_t kind;
  // Pointers to members, not values: one constant table can then name the field to write in
  // whichever ipcSetDevice a handler receives.
  uint32_t ipcSetDevice::*prefix;
  UintRange ipcSetDevice::*header;
};

// Accepts exactly the given letter followed by 1 to 4. With letter 's', "s3" yields the cookie
// reply entry, while "s5", "s12" and "h3" return false and leave `out` untouched.
bool stagedKindFor(std::string_view name, char letter, stagedKind& out) {
  if (name.size() != 2 || name[0] != letter || name[1] < '1' || name[1] > '4') return false;
  // The digit is the position: '3' - '1' is 2, the third row, so the rows must stay in this order.
  // The check above keeps the index within 0 to 3.
  static constexpr stagedKind kinds[] = {
      {kKindInitiation, &ipcSetDevice::S1, &ipcSetDevice::H1},
      {kKindResponse, &ipcSetDevice::S2, &ipcSetDevice::H2},
      {kKindCookieReply, &ipcSetDevice::S3, &ipcSetDevice::H3},
      {kKindTransport, &ipcSetDevice::S4, &ipcSetDevice::H4},
  };
  out = kinds[name[1] - '1'];
  return true;
}

}  // namespace

// The handlers of the device keys, one per key or family of keys. Each parses its value and
// either applies it at once or stages it in `dev` for the merge at the end of the set.
struct deviceKeys {
  using Handler = base::Error (*)(Device& d, ipcSetDevice& dev, std::string_view key, std::string_view value);

  // Takes effect as soon as its line is read, and an error on a later line does not undo it. The
  // same goes for the other handlers that write to `d` instead of `dev`.
  static base::Error privateKey(Device& d, ipcSetDevice&, std::string_view, std::string_view value) {
    NoisePrivateKey sk;
    if (base::Error err = sk.FromMaybeZeroHex(value)) {
      return ipcErrorf(ipcErrorInvalid, "failed to set private_key: %w", err);
    }
    d.log.Verbosef("UAPI: Updating private key");
    d.SetPrivateKey(sk);
    return {};
  }

  static base::Error listenPort(Device& d, ipcSetDevice&, std::string_view, std::string_view value) {
    auto [port, err] = base::ParseUint64(value, 16);
    if (err) return ipcErrorf(ipcErrorInvalid, "failed to parse listen_port: %w", err);
    d.log.Verbosef("UAPI: Updating listen port");
    {
      Device::netExclusive lock(d);
      d.net.port = static_cast<uint16_t>(port);
    }
    if (base::Error bindErr = d.BindUpdate()) {
      return ipcErrorf(ipcErrorPortInUse, "failed to set listen_port: %w", bindErr);
    }
    return {};
  }

  static base::Error fwmark(Device& d, ipcSetDevice&, std::string_view, std::string_view value) {
    // A mark may use all 32 bits: 4294967295 is accepted, 4294967296 is a parse error.
    auto [mark, err] = base::ParseUint64(value, 32);
    if (err) return ipcErrorf(ipcErrorInvalid, "invalid fwmark: %w", err);
    d.log.Verbosef("UAPI: Updating fwmark");
    if (base::Error markErr = d.BindSetMark(static_cast<uint32_t>(mark))) {
      return ipcErrorf(ipcErrorPortInUse, "failed to update fwmark: %w", markErr);
    }
    return {};
  }

  // A device key, so it is only recognised ahead of the first public_key line; the peers named
  // later in the same set are therefore added after the removal and survive it.
  static base::Error replacePeers(Device& d, ipcSetDevice&, std::string_view, std::string_view value) {
    // Only the exact word "true" is taken; "false" or an empty value is an error rather than a
    // line without effect.
    if (value != "true") return ipcErrorf(ipcErrorInvalid, "failed to set replace_peers, invalid value: %v", value);
    d.log.Verbosef("UAPI: Removing all peers");
    d.RemoveAllPeers();
    return {};
  }

  // jc, jmin, jmax. Values that no junk train could ever honour are refused here rather than
  // silently bent by the sender. The bounds are staged: only their final values are checked
  // against each other.
  static base::Error junk(Device& d, ipcSetDevice& dev, std::string_view key, std::string_view value) {
    auto [n, err] = base::ParseUint64(value, 32);
    if (err) return ipcErrorf(ipcErrorInvalid, "failed to parse %s: %w", key, err);
    const uint32_t v = static_cast<uint32_t>(n);
    if (key == "jc") {
      if (base::Error bad = CheckJunkCount(v)) return ipcErrorf(ipcErrorInvalid, "invalid jc: %w", bad);
      d.log.Verbosef("UAPI: Updating junk count");
      dev.edit().junk.count = v;
    } else if (key == "jmin") {
      if (base::Error bad = CheckJunkMin(v)) return ipcErrorf(ipcErrorInvalid, "invalid jmin: %w", bad);
      d.log.Verbosef("UAPI: Updating junk min");
      dev.JMin = v;
    } else {
      d.log.Verbosef("UAPI: Updating junk max");
      dev.JMax = v;
    }
    return {};
  }

  // s1..s4: staged, checked against the kind's size limit.
  static base::Error prefix(Device&, ipcSetDevice& dev, std::string_view key, std::string_view value) {
    stagedKind kind{};
    // The table routes only s1 to s4 here; this fails only if the table and stagedKindFor stop
    // agreeing.
    if (!stagedKindFor(key, 's', kind)) return ipcErrorf(ipcErrorInvalid, "invalid UAPI device key: %v", key);
    auto [n, err] = base::ParseUint64(value, 16);
    if (err) return ipcErrorf(ipcErrorInvalid, "failed to parse %s: %w", key, err);
    const uint32_t v = static_cast<uint32_t>(n);
    if (base::Error bad = CheckPrefixLength(kind.kind, v)) {
      return ipcErrorf(ipcErrorInvalid, "invalid %s: %w", key, bad);
    }
    // For "s2" this writes dev.S2, and a repeated key overwrites the earlier value. The minimum
    // for header protection is not tested yet, because the key line may still follow; the merge
    // tests it.
    dev.*kind.prefix = v;
    return {};
  }

  // h1..h4: staged.
  static base::Error header(Device&, ipcSetDevice& dev, std::string_view key, std::string_view value) {
    stagedKind kind{};
    if (!stagedKindFor(key, 'h', kind)) return ipcErrorf(ipcErrorInvalid, "invalid UAPI device key: %v", key);
    auto [r, err] = UintRange::FromString(value);
    if (err) return ipcErrorf(ipcErrorInvalid, "failed to parse H%s: %w", key.substr(1), err);
    // Overlap is left to the merge. Moving h1 from 1-5 to 6-10 and h2 from 6-10 to 11-15 in one
    // set is valid, yet a check on the h1 line would still meet the old h2.
    dev.*kind.header = r;
    return {};
  }

  // i1..i5.
  static base::Error signature(Device&, ipcSetDevice& dev, std::string_view key, std::string_view value) {
    auto [chain, err] = newObfChain(value);
    if (err) return ipcErrorf(ipcErrorInvalid, "failed to parse I%s: %w", key.substr(1), err);
    dev.edit().ipackets.Store(static_cast<size_t>(key[1] - '1'), std::move(chain));
    return {};
  }

  // Staged; the parsed copy is wiped here.
  static base::Error headerProtectionKey(Device&, ipcSetDevice& dev, std::string_view, std::string_view value) {
    auto [k, err] = HeaderCipherKey::FromHex(value);
    if (err) return ipcErrorf(ipcErrorInvalid, "failed to set header_protection_key: %w", err);
    // This is the copy the merge reads, and the destructor of ipcSetDevice wipes it when the set
    // ends.
    dev.key = k;
    base::crypto::Wipe(k.bytes);
    return {};
  }

  static base::Error contentPaddingAddition(Device& d, ipcSetDevice& dev, std::string_view, std::string_view value) {
    auto [r, err] = UintRange::FromString(value);
    if (err) return ipcErrorf(ipcErrorInvalid, "failed to parse content_padding_addition: %w", err);
    d.log.Verbosef("UAPI: Updating content padding addition");
    dev.edit().contentPaddingAddition = r;
    return {};
  }

  // The timing ranges and the flags: a parse-failure text, a log line and the field each.
  template <UintRange Timings::*field>
  static base::Error timing(Device& d, ipcSetDevice& dev, std::string_view value, const char* parseFailure,
                            const char* line) {
    auto [r, err] = UintRange::FromString(value);
    if (err) return ipcErrorf(ipcErrorInvalid, parseFailure, err);
    d.log.Verbosef(line);
    dev.edit().timings.*field = r;
    return {};
  }
  template <bool WireProfile::*flag>
  static base::Error boolean(Device& d, ipcSetDevice& dev, std::string_view value, const char* parseFailure,
                             const char* line) {
    auto [on, err] = base::ParseBool(value);
    if (err) return ipcErrorf(ipcErrorInvalid, parseFailure, err);
    d.log.Verbosef(line);
    dev.edit().*flag = on;
    return {};
  }

  struct Entry {
    std::string_view key;
    Handler handler;
  };
  static const Entry* find(std::string_view key);
};

const deviceKeys::Entry* deviceKeys::find(std::string_view key) {
  using K = deviceKeys;
  static constexpr Entry table[] = {
      {"private_key", &K::privateKey},
      {"listen_port", &K::listenPort},
      {"fwmark", &K::fwmark},
      {"replace_peers", &K::replacePeers},
      {"jc", &K::junk},
      {"jmin", &K::junk},
      {"jmax", &K::junk},
      {"s1", &K::prefix},
      {"s2", &K::prefix},
      {"s3", &K::prefix},
      {"s4", &K::prefix},
      {"h1", &K::header},
      {"h2", &K::header},
      {"h3", &K::header},
      {"h4", &K::header},
      {"i1", &K::signature},
      {"i2", &K::signature},
      {"i3", &K::signature},
      {"i4", &K::signature},
      {"i5", &K::signature},
      {"header_protection_key", &K::headerProtectionKey},
      {"content_padding_addition", &K::contentPaddingAddition},
      {"rekey_after_time",
       [](Device& d, ipcSetDevice& dev, std::string_view, std::string_view v) {
         return K::timing<&Timings::rekeyAfterTimeSec>(d, dev, v, "failed to parse rekey after time: %w",
                                                       "UAPI: Updating rekey after time");
       }},
      {"rekey_timeout",
       [](Device& d, ipcSetDevice& dev, std::string_view, std::string_view v) {
         return K::timing<&Timings::rekeyTimeoutSec>(d, dev, v, "failed to parse rekey timeout: %w",
                                                     "UAPI: Updating rekey timeout");
       }},
      {"reject_after_time",
       [](Device& d, ipcSetDevice& dev, std::string_view, std::string_view v) {
         return K::timing<&Timings::rejectAfterTimeSec>(d, dev, v, "failed to parse reject after time: %w",
                                                        "UAPI: Updating reject after time");
       }},
      {"keepalive_timeout",
       [](Device& d, ipcSetDevice& dev, std::string_view, std::string_view v) {
         return K::timing<&Timings::keepaliveTimeoutSec>(d, dev, v, "failed to parse keepalive timeout: %w",
                                                         "UAPI: Updating keepalive timeout");
       }},
      {"max_handshake_attempts",
       [](Device& d, ipcSetDevice& dev, std::string_view, std::string_view v) {
         return K::timing<&Timings::maxHandshakeAttemps>(d, dev, v, "failed to parse max handshake attempts: %w",
                                                         "UAPI: Updating max handshake attempts");
       }},
      {"disable_cookies",
       [](Device& d, ipcSetDevice& dev, std::string_view, std::string_view v) {
         return K::boolean<&WireProfile::disableCookies>(d, dev, v, "failed to parse disable cookies: %w",
                                                    "UAPI: Updating disable cookies");
       }},
      {"random_trailers",
       [](Device& d, ipcSetDevice& dev, std::string_view, std::string_view v) {
         return K::boolean<&WireProfile::randomTrailers>(d, dev, v, "failed to parse random trailers: %w",
                                                    "UAPI: Updating random trailers");
       }},
  };
  for (const Entry& e : table) {
    if (e.key == key) return &e;
  }
  return nullptr;
}

base::Error Device::handleDeviceLine(ipcSetDevice& dev, std::string_view key, std::string_view value) {
  if (const deviceKeys::Entry* e = deviceKeys::find(key)) return e->handler(*this, dev, key, value);
  // This key matched no row and is whatever the client sent, so it goes through ipcLogSafe before
  // it enters a text that IpcSetOperation logs. The handlers print only keys known from the table.
  return ipcErrorf(ipcErrorInvalid, "invalid UAPI device key: %v", ipcLogSafe(key));
}

base::Error Device::IpcSetOperation(IpcReader& r) {
  std::unique_lock ipc(ipcMutex);
  ipcSetDevice staged;
  staged.fromDevice(*this);
  ipcSetPeer peer;
  bool deviceConfig = true;

  base::Error err = [&]() -> base::Error {
    ipcLineScanner scanner(r);
    while (scanner.Scan()) {
      const std::string_view line = scanner.Text();
      if (line.empty()) break;
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) return ipcErrorf(ipcErrorProtocol, "failed to parse line %q", ipcLogSafe(line));
      const std::string_view key = line.substr(0, eq);
      const std::string_view value = line.substr(eq + 1);
      base::Error lineErr;
      if (key == "public_key") {
        // The peers see what the device lines set at once.
        staged.publish(*this);
        if (base::Error startErr = peer.handlePostConfig(*this)) return startErr;
        lineErr = handlePublicKeyLine(peer, value);
        deviceConfig = false;
      } else if (deviceConfig) {
        lineErr = handleDeviceLine(staged, key, value);
      } else {
        lineErr = handlePeerLine(peer, key, value);
      }
      // Parsers quote what they could not take; a key in the wrong field must not reach the log.
      if (lineErr) return ipcLogSafeValue(lineErr, value);
    }
    base::Error mergeErr = staged.mergeWithDevice(*this);
    staged.publish(*this);
    if (mergeErr) return ipcErrorf(ipcErrorInvalid, "failed to merge with device: %w", mergeErr);
    if (base::Error startErr = peer.handlePostConfig(*this)) return startErr;
    if (scanner.Err()) return ipcErrorf(ipcErrorIO, "failed to read input: %w", scanner.Err());
    return {};
  }();
  // What applied before a failing line stays applied.
  staged.publish(*this);
  if (err) log.Errorf("%v", err);
  return err;
}

}  // namespace device

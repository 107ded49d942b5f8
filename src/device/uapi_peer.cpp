// The peer keys of the set operation.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/netip.h"
#include "device/device.h"
#include "device/peer.h"
#include "device/uapi.h"
#include "device/uapi_set.h"

namespace device {
namespace {

// A blank peer in no device table: lines for it are checked and their effect
// stays on it.
std::shared_ptr<Peer> newPlaceholder(PeerHost& host) { return std::make_shared<Peer>(host); }

// The peer's display form for log lines; a placeholder shows its all-zero key.
std::string displayOf(const ipcSetPeer& p) {
  return p.placeholder ? PeerDisplayName(p.peer->handshake().remoteStatic) : p.peer->String();
}

}  // namespace

base::Error ipcSetPeer::handlePostConfig(Device& device) {
  if (!peer || placeholder) return {};
  if (newlyCreated) {
    peer->DisableRoamingIfEndpoint(device.net.brokenRoaming);
  }
  if (device.isUp()) {
    if (base::Error err = peer->Start()) return err;
    if (keepaliveTurnedOn) peer->SendKeepalive();
    peer->SendStagedPackets();
  }
  return {};
}

base::Error Device::handlePublicKeyLine(ipcSetPeer& p, std::string_view value) {
  NoisePublicKey pk;
  if (base::Error err = pk.FromHex(value)) {
    return ipcErrorf(ipcErrorInvalid, "failed to get peer by public key: %w", err);
  }
  bool own;
  {
    std::shared_lock lock(staticIdentity.mutex);
    own = pk.Equals(staticIdentity.publicKey);
  }
  p.newlyCreated = false;
  if (own) {
    p.peer = newPlaceholder(static_cast<PeerHost&>(*this));
    p.placeholder = true;
    return {};
  }
  p.placeholder = false;
  p.peer = LookupPeer(pk);
  if (p.peer) return {};
  p.newlyCreated = true;
  auto [peer, err] = NewPeer(pk);
  if (err) return ipcErrorf(ipcErrorInvalid, "failed to create new peer: %w", err);
  p.peer = std::move(peer);
  log.Verbosef("%v - UAPI: Created", p.peer->String());
  return {};
}

base::Error Device::handlePeerLine(ipcSetPeer& p, std::string_view key, std::string_view value) {
  Peer& peer = *p.peer;
  if (key == "remove") {
    if (value != "true") return ipcErrorf(ipcErrorInvalid, "failed to set remove, invalid value: %v", value);
    if (!p.placeholder) {
      log.Verbosef("%v - UAPI: Removing", peer.String());
      RemovePeer(peer.handshake().remoteStatic);
    }
    p.peer = newPlaceholder(static_cast<PeerHost&>(*this));
    p.placeholder = true;
    return {};
  }
  if (key == "update_only") {
    if (value != "true") return ipcErrorf(ipcErrorInvalid, "failed to set update only, invalid value: %v", value);
    if (p.newlyCreated && !p.placeholder) {
      RemovePeer(peer.handshake().remoteStatic);
      p.peer = newPlaceholder(static_cast<PeerHost&>(*this));
      p.placeholder = true;
    }
    return {};
  }
  if (key == "endpoint") {
    log.Verbosef("%v - UAPI: Updating endpoint", displayOf(p));
    base::Result<conn::EndpointPtr> parsed;
    {
      std::shared_lock lock(net.mu);
      parsed = net.bind->ParseEndpoint(value);
    }
    if (parsed.err) return ipcErrorf(ipcErrorInvalid, "failed to set endpoint %v: %w", value, parsed.err);
    peer.SetEndpoint(std::move(parsed.value));
    return {};
  }
  if (key == "allowed_ip") {
    const bool remove = value.starts_with('-');
    log.Verbosef("%v - UAPI: %s allowedip", displayOf(p), remove ? "Removing" : "Adding");
    auto [prefix, err] = base::Prefix::Parse(remove ? value.substr(1) : value);
    if (err) return ipcErrorf(ipcErrorInvalid, "failed to set allowed ip: %w", err);
    if (p.placeholder) return {};
    if (remove) {
      allowedips.Remove(prefix, &peer);
    } else {
      allowedips.Insert(prefix, p.peer);
    }
    return {};
  }
  if (key == "replace_allowed_ips") {
    log.Verbosef("%v - UAPI: Removing all allowedips", displayOf(p));
    if (value != "true") return ipcErrorf(ipcErrorInvalid, "failed to replace allowedips, invalid value: %v", value);
    if (!p.placeholder) allowedips.RemoveByPeer(&peer);
    return {};
  }
  if (key == "preshared_key") {
    log.Verbosef("%v - UAPI: Updating preshared key", displayOf(p));
    NoisePresharedKey psk;
    if (base::Error err = psk.FromHex(value)) return ipcErrorf(ipcErrorInvalid, "failed to set preshared key: %w", err);
    std::unique_lock lock(peer.handshake().mutex);
    peer.handshake().presharedKey = psk;
    return {};
  }
  if (key == "protocol_version") {
    if (value != "1") return ipcErrorf(ipcErrorInvalid, "invalid protocol version: %v", value);
    return {};
  }
  if (key == "persistent_keepalive_interval") {
    log.Verbosef("%v - UAPI: Updating persistent keepalive interval", displayOf(p));
    auto [interval, err] = UintRange::FromString(value);
    if (err) return ipcErrorf(ipcErrorInvalid, "failed to set persistent keepalive interval: %w", err);
    const UintRange old = peer.persistentKeepaliveInterval().Swap(interval);
    p.keepaliveTurnedOn = old.IsZero() && !interval.IsZero();
    return {};
  }
  return ipcErrorf(ipcErrorInvalid, "invalid UAPI peer key: %v", ipcLogSafe(key));
}

}  // namespace device

// The peer keys of the set operation.
#include "base/format.h"
#include "device/device.h"
#include "device/uapi.h"
#include "device/uapi_set.h"

namespace device {

void ipcSetPeer::handlePostConfig(Device&) {}

base::Error Device::handlePublicKeyLine(ipcSetPeer&, std::string_view) {
  return ipcErrorf(ipcErrorInvalid, "failed to create new peer: %w", base::Error::New("peers are not available yet"));
}

base::Error Device::handlePeerLine(ipcSetPeer&, std::string_view key, std::string_view) {
  return ipcErrorf(ipcErrorInvalid, "invalid UAPI peer key: %v", key);
}

}  // namespace device

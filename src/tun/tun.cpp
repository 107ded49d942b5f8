/*
 * Holds the shared error values, each built on first use, and finishes checksums a read left
 * pending.
 */
#include "tun/tun.h"

#include "tun/offload.h"

namespace tun {

const base::Error& ErrClosedFile() {
  static const base::Error e = base::Error::Permanent("file already closed");
  return e;
}

const base::Error& ErrTooManySegments() {
  static const base::Error e = base::Error::New("too many segments");
  return e;
}

void CompleteChecksum(std::span<uint8_t> pkt, PendingChecksum p) {
  const size_t at = size_t{p.start} + p.offset;
  if (p.start == 0 || at + 2 > pkt.size()) return;
  // The field is summed as it stands, not zeroed, because its pseudo-header sum must count.
  const auto sum = static_cast<uint16_t>(~ChecksumFold(pkt.subspan(p.start)));
  pkt[at] = static_cast<uint8_t>(sum >> 8);
  pkt[at + 1] = static_cast<uint8_t>(sum);
}

}  // namespace tun

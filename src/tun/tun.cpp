#include "tun/tun.h"

namespace tun {

const base::Error& ErrClosedFile() {
  static const base::Error e = base::Error::Permanent("file already closed");
  return e;
}

const base::Error& ErrTooManySegments() {
  static const base::Error e = base::Error::New("too many segments");
  return e;
}

}  // namespace tun

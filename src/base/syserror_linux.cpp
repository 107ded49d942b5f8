/*
 * Translates errno values into portable conditions and into text, and hands out the calling
 * thread's errno.
 */
#if defined(__linux__)
#include <cerrno>
#include <cstring>

#include "base/syserror.h"

namespace base {

SysCondition MapSysCode(int64_t native) {
  switch (native) {
    case EADDRINUSE: return SysCondition::kAddrInUse;
    case EAFNOSUPPORT: return SysCondition::kAFNoSupport;
    case EAGAIN: return SysCondition::kWouldBlock;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ; equal ones would be a duplicate case label and
    // fail to build.
    case EWOULDBLOCK: return SysCondition::kWouldBlock;
#endif
    // A bad local descriptor and a connection ended by the peer both map to kClosed, so callers
    // cannot tell them apart by condition.
    case EBADF:
    case EPIPE:
    case ECONNRESET:
    case ECONNABORTED:
    case ENOTCONN:
    case ESHUTDOWN: return SysCondition::kClosed;
    case ETIMEDOUT: return SysCondition::kTimedOut;
    case EMSGSIZE: return SysCondition::kMessageTooLarge;
    case EACCES:
    case EPERM: return SysCondition::kAccessDenied;
    case ENOENT:
    case ENODEV:
    case ENXIO: return SysCondition::kNotFound;
    default: return SysCondition::kOther;
  }
}

std::string SysCodeText(int64_t native) {
  char buf[256];
  // The GNU form: the text may be a static string rather than buf.
  std::string s = strerror_r(static_cast<int>(native), buf, sizeof buf);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}


// Read this straight after the failing call, because later library calls may overwrite errno.
int64_t LastSysCode() { return errno; }

}  // namespace base
#else
#error "syserror_linux.cpp is built only on Linux"
#endif

/*
 * Builds the shared transport errors and derives short display names for receive functions. Each
 * error accessor creates its value on the first call and returns a reference to that one object
 * from then on.
 */
#include "conn/conn.h"

#include "base/format.h"

namespace conn {

const base::Error& ErrBindAlreadyOpen() {
  static const base::Error e = base::Error::New("bind is already open");
  return e;
}

const base::Error& ErrNetClosed() {
  static const base::Error e = base::Error::Permanent("use of closed network connection");
  return e;
}

std::string ErrUDPGSODisabled::Message() const {
  return base::Sprintf(
      "disabled UDP GSO on %s, NIC(s) may not support checksum offload or peer MTU with protocol headers is "
      "greater than path MTU",
      onLaddr_);
}

// Cuts from the outside in, so the order matters: method suffix, path, closure suffixes, then
// everything up to the last dot. "x/conn.makeIPv4.func1" becomes "conn.makeIPv4.func1",
// "conn.makeIPv4", "makeIPv4" and finally "v4".
std::string PrettyName(std::string_view name, const void* address) {
  if (name.size() >= 3 && name.ends_with("-fm")) name.remove_suffix(3);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  for (;;) {
    size_t digits = 0;
    while (digits < name.size() && name[name.size() - 1 - digits] >= '0' && name[name.size() - 1 - digits] <= '9') {
      ++digits;
    }
    if (digits == 0) break;
    std::string_view rest = name.substr(0, name.size() - digits);
    // Trailing digits go only together with ".func", so the 4 of "IPv4" survives.
    if (!rest.ends_with(".func")) break;
    name = rest.substr(0, rest.size() - 5);
  }
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
  if (name.empty()) return base::Sprintf("%p", address);
  if (name.ends_with("IPv4")) return "v4";
  if (name.ends_with("IPv6")) return "v6";
  return std::string(name);
}

}  // namespace conn

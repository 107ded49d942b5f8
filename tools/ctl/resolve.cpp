// ResolveHost for both systems: the resolver's interface is the same, only its headers and its
// error text differ.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <string>

#include "base/format.h"
#include "ctl/platform.h"

namespace ctl {

namespace {

base::Error resolveError(int rc) {
#ifdef _WIN32
  return base::Errorf("name resolution failed (%d)", rc);
#else
  return base::Errorf("%s", gai_strerror(rc));
#endif
}

}  // namespace

base::Result<std::string> ResolveHost(std::string_view host, std::string_view port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  std::string h(host), p(port);
  int rc = getaddrinfo(h.c_str(), p.c_str(), &hints, &res);
  if (rc != 0) return {{}, resolveError(rc)};
  std::string v4, v6;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET && v4.empty()) {
      auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
      inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
      v4 = base::Sprintf("%s:%s", buf, p);
    } else if (ai->ai_family == AF_INET6 && v6.empty()) {
      auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
      inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
      v6 = base::Sprintf("[%s]:%s", buf, p);
    }
  }
  freeaddrinfo(res);
  if (!v4.empty()) return {v4, {}};
  if (!v6.empty()) return {v6, {}};
  return {{}, base::Errorf("no address")};
}

}  // namespace ctl

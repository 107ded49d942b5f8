// Helpers shared by the bind tests.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "conn/bind_std.h"

namespace conn_testing {

inline std::vector<uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// Sends the payload as a single datagram to the address in `to`. A parse error is returned just
// like a send error, so callers check one result.
inline base::Error sendText(conn::StdNetBind& b, const std::string& to, std::string_view payload) {
  auto [ep, err] = b.ParseEndpoint(to);
  if (err) return err;
  std::vector<uint8_t> data = bytesOf(payload);
  std::span<const uint8_t> bufs[1] = {data};
  return b.Send(bufs, *ep);
}

}  // namespace conn_testing

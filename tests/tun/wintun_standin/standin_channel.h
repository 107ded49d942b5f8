// The test's end of the wintun.dll stand-in's channel (datagram format: wintun_standin.cpp).
// A Channel listens on 127.0.0.1 at a port of the system's choosing and names it in this process's
// OSKAVEL_WINTUN_TEST_PORT, so adapters created while it lives report to it.
#pragma once
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace standin {

struct Datagram {
  char type = 0;
  std::string payload;
  sockaddr_in from{};  // the adapter that sent it
};

class Channel {
 public:
  Channel() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
    started_ = true;
    sock_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    if (sock_ == INVALID_SOCKET || bind(sock_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(sock_, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
      return;
    }
    port_ = ntohs(self.sin_port);
    // Room for a stream of written packets that the test reads a little later.
    const int room = 4 << 20;
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&room), sizeof room);
    SetEnvironmentVariableW(L"OSKAVEL_WINTUN_TEST_PORT", std::to_wstring(port_).c_str());
  }
  ~Channel() {
    SetEnvironmentVariableW(L"OSKAVEL_WINTUN_TEST_PORT", nullptr);
    if (sock_ != INVALID_SOCKET) closesocket(sock_);
    if (started_) WSACleanup();
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  bool Ok() const { return port_ != 0; }
  uint16_t Port() const { return port_; }

  // The first datagram of `type`, from those already received or arriving within `timeout`; other
  // datagrams stay queued in order. The 'A' datagram also tells where the stand-in listens.
  std::optional<Datagram> Next(char type, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (size_t seen = 0;;) {
      for (; seen < backlog_.size(); ++seen) {
        if (backlog_[seen].type == type) {
          Datagram d = std::move(backlog_[seen]);
          backlog_.erase(backlog_.begin() + static_cast<std::ptrdiff_t>(seen));
          return d;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !receive(left)) return std::nullopt;
    }
  }

  // Requests go to the adapter whose 'A' datagram came from `adapter` from now on; until then, and
  // after a later 'A', to the adapter that last said 'A'.
  void Target(const sockaddr_in& adapter) { standin_ = adapter; }

  // Puts an IP packet into the receive ring of the adapter that last said 'A'.
  void Inject(std::span<const uint8_t> packet) {
    std::string d(1, 'P');
    d.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    sendToStandin(d);
  }

  // `count` copies of an IP packet into the receive ring at once (as many as fit); true once they
  // are there, so a Read that starts now finds them all waiting.
  bool Burst(std::span<const uint8_t> packet, uint32_t count) {
    std::string d(1, 'B');
    for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((count >> (8 * i)) & 0xFF));
    d.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    sendToStandin(d);
    return confirmed('B');
  }

  // As Burst, but copy k carries first + k (little-endian) in the 4 bytes at `offset`.
  bool NumberedBurst(std::span<const uint8_t> packet, uint32_t count, uint32_t first, uint32_t offset) {
    std::string d(1, 'N');
    for (uint32_t v : {count, first, offset}) {
      for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
    d.append(reinterpret_cast<const char*>(packet.data()), packet.size());
    sendToStandin(d);
    return confirmed('N');
  }

  // 'H', 'R', 'Y' or 'F' (with `code`, and `after` packets still handed out first); true once the
  // stand-in confirmed it.
  bool Control(char type, uint32_t code = 0, uint32_t after = 0) {
    std::string d(1, type);
    if (type == 'F') {
      for (int i = 0; i < 4; ++i) d.push_back(static_cast<char>((code >> (8 * i)) & 0xFF));
      for (int i = 0; after && i < 4; ++i) d.push_back(static_cast<char>((after >> (8 * i)) & 0xFF));
    }
    sendToStandin(d);
    return confirmed(type);
  }

 private:
  bool confirmed(char type) {
    for (;;) {
      auto k = Next('K');
      if (!k) return false;
      if (k->payload.size() == 1 && k->payload[0] == type) return true;
    }
  }
  bool receive(std::chrono::microseconds timeout) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(sock_, &set);
    timeval tv{static_cast<long>(timeout.count() / 1000000), static_cast<long>(timeout.count() % 1000000)};
    if (select(0, &set, nullptr, nullptr, &tv) != 1) return false;
    sockaddr_in from{};
    int fromLen = sizeof from;
    int n =
        recvfrom(sock_, buf_.data(), static_cast<int>(buf_.size()), 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) return false;
    if (buf_[0] == 'A') standin_ = from;
    backlog_.push_back(Datagram{buf_[0], std::string(buf_.data() + 1, static_cast<size_t>(n - 1)), from});
    return true;
  }
  void sendToStandin(const std::string& d) {
    sendto(sock_, d.data(), static_cast<int>(d.size()), 0, reinterpret_cast<const sockaddr*>(&standin_), sizeof standin_);
  }

  bool started_ = false;
  SOCKET sock_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  sockaddr_in standin_{};
  std::deque<Datagram> backlog_;
  std::vector<char> buf_ = std::vector<char>(65536);
};

}  // namespace standin
#endif  // _WIN32

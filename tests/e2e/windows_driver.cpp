// The Windows side's host for the end-to-end tests, run under Wine beside the engine: the test
// end of the wintun.dll stand-in's channel (it plays the host network stack behind the
// adapter) and a control-pipe client (ipc::UAPIDial).
//
// It binds a UDP socket on 127.0.0.1, prints "channel <port>" and then takes commands, one a line
// on standard input, answering each with one line on standard output (get: several, then "end"):
//   configure <adapter> <file>   sends "set=1", the file's lines and an empty line; retries
//                                 the dial for 20 s while the pipe is not there yet -> "errno=<n>"
//   get <adapter>                "get=1" -> the reply lines, then "end"
//   ping <src> <dst> <size> <n>  n ICMP echo requests with <size> payload bytes into the adapter,
//                                 one at a time, each awaited up to 5 s
//                                 -> "ping <size> <got>/<n> avg_ms=<x> max_ms=<y>"
//   wait <type>                  until the stand-in sent a datagram of that type (A adapter created,
//                                 S session, E session ended, C adapter closed) not yet waited for,
//                                 up to 20 s; each wait takes one -> "seen <type>" or "timeout <type>"
//   fail <code>                  from now on the stand-in's receive and send fail with that Win32
//                                 error (the adapter failing) -> "failing <code>" once in force
//   pid                          -> this process's Windows identifier
//   quit                         ends the driver
// Echo requests the engine writes to the adapter, for any destination, are answered with echo
// replies (IPv4 and IPv6), so pings from the other engine's side come back.
#if defined(_WIN32)
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/netip.h"
#include "ipc/uapi.h"

namespace {

using Clock = std::chrono::steady_clock;

std::mutex outMu;
void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

uint16_t inetChecksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The ICMPv6 checksum covers a pseudo-header of both addresses, the length and the protocol.
uint16_t icmp6Checksum(const uint8_t* ip, const uint8_t* icmp, size_t n) {
  uint32_t sum = 0;
  for (int i = 8; i < 40; i += 2) sum += static_cast<uint32_t>(ip[i] << 8 | ip[i + 1]);
  sum += static_cast<uint32_t>(n >> 16) + static_cast<uint32_t>(n & 0xffff) + 58;
  return inetChecksum(icmp, n, sum);
}

// An echo request or reply (type) between two addresses of one family.
std::vector<uint8_t> echoPacket(const base::Addr& src, const base::Addr& dst, bool reply, uint16_t id, uint16_t seq,
                                size_t payload) {
  std::vector<uint8_t> p;
  if (src.Is4()) {
    p.assign(20 + 8 + payload, 0);
    p[0] = 0x45;
    put16(&p[2], static_cast<uint16_t>(p.size()));
    p[6] = 0x40;  // don't fragment
    p[8] = 64;
    p[9] = 1;
    auto s = src.As4(), d = dst.As4();
    std::memcpy(&p[12], s.data(), 4);
    std::memcpy(&p[16], d.data(), 4);
    put16(&p[10], inetChecksum(p.data(), 20));
    uint8_t* icmp = &p[20];
    icmp[0] = reply ? 0 : 8;
    put16(&icmp[4], id);
    put16(&icmp[6], seq);
    for (size_t i = 0; i < payload; ++i) icmp[8 + i] = static_cast<uint8_t>(i);
    put16(&icmp[2], inetChecksum(icmp, 8 + payload));
  } else {
    p.assign(40 + 8 + payload, 0);
    p[0] = 0x60;
    put16(&p[4], static_cast<uint16_t>(8 + payload));
    p[6] = 58;
    p[7] = 64;
    auto s = src.As16(), d = dst.As16();
    std::memcpy(&p[8], s.data(), 16);
    std::memcpy(&p[24], d.data(), 16);
    uint8_t* icmp = &p[40];
    icmp[0] = reply ? 129 : 128;
    put16(&icmp[4], id);
    put16(&icmp[6], seq);
    for (size_t i = 0; i < payload; ++i) icmp[8 + i] = static_cast<uint8_t>(i);
    put16(&icmp[2], icmp6Checksum(p.data(), icmp, 8 + payload));
  }
  return p;
}

// The answer to an echo request: the same packet with addresses swapped and the type turned.
bool replyTo(const std::vector<uint8_t>& in, std::vector<uint8_t>* out) {
  if (in.size() >= 28 && (in[0] >> 4) == 4 && in[9] == 1) {
    size_t ihl = static_cast<size_t>(in[0] & 0x0f) * 4;
    if (ihl < 20 || in.size() < ihl + 8 || in[ihl] != 8) return false;
    *out = in;
    uint8_t* p = out->data();
    std::swap_ranges(p + 12, p + 16, p + 16);
    p[8] = 64;
    put16(p + 10, 0);
    put16(p + 10, inetChecksum(p, ihl));
    uint8_t* icmp = p + ihl;
    icmp[0] = 0;
    put16(icmp + 2, 0);
    put16(icmp + 2, inetChecksum(icmp, out->size() - ihl));
    return true;
  }
  if (in.size() >= 48 && (in[0] >> 4) == 6 && in[6] == 58 && in[40] == 128) {
    *out = in;
    uint8_t* p = out->data();
    std::swap_ranges(p + 8, p + 24, p + 24);
    p[7] = 64;
    uint8_t* icmp = p + 40;
    icmp[0] = 129;
    put16(icmp + 2, 0);
    put16(icmp + 2, icmp6Checksum(p, icmp, out->size() - 40));
    return true;
  }
  return false;
}

// (id, seq) of an echo reply, or false.
bool echoReplyIds(const std::vector<uint8_t>& in, uint16_t* id, uint16_t* seq) {
  const uint8_t* icmp = nullptr;
  if (in.size() >= 28 && (in[0] >> 4) == 4 && in[9] == 1) {
    size_t ihl = static_cast<size_t>(in[0] & 0x0f) * 4;
    if (in.size() >= ihl + 8 && in[ihl] == 0) icmp = &in[ihl];
  } else if (in.size() >= 48 && (in[0] >> 4) == 6 && in[6] == 58 && in[40] == 129) {
    icmp = &in[40];
  }
  if (!icmp) return false;
  *id = static_cast<uint16_t>(icmp[4] << 8 | icmp[5]);
  *seq = static_cast<uint16_t>(icmp[6] << 8 | icmp[7]);
  return true;
}

class Channel {
 public:
  bool Open() {
    WSADATA wsa;
    if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return false;
    sock_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock_ == INVALID_SOCKET) return false;
    int size = 4 << 20;
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof self;
    if (bind(sock_, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
        getsockname(sock_, reinterpret_cast<sockaddr*>(&self), &len) != 0) {
      return false;
    }
    port_ = ntohs(self.sin_port);
    std::thread([this] { receive(); }).detach();
    return true;
  }
  uint16_t Port() const { return port_; }

  bool WaitSeen(char type, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, timeout, [&] { return seen_[type] > 0; })) return false;
    --seen_[type];
    return true;
  }

  // Sends a request of `type` with `payload` to the stand-in.
  bool Request(char type, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> d(1 + payload.size());
    d[0] = static_cast<uint8_t>(type);
    std::memcpy(d.data() + 1, payload.data(), payload.size());
    return Inject(d, true);
  }

  // Puts a packet into the adapter's receive ring.
  bool Inject(const std::vector<uint8_t>& packet, bool raw = false) {
    sockaddr_in to;
    {
      std::lock_guard lk(mu_);
      if (!haveAdapter_) return false;
      to = adapter_;
    }
    std::vector<uint8_t> d;
    if (raw) {
      d = packet;
    } else {
      d.resize(1 + packet.size());
      d[0] = 'P';
      std::memcpy(d.data() + 1, packet.data(), packet.size());
    }
    return sendto(sock_, reinterpret_cast<const char*>(d.data()), static_cast<int>(d.size()), 0,
                  reinterpret_cast<sockaddr*>(&to), sizeof to) == static_cast<int>(d.size());
  }

  // Waits for the stand-in's acknowledgement of a request of `type`.
  bool WaitAck(char type, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return acks_.count(type) != 0; });
  }

  // Waits for the echo reply (id, seq); true when it came within `timeout`.
  bool WaitReply(uint16_t id, uint16_t seq, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return replies_.count(uint32_t{id} << 16 | seq) != 0; });
  }

 private:
  void receive() {
    std::vector<uint8_t> buf(70000);
    for (;;) {
      sockaddr_in from{};
      int flen = sizeof from;
      int n = recvfrom(sock_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0,
                       reinterpret_cast<sockaddr*>(&from), &flen);
      if (n <= 0) {
        if (n < 0 && WSAGetLastError() != WSAECONNRESET && WSAGetLastError() != WSAEMSGSIZE) return;
        continue;
      }
      const char type = static_cast<char>(buf[0]);
      std::vector<uint8_t> packet(buf.begin() + 1, buf.begin() + n);
      std::vector<uint8_t> answer;
      {
        std::lock_guard lk(mu_);
        if (type == 'A') {
          adapter_ = from;
          haveAdapter_ = true;
        }
        ++seen_[type];
        if (type == 'K' && !packet.empty()) acks_.insert(static_cast<char>(packet[0]));
        uint16_t id, seq;
        if (type == 'P' && echoReplyIds(packet, &id, &seq)) replies_.insert(uint32_t{id} << 16 | seq);
      }
      cv_.notify_all();
      if (type == 'P' && replyTo(packet, &answer)) Inject(answer);
    }
  }

  SOCKET sock_ = INVALID_SOCKET;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<char, int> seen_;  // datagrams of each type not yet waited for
  std::set<char> acks_;
  std::set<uint32_t> replies_;
  sockaddr_in adapter_{};
  bool haveAdapter_ = false;
};

// One request on the control pipe; the reply up to its closing empty line.
bool exchange(const std::string& adapter, const std::string& request, std::string* reply, bool retry) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  std::unique_ptr<ipc::Conn> c;
  for (;;) {
    auto [conn, err] = ipc::UAPIDial(adapter);
    if (!err) {
      c = std::move(conn);
      break;
    }
    if (!retry || Clock::now() > deadline) {
      *reply = "dial: " + err.Message();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (base::Error err = c->Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()})) {
    *reply = "write: " + err.Message();
    return false;
  }
  reply->clear();
  std::array<uint8_t, 4096> buf;
  while (reply->size() < 2 || reply->compare(reply->size() - 2, 2, "\n\n") != 0) {
    auto [n, err] = c->Read(buf);
    if (err) break;
    reply->append(reinterpret_cast<const char*>(buf.data()), n);
  }
  c->Close();
  return true;
}

void configure(const std::string& adapter, const std::string& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream body;
  body << f.rdbuf();
  std::string lines = body.str();
  if (!lines.empty() && lines.back() != '\n') lines += '\n';
  std::string reply;
  if (!f || !exchange(adapter, "set=1\n" + lines + "\n", &reply, true)) {
    say("configure failed: " + (f ? reply : "cannot read " + file));
    return;
  }
  size_t at = reply.find("errno=");
  say(at == std::string::npos ? "configure: no errno in reply" : reply.substr(at, reply.find('\n', at) - at));
}

void get(const std::string& adapter) {
  std::string reply;
  if (exchange(adapter, "get=1\n\n", &reply, false)) {
    std::istringstream in(reply);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty()) say(line);
    }
  } else {
    say(reply);
  }
  say("end");
}

void ping(Channel& ch, const std::string& srcText, const std::string& dstText, size_t size, int count) {
  auto [src, e1] = base::Addr::Parse(srcText);
  auto [dst, e2] = base::Addr::Parse(dstText);
  if (e1 || e2 || src.Is4() != dst.Is4()) {
    say("ping: bad addresses");
    return;
  }
  static uint16_t id = 0x4f00;
  ++id;
  int got = 0;
  double total = 0, worst = 0;
  for (int i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    if (!ch.Inject(echoPacket(src, dst, false, id, static_cast<uint16_t>(i), size))) break;
    if (ch.WaitReply(id, static_cast<uint16_t>(i), std::chrono::seconds(5))) {
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      ++got;
      total += ms;
      worst = ms > worst ? ms : worst;
    }
  }
  char line[160];
  std::snprintf(line, sizeof line, "ping %zu %d/%d avg_ms=%.2f max_ms=%.2f", size, got, count,
                got ? total / got : 0.0, worst);
  say(line);
}

}  // namespace

int main() {
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stdin), _O_BINARY);
  Channel ch;
  if (!ch.Open()) {
    say("channel failed");
    return 1;
  }
  say("channel " + std::to_string(ch.Port()));
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "configure") {
      std::string adapter, file;
      in >> adapter >> file;
      configure(adapter, file);
    } else if (cmd == "get") {
      std::string adapter;
      in >> adapter;
      get(adapter);
    } else if (cmd == "ping") {
      std::string src, dst;
      size_t size = 0;
      int count = 0;
      in >> src >> dst >> size >> count;
      ping(ch, src, dst, size, count);
    } else if (cmd == "wait") {
      std::string type;
      in >> type;
      const char t = type.empty() ? '?' : type[0];
      say((ch.WaitSeen(t, std::chrono::seconds(20)) ? "seen " : "timeout ") + std::string(1, t));
    } else if (cmd == "fail") {
      uint32_t code = 0;
      in >> code;
      std::vector<uint8_t> le = {static_cast<uint8_t>(code), static_cast<uint8_t>(code >> 8),
                                 static_cast<uint8_t>(code >> 16), static_cast<uint8_t>(code >> 24)};
      bool ok = ch.Request('F', le) && ch.WaitAck('F', std::chrono::seconds(10));
      say(ok ? "failing " + std::to_string(code) : "timeout F");
    } else if (cmd == "pid") {
      say(std::to_string(GetCurrentProcessId()));
    } else if (cmd == "quit") {
      break;
    } else {
      say("unknown command: " + cmd);
    }
  }
  std::fflush(stdout);
  TerminateProcess(GetCurrentProcess(), 0);
  return 0;
}
#else
#error "windows_driver.cpp is built only on Windows"
#endif

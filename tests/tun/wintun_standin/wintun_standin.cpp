// wintun.dll stand-in, for tests only. It never ships with the engine and never sits beside the
// release binary: the build puts it in the test directory, next to the test programs that load it.
//
// It offers the ten functions the engine's NativeTun calls, with the engine's signatures (declared
// below). Failures return null with the thread's last error set, as the engine expects:
// ERROR_NO_MORE_ITEMS (nothing to read), ERROR_BUFFER_OVERFLOW (send ring full), ERROR_HANDLE_EOF,
// ERROR_INVALID_DATA. The log callback set by WintunSetLogger hears "Created adapter <name>".
//
// Each session has two rings of `capacity` bytes (the engine asks for 8 MiB; a capacity that is not
// a power of two from 128 KiB to 64 MiB is refused with ERROR_INVALID_PARAMETER): the receive ring
// (host to engine) and the send ring (engine to host). A packet of n bytes takes 4 + n rounded up to
// 4 bytes of a ring until it is released (receive) or handed to the host (send). Packets up to
// 65535 bytes. The read-wait event is manual-reset: set when a packet arrives, reset by a
// WintunReceivePacket that finds the ring empty.
//
// Environment (read when the adapter is created, or the session started):
//   OSKAVEL_WINTUN_TEST_PORT      UDP port on 127.0.0.1 of the test's channel (see below); unset: no
//                                 channel, written packets are discarded and nothing can be read
//   OSKAVEL_WINTUN_RING_CAPACITY  ring size in bytes, instead of what the engine asked for
//   OSKAVEL_WINTUN_FAIL_CREATE    a Win32 error code: WintunCreateAdapter fails with it
//   OSKAVEL_WINTUN_FAIL_SESSION   a Win32 error code: WintunStartSession fails with it
//
// Test channel. Each adapter has its own UDP socket on 127.0.0.1 (an ephemeral port). Every
// datagram is one type byte and a payload:
//   from the stand-in to 127.0.0.1:OSKAVEL_WINTUN_TEST_PORT
//     'A' name "\n" tunnel type "\n" GUID  adapter created (UTF-8; GUID as {8-4-4-4-12} hex, or empty)
//     'S' capacity                         session started with the capacity the engine asked for (decimal)
//     'P' packet                           a packet the engine wrote, in ring order
//     'E'                                  session ended
//     'C'                                  adapter closed (removed)
//   from the test, to the address the 'A' datagram came from
//     'P' packet   put the IP packet into the receive ring for the engine to read (dropped when the
//                  ring is full or no session runs)
//     'H'          hold the send ring: written packets stay in it (so it can fill up)
//     'R'          release: hand the held packets over ('P' each) and stop holding
//     'F' code [after]  4 bytes each, little-endian: every WintunReceivePacket and
//                  WintunAllocateSendPacket fails with this Win32 error from now on (0: work normally
//                  again); wakes the reader. With `after` (not 0), the failure begins once that many
//                  more packets were handed to the engine: a read that fails in the midst of a batch
//     'Y'          nothing but the answer: every datagram sent before it has been handled
//     'B' count packet  count (4 bytes, little-endian) copies of the packet into the receive ring at
//                  once, as many as fit, with one wake-up: a burst that a reader finds already waiting
//     'N' count first offset packet  as 'B' (each field 4 bytes, little-endian), but copy k carries
//                  first + k (4 bytes, little-endian) at `offset` of the packet, so that a lost,
//                  repeated or reordered copy shows; ignored unless offset + 4 fits the packet
//   'H', 'R', 'F', 'B', 'N' and 'Y' are answered, once in force, with 'K' and the request's type byte, sent back
//   to the datagram's source.
//
// OskavelStandinCalls (exported) counts the calls into the ten functions since the library loaded, so
// a benchmark can tell how many driver calls a packet costs.
//
// Builds: the same file makes wintun.dll and, with one of the ten names defined as another
// (-DWintunSetLogger=OmittedWintunSetLogger), a library that lacks that one function.
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#define STANDIN_EXPORT extern "C" __declspec(dllexport)

using LoggerCallback = uintptr_t (*)(int level, uint64_t time100ns, const wchar_t* message);

extern "C" {
void* WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnelType, const GUID* requested);
void WintunCloseAdapter(void* adapter);
void* WintunStartSession(void* adapter, DWORD capacity);
void WintunEndSession(void* session);
HANDLE WintunGetReadWaitEvent(void* session);
BYTE* WintunReceivePacket(void* session, DWORD* size);
void WintunReleaseReceivePacket(void* session, const BYTE* packet);
BYTE* WintunAllocateSendPacket(void* session, DWORD size);
void WintunSendPacket(void* session, const BYTE* packet);
void WintunSetLogger(LoggerCallback callback);
uint64_t OskavelStandinCalls();
}

namespace {

std::atomic<LoggerCallback> g_logger{nullptr};
std::atomic<uint64_t> g_calls{0};
void counted() { g_calls.fetch_add(1, std::memory_order_relaxed); }

constexpr DWORD kMaxPacket = 0xFFFF;
constexpr DWORD kMinCapacity = 0x20000;
constexpr DWORD kMaxCapacity = 0x4000000;

void logLine(int level, const std::wstring& message) {
  LoggerCallback cb = g_logger.load();
  if (!cb) return;
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  cb(level, (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime, message.c_str());
}

std::string utf8(const wchar_t* w) {
  if (!w || !*w) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}

// A decimal environment value, or `fallback` when unset or not a number.
DWORD envNumber(const wchar_t* name, DWORD fallback) {
  wchar_t buf[32];
  DWORD n = GetEnvironmentVariableW(name, buf, 32);
  if (n == 0 || n >= 32) return fallback;
  wchar_t* end = nullptr;
  unsigned long v = wcstoul(buf, &end, 10);
  if (end == buf || *end != L'\0') return fallback;
  return static_cast<DWORD>(v);
}

size_t slotBytes(size_t n) { return 4 + ((n + 3) & ~size_t{3}); }

struct Packet {
  std::unique_ptr<BYTE[]> data;
  DWORD size = 0;
  bool done = false;  // receive: released; send: submitted
};

struct Session;

struct Adapter {
  std::string name;
  SOCKET sock = INVALID_SOCKET;
  sockaddr_in test{};
  std::thread listener;
  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards `session` against the listener
  Session* session = nullptr;

  void notify(char type, const void* data = nullptr, size_t n = 0) const { sendTo(test, type, data, n); }
  void sendTo(const sockaddr_in& to, char type, const void* data, size_t n) const {
    if (sock == INVALID_SOCKET) return;
    std::unique_ptr<char[]> d(new char[n + 1]);
    d[0] = type;
    if (n) std::memcpy(d.get() + 1, data, n);
    sendto(sock, d.get(), static_cast<int>(n + 1), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  void listen();
  void handle(const char* d, int n, const sockaddr_in& from);
};

struct Session {
  Adapter* adapter = nullptr;
  HANDLE readWait = nullptr;
  size_t capacity = 0;
  std::mutex mu;
  std::deque<Packet> rx;  // the first rxHanded were given to the engine and await release
  size_t rxHanded = 0;
  size_t rxBytes = 0;
  std::deque<Packet> tx;
  size_t txBytes = 0;
  bool hold = false;
  DWORD failCode = 0;
  DWORD failLater = 0;       // becomes failCode once failAfter more packets were handed out
  uint32_t failAfter = 0;

  // Hands submitted packets at the front of the send ring to the host. Called with mu held.
  void flushLocked() {
    while (!hold && !tx.empty() && tx.front().done) {
      adapter->notify('P', tx.front().data.get(), tx.front().size);
      txBytes -= slotBytes(tx.front().size);
      tx.pop_front();
    }
  }
};

void Adapter::listen() {
  std::unique_ptr<char[]> buf(new char[65536]);
  for (;;) {
    sockaddr_in from{};
    int fromLen = sizeof from;
    int n = recvfrom(sock, buf.get(), 65536, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (stopping.load()) return;
    if (n == SOCKET_ERROR) {
      int e = WSAGetLastError();
      if (e == WSAECONNRESET || e == WSAEMSGSIZE) continue;  // an earlier notify found no listener
      return;
    }
    if (n > 0) handle(buf.get(), n, from);
  }
}

void Adapter::handle(const char* d, int n, const sockaddr_in& from) {
  const char type = d[0];
  std::lock_guard lk(mu);
  if (!session) return;
  Session& s = *session;
  std::lock_guard slk(s.mu);
  switch (type) {
    case 'P': {
      const DWORD size = static_cast<DWORD>(n - 1);
      if (size == 0 || size > kMaxPacket || s.rxBytes + slotBytes(size) > s.capacity) return;
      Packet p;
      p.data.reset(new BYTE[size]);
      p.size = size;
      std::memcpy(p.data.get(), d + 1, size);
      s.rxBytes += slotBytes(size);
      s.rx.push_back(std::move(p));
      SetEvent(s.readWait);
      return;
    }
    case 'B':
    case 'N': {
      auto field = [d](int at) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(d[at + i])} << (8 * i);
        return v;
      };
      const int head = type == 'N' ? 13 : 5;
      if (n < head + 1) return;
      const uint32_t count = field(1);
      const uint32_t first = type == 'N' ? field(5) : 0;
      const uint32_t offset = type == 'N' ? field(9) : 0;
      const DWORD size = static_cast<DWORD>(n - head);
      if (size > kMaxPacket || (type == 'N' && (size < 4 || offset > size - 4))) return;
      for (uint32_t k = 0; k < count && s.rxBytes + slotBytes(size) <= s.capacity; ++k) {
        Packet p;
        p.data.reset(new BYTE[size]);
        p.size = size;
        std::memcpy(p.data.get(), d + head, size);
        if (type == 'N') {
          const uint32_t seq = first + k;
          for (int i = 0; i < 4; ++i) p.data[offset + i] = static_cast<BYTE>(seq >> (8 * i));
        }
        s.rxBytes += slotBytes(size);
        s.rx.push_back(std::move(p));
      }
      SetEvent(s.readWait);
      break;
    }
    case 'H':
      s.hold = true;
      break;
    case 'R':
      s.hold = false;
      s.flushLocked();
      break;
    case 'F': {
      if (n < 5) return;
      uint32_t code = 0;
      for (int i = 0; i < 4; ++i) code |= uint32_t{static_cast<uint8_t>(d[1 + i])} << (8 * i);
      uint32_t after = 0;
      if (n >= 9) {
        for (int i = 0; i < 4; ++i) after |= uint32_t{static_cast<uint8_t>(d[5 + i])} << (8 * i);
      }
      s.failCode = after ? 0 : code;
      s.failLater = after ? code : 0;
      s.failAfter = after;
      SetEvent(s.readWait);
      break;
    }
    case 'Y':
      break;
    default:
      return;
  }
  sendTo(from, 'K', &type, 1);
}

std::string guidText(const GUID* g) {
  if (!g) return {};
  char b[40];
  std::snprintf(b, sizeof b, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned long>(g->Data1),
                g->Data2, g->Data3, g->Data4[0], g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5],
                g->Data4[6], g->Data4[7]);
  return b;
}

// Opens the adapter's channel socket when the test named a port. Failing that, the adapter works
// without a channel.
void openChannel(Adapter& a) {
  DWORD port = envNumber(L"OSKAVEL_WINTUN_TEST_PORT", 0);
  if (port == 0 || port > 65535) return;
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) {
    if (s != INVALID_SOCKET) closesocket(s);
    WSACleanup();
    return;
  }
  a.sock = s;
  a.test.sin_family = AF_INET;
  a.test.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.test.sin_port = htons(static_cast<u_short>(port));
  a.listener = std::thread([&a] { a.listen(); });
}

void closeChannel(Adapter& a) {
  if (a.sock == INVALID_SOCKET) return;
  a.stopping.store(true);
  // Closing the socket wakes the listener's receive.
  closesocket(a.sock);
  a.listener.join();
  a.sock = INVALID_SOCKET;
  WSACleanup();
}

// Calls that fail set the last error at the very end, after every lock is gone.
template <class T>
T* failWith(DWORD code) {
  SetLastError(code);
  return nullptr;
}

}  // namespace

STANDIN_EXPORT void* WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnelType, const GUID* requested) {
  counted();
  if (DWORD code = envNumber(L"OSKAVEL_WINTUN_FAIL_CREATE", 0)) return failWith<void>(code);
  if (!name || !*name || !tunnelType) return failWith<void>(ERROR_INVALID_PARAMETER);
  auto* a = new Adapter;
  a->name = utf8(name);
  openChannel(*a);
  std::string info = a->name + "\n" + utf8(tunnelType) + "\n" + guidText(requested);
  a->notify('A', info.data(), info.size());
  logLine(0, L"Created adapter " + std::wstring(name));
  return a;
}

STANDIN_EXPORT void WintunCloseAdapter(void* adapter) {
  counted();
  auto* a = static_cast<Adapter*>(adapter);
  if (!a) return;
  a->notify('C');
  closeChannel(*a);
  delete a;
}

STANDIN_EXPORT void* WintunStartSession(void* adapter, DWORD capacity) {
  counted();
  auto* a = static_cast<Adapter*>(adapter);
  if (!a) return failWith<void>(ERROR_INVALID_HANDLE);
  if (DWORD code = envNumber(L"OSKAVEL_WINTUN_FAIL_SESSION", 0)) return failWith<void>(code);
  if (capacity < kMinCapacity || capacity > kMaxCapacity || (capacity & (capacity - 1)) != 0) {
    return failWith<void>(ERROR_INVALID_PARAMETER);
  }
  bool busy;
  {
    std::lock_guard lk(a->mu);
    busy = a->session != nullptr;
  }
  if (busy) return failWith<void>(ERROR_ALREADY_EXISTS);
  auto* s = new Session;
  s->adapter = a;
  s->capacity = envNumber(L"OSKAVEL_WINTUN_RING_CAPACITY", capacity);
  s->readWait = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!s->readWait) {
    DWORD e = GetLastError();
    delete s;
    return failWith<void>(e);
  }
  {
    std::lock_guard lk(a->mu);
    a->session = s;
  }
  std::string cap = std::to_string(capacity);
  a->notify('S', cap.data(), cap.size());
  return s;
}

STANDIN_EXPORT void WintunEndSession(void* session) {
  counted();
  auto* s = static_cast<Session*>(session);
  if (!s) return;
  {
    std::lock_guard lk(s->adapter->mu);
    s->adapter->session = nullptr;
  }
  s->adapter->notify('E');
  CloseHandle(s->readWait);
  delete s;
}

STANDIN_EXPORT HANDLE WintunGetReadWaitEvent(void* session) {
  counted();
  return session ? static_cast<Session*>(session)->readWait : nullptr;
}

STANDIN_EXPORT BYTE* WintunReceivePacket(void* session, DWORD* size) {
  counted();
  auto* s = static_cast<Session*>(session);
  DWORD code = 0;
  {
    std::lock_guard lk(s->mu);
    if (s->failLater && s->failAfter == 0) {
      s->failCode = s->failLater;
      s->failLater = 0;
    }
    if (s->failCode) {
      code = s->failCode;
    } else if (s->rxHanded == s->rx.size()) {
      ResetEvent(s->readWait);
      code = ERROR_NO_MORE_ITEMS;
    } else {
      if (s->failLater) --s->failAfter;
      Packet& p = s->rx[s->rxHanded++];
      *size = p.size;
      return p.data.get();
    }
  }
  return failWith<BYTE>(code);
}

STANDIN_EXPORT void WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  counted();
  auto* s = static_cast<Session*>(session);
  std::lock_guard lk(s->mu);
  for (size_t i = 0; i < s->rxHanded; ++i) {
    if (s->rx[i].data.get() == packet) s->rx[i].done = true;
  }
  while (s->rxHanded > 0 && s->rx.front().done) {
    s->rxBytes -= slotBytes(s->rx.front().size);
    s->rx.pop_front();
    --s->rxHanded;
  }
}

STANDIN_EXPORT BYTE* WintunAllocateSendPacket(void* session, DWORD size) {
  counted();
  auto* s = static_cast<Session*>(session);
  DWORD code = 0;
  {
    std::lock_guard lk(s->mu);
    if (s->failCode) {
      code = s->failCode;
    } else if (size == 0 || size > kMaxPacket) {
      code = ERROR_INVALID_PARAMETER;
    } else if (s->txBytes + slotBytes(size) > s->capacity) {
      code = ERROR_BUFFER_OVERFLOW;
    } else {
      Packet p;
      p.data.reset(new BYTE[size]);
      p.size = size;
      BYTE* out = p.data.get();
      s->txBytes += slotBytes(size);
      s->tx.push_back(std::move(p));
      return out;
    }
  }
  return failWith<BYTE>(code);
}

STANDIN_EXPORT void WintunSendPacket(void* session, const BYTE* packet) {
  counted();
  auto* s = static_cast<Session*>(session);
  std::lock_guard lk(s->mu);
  for (Packet& p : s->tx) {
    if (p.data.get() == packet) p.done = true;
  }
  s->flushLocked();
}

STANDIN_EXPORT void WintunSetLogger(LoggerCallback callback) {
  counted();
  g_logger.store(callback);
}

STANDIN_EXPORT uint64_t OskavelStandinCalls() { return g_calls.load(std::memory_order_relaxed); }

#endif  // _WIN32

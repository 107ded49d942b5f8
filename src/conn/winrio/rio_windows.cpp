/*
 * Loads the Winsock Registered I/O functions into a Table and turns their failures into
 * base::Error values. Initialize runs Probe once on a process-wide Table; Probe takes it through a
 * socket, the function load, a completion port and two queues, then keeps the loaded entries and
 * drops the rest. Table's methods other than Socket call through those entries, so a load must
 * have succeeded first. Socket needs only the flags, which is why the probe can call it before the
 * load.
 */
#if defined(_WIN32)
#include "conn/winrio/rio_windows.h"

#include <string>

#include "base/fatal.h"
#include "base/format.h"
#include "base/stdlog.h"
#include "base/syserror.h"
#include "base/sync.h"

namespace winrio {

namespace {

// Reads the thread's last error, so it has to run straight after the failing call, before another
// one can overwrite it.
base::Error lastError() { return base::SysErr("", base::LastSysCode()); }

}  // namespace

base::Result<SOCKET> Table::Socket(int family, int type, int protocol) const {
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, socketFlags);
  if (s == INVALID_SOCKET) return {INVALID_SOCKET, base::SysErr("", WSAGetLastError())};
  return {s, {}};
}

base::Result<BufferId> Table::RegisterPointer(void* address, uint32_t length) const {
  BufferId id = fns.RIORegisterBuffer(static_cast<PCHAR>(address), length);
  if (id == kInvalidBufferId) return {kInvalidBufferId, lastError()};
  return {id, {}};
}

void Table::DeregisterBuffer(BufferId id) const { fns.RIODeregisterBuffer(id); }

base::Result<Cq> Table::CreateIOCPCompletionQueue(uint32_t size, HANDLE port, uintptr_t key,
                                                  OVERLAPPED* overlapped) const {
  RIO_NOTIFICATION_COMPLETION n{};
  n.Type = RIO_IOCP_COMPLETION;
  n.Iocp.IocpHandle = port;
  n.Iocp.CompletionKey = reinterpret_cast<PVOID>(key);
  // The structure is passed by address and comes back with the notifications, so it has to outlive
  // the queue.
  n.Iocp.Overlapped = overlapped;
  Cq cq = fns.RIOCreateCompletionQueue(size, &n);
  if (cq == kInvalidCq) return {kInvalidCq, lastError()};
  return {cq, {}};
}

void Table::CloseCompletionQueue(Cq cq) const { fns.RIOCloseCompletionQueue(cq); }

base::Result<Rq> Table::CreateRequestQueue(SOCKET s, uint32_t maxReceives, uint32_t receiveBuffers, uint32_t maxSends,
                                           uint32_t sendBuffers, Cq receiveCq, Cq sendCq, void* context) const {
  Rq rq = fns.RIOCreateRequestQueue(s, maxReceives, receiveBuffers, maxSends, sendBuffers, receiveCq, sendCq, context);
  if (rq == kInvalidRq) return {kInvalidRq, lastError()};
  return {rq, {}};
}

uint32_t Table::DequeueCompletion(Cq cq, RIORESULT* results, uint32_t count) const {
  const ULONG n = fns.RIODequeueCompletion(cq, results, count);
  // The corrupt marker shares the return value with the count, so it is caught here before a
  // caller could take 0xFFFFFFFF for a number of filled results.
  if (n == kCorruptCq) base::Fatal("cq is corrupt");
  return n;
}

base::Error Table::Notify(Cq cq) const {
  const int rc = fns.RIONotify(cq);
  // The error code is the return value itself, not the thread's last error.
  if (rc != 0) return base::SysErr("", rc);
  return {};
}

base::Error Table::ReceiveEx(Rq rq, RIO_BUF* data, uint32_t count, RIO_BUF* localAddress, RIO_BUF* remoteAddress,
                             RIO_BUF* control, RIO_BUF* flagsBuffer, DWORD flags, void* requestContext) const {
  if (!fns.RIOReceiveEx(rq, data, count, localAddress, remoteAddress, control, flagsBuffer, flags, requestContext)) {
    return lastError();
  }
  return {};
}

base::Error Table::SendEx(Rq rq, RIO_BUF* data, uint32_t count, RIO_BUF* localAddress, RIO_BUF* remoteAddress,
                          RIO_BUF* control, RIO_BUF* flagsBuffer, DWORD flags, void* requestContext) const {
  if (!fns.RIOSendEx(rq, data, count, localAddress, remoteAddress, control, flagsBuffer, flags, requestContext)) {
    return lastError();
  }
  return {};
}

base::Error Table::CommitReceives(Rq rq) const {
  return ReceiveEx(rq, nullptr, 0, nullptr, nullptr, nullptr, nullptr, kMsgCommitOnly, nullptr);
}

base::Error Table::CommitSends(Rq rq) const {
  return SendEx(rq, nullptr, 0, nullptr, nullptr, nullptr, nullptr, kMsgCommitOnly, nullptr);
}

namespace {

base::Error loadSystemTable(SOCKET s, Table& table) {
  GUID id = kMultipleRioId;
  // Filled in a local first, so a failed WSAIoctl leaves the caller's table as it was.
  RIO_EXTENSION_FUNCTION_TABLE fns{};
  fns.cbSize = sizeof fns;
  DWORD bytes = 0;
  if (WSAIoctl(s, kIoctlGetMultipleExtensionFunctionPointer, &id, sizeof id, &fns, sizeof fns, &bytes, nullptr,
               nullptr) != 0) {
    return base::SysErr("", WSAGetLastError());
  }
  table.fns = fns;
  table.socketFlags = kFlagRegisteredIO;
  return {};
}

uint32_t ntMajorVersion() {
  using Fn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetNtVersionNumbers")))
                  : nullptr;
  // An unreadable version becomes the largest value, which passes Probe's test for versions above
  // 7, so the failure is still logged.
  if (!fn) return 0xFFFFFFFF;
  DWORD major = 0, minor = 0, build = 0;
  fn(&major, &minor, &build);
  return major;
}

// Every step of the probe, on the table `load` fills. Whatever was made is released again, in
// reverse order of creation.
base::Error probeSteps(Table& table, const ProbeHooks& hooks) {
  WSADATA wsa;
  if (int rc = WSAStartup(MAKEWORD(2, 2), &wsa); rc != 0) return base::SysErr("", rc);
  auto [s, err] = table.Socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (err) return err;
  HANDLE port = nullptr;
  Cq cq = kInvalidCq;
  // Declared out here so that it is still alive when the queue that refers to it is closed.
  OVERLAPPED overlapped{};
  err = hooks.load(s, table);
  if (!err) {
    port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (!port) err = lastError();
  }
  if (!err) {
    auto made = table.CreateIOCPCompletionQueue(2, port, 0, &overlapped);
    cq = made.value;
    err = made.err;
  }
  if (!err) {
    // The request queue goes with the socket.
    err = table.CreateRequestQueue(s, 1, 1, 1, 1, cq, cq, nullptr).err;
  }
  // err was captured at the failing step, so the calls below cannot replace the error that gets
  // reported, even if they change the thread's last error.
  if (cq != kInvalidCq) table.CloseCompletionQueue(cq);
  if (port) CloseHandle(port);
  closesocket(s);  // not CloseHandle, which would leave Winsock's record of the socket behind
  return err;
}

}  // namespace

ProbeHooks SystemProbeHooks() {
  return {loadSystemTable, [](std::string_view line) { base::StdLog(line); }, ntMajorVersion};
}

bool Probe(Table& table, const ProbeHooks& hooks) {
  base::Error err = probeSteps(table, hooks);
  if (!err) return true;
  if (hooks.majorVersion() > 7) hooks.log(base::Sprintf("Registered I/O is unavailable: %v", err));
  return false;
}

namespace {

struct SystemState {
  base::Once once;
  bool available = false;
  Table table;
};

SystemState& systemState() {
  static SystemState state;
  return state;
}

}  // namespace

bool Initialize() {
  SystemState& st = systemState();
  // A failed probe is not repeated: later calls return the stored false.
  st.once.Do([&st] { st.available = Probe(st.table, SystemProbeHooks()); });
  return st.available;
}

// Entries are null until Initialize has loaded them. They can also be set when it returned false,
// for instance when the load worked but the request queue failed, so go by its result, not by the
// pointers.
const Table& System() { return systemState().table; }

}  // namespace winrio

#else
#error "rio_windows.cpp is built only on Windows"
#endif

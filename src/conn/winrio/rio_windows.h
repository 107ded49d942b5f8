// The Winsock Registered I/O extension: its types (mingw-w64 ships none), the function
// table the system hands out through WSAIoctl, thin wrappers that turn its answers into
// errors, and the once-per-process probe that decides whether the ring bind can be used.
#pragma once

#if defined(_WIN32)

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace winrio {

// Handles of the system's registered buffers, completion queues and request queues.
using BufferId = struct RioBufferIdT*;
using Cq = struct RioCqT*;
using Rq = struct RioRqT*;

inline const BufferId kInvalidBufferId = reinterpret_cast<BufferId>(static_cast<ULONG_PTR>(0xFFFFFFFF));
inline constexpr Cq kInvalidCq = nullptr;
inline constexpr Rq kInvalidRq = nullptr;
// RIODequeueCompletion's answer for a queue the system no longer trusts.
inline constexpr ULONG kCorruptCq = 0xFFFFFFFF;

inline constexpr DWORD kFlagRegisteredIO = 0x100;  // WSA_FLAG_REGISTERED_IO

// Request flags of RIOReceiveEx and RIOSendEx. A deferred request is queued (and counts against
// the queue's outstanding requests) but need not start until a request of the same direction is
// posted without the flag, or a commit-only call (no buffers, no context, no other flag) is made.
inline constexpr DWORD kMsgDefer = 0x2;       // RIO_MSG_DEFER
inline constexpr DWORD kMsgCommitOnly = 0x8;  // RIO_MSG_COMMIT_ONLY
inline constexpr DWORD kIoctlGetMultipleExtensionFunctionPointer = 0xC8000024;
// WSAID_MULTIPLE_RIO
inline constexpr GUID kMultipleRioId = {0x8509e081, 0x96dd, 0x4005, {0xb1, 0x65, 0x9e, 0x2e, 0xe8, 0xc7, 0x9e, 0x3f}};

// A span of registered memory: which registration, where in it, how long.
struct RIO_BUF {
  BufferId BufferId;
  ULONG Offset;
  ULONG Length;
};

struct RIORESULT {
  LONG Status;
  ULONG BytesTransferred;
  ULONGLONG SocketContext;
  ULONGLONG RequestContext;
};

enum RIO_NOTIFICATION_COMPLETION_TYPE : int { RIO_EVENT_COMPLETION = 1, RIO_IOCP_COMPLETION = 2 };

struct RIO_NOTIFICATION_COMPLETION {
  RIO_NOTIFICATION_COMPLETION_TYPE Type;
  union {
    struct {
      HANDLE EventHandle;
      BOOL NotifyReset;
    } Event;
    struct {
      HANDLE IocpHandle;
      PVOID CompletionKey;
      PVOID Overlapped;
    } Iocp;
  };
};

using LPFN_RIORECEIVE = BOOL(WINAPI*)(Rq, RIO_BUF*, ULONG, DWORD, PVOID);
using LPFN_RIORECEIVEEX = int(WINAPI*)(Rq, RIO_BUF*, ULONG, RIO_BUF*, RIO_BUF*, RIO_BUF*, RIO_BUF*, DWORD, PVOID);
using LPFN_RIOSEND = BOOL(WINAPI*)(Rq, RIO_BUF*, ULONG, DWORD, PVOID);
using LPFN_RIOSENDEX = BOOL(WINAPI*)(Rq, RIO_BUF*, ULONG, RIO_BUF*, RIO_BUF*, RIO_BUF*, RIO_BUF*, DWORD, PVOID);
using LPFN_RIOCLOSECOMPLETIONQUEUE = void(WINAPI*)(Cq);
using LPFN_RIOCREATECOMPLETIONQUEUE = Cq(WINAPI*)(DWORD, RIO_NOTIFICATION_COMPLETION*);
using LPFN_RIOCREATEREQUESTQUEUE = Rq(WINAPI*)(SOCKET, ULONG, ULONG, ULONG, ULONG, Cq, Cq, PVOID);
using LPFN_RIODEQUEUECOMPLETION = ULONG(WINAPI*)(Cq, RIORESULT*, ULONG);
using LPFN_RIODEREGISTERBUFFER = void(WINAPI*)(BufferId);
using LPFN_RIONOTIFY = int(WINAPI*)(Cq);
using LPFN_RIOREGISTERBUFFER = BufferId(WINAPI*)(PCHAR, DWORD);
using LPFN_RIORESIZECOMPLETIONQUEUE = BOOL(WINAPI*)(Cq, DWORD);
using LPFN_RIORESIZEREQUESTQUEUE = BOOL(WINAPI*)(Rq, DWORD, DWORD);

// The entries in the order the system fills them.
struct RIO_EXTENSION_FUNCTION_TABLE {
  DWORD cbSize;
  LPFN_RIORECEIVE RIOReceive;
  LPFN_RIORECEIVEEX RIOReceiveEx;
  LPFN_RIOSEND RIOSend;
  LPFN_RIOSENDEX RIOSendEx;
  LPFN_RIOCLOSECOMPLETIONQUEUE RIOCloseCompletionQueue;
  LPFN_RIOCREATECOMPLETIONQUEUE RIOCreateCompletionQueue;
  LPFN_RIOCREATEREQUESTQUEUE RIOCreateRequestQueue;
  LPFN_RIODEQUEUECOMPLETION RIODequeueCompletion;
  LPFN_RIODEREGISTERBUFFER RIODeregisterBuffer;
  LPFN_RIONOTIFY RIONotify;
  LPFN_RIOREGISTERBUFFER RIORegisterBuffer;
  LPFN_RIORESIZECOMPLETIONQUEUE RIOResizeCompletionQueue;
  LPFN_RIORESIZEREQUESTQUEUE RIOResizeRequestQueue;
};
static_assert(sizeof(RIO_EXTENSION_FUNCTION_TABLE) == 112);
static_assert(sizeof(RIO_BUF) == 16);
static_assert(sizeof(RIORESULT) == 24);

// One Registered I/O implementation: the function table and the flags its sockets are made
// with. The system's comes from Initialize; tests hand the ring bind one of their own, whose
// sockets must also allow overlapped Winsock calls.
struct Table {
  RIO_EXTENSION_FUNCTION_TABLE fns{};
  DWORD socketFlags = kFlagRegisteredIO;

  // WSASocketW with no protocol info and group 0. Errors: the Winsock error.
  base::Result<SOCKET> Socket(int family, int type, int protocol) const;
  // The invalid identifier is an error (the thread's last error).
  base::Result<BufferId> RegisterPointer(void* address, uint32_t length) const;
  void DeregisterBuffer(BufferId id) const;
  // A queue of `size` entries whose notifications arrive on `port` with `key` and `overlapped`.
  base::Result<Cq> CreateIOCPCompletionQueue(uint32_t size, HANDLE port, uintptr_t key, OVERLAPPED* overlapped) const;
  void CloseCompletionQueue(Cq cq) const;
  base::Result<Rq> CreateRequestQueue(SOCKET s, uint32_t maxReceives, uint32_t receiveBuffers, uint32_t maxSends,
                                      uint32_t sendBuffers, Cq receiveCq, Cq sendCq, void* context) const;
  // Up to results' length completions; a corrupt queue is fatal ("cq is corrupt").
  uint32_t DequeueCompletion(Cq cq, RIORESULT* results, uint32_t count) const;
  // Asks for one notification once the queue holds a completion. Errors: the code it answers.
  base::Error Notify(Cq cq) const;
  base::Error ReceiveEx(Rq rq, RIO_BUF* data, uint32_t count, RIO_BUF* localAddress, RIO_BUF* remoteAddress,
                        RIO_BUF* control, RIO_BUF* flagsBuffer, DWORD flags, void* requestContext) const;
  base::Error SendEx(Rq rq, RIO_BUF* data, uint32_t count, RIO_BUF* localAddress, RIO_BUF* remoteAddress,
                     RIO_BUF* control, RIO_BUF* flagsBuffer, DWORD flags, void* requestContext) const;
  // Start every deferred receive, or send, of rq. Errors: as ReceiveEx and SendEx.
  base::Error CommitReceives(Rq rq) const;
  base::Error CommitSends(Rq rq) const;
};

// Runs the probe on the system's implementation once per process and returns its result on
// every call. On success System() is the loaded table.
bool Initialize();
const Table& System();

// What the probe depends on besides Registered I/O itself, so that tests can run it on a
// stand-in and read what it would log.
struct ProbeHooks {
  // Fills the table's entries for socket s (the system's: WSAIoctl). Errors: the Winsock error.
  std::function<base::Error(SOCKET s, Table& table)> load;
  // Writes one line of the process's standard log (without the line end).
  std::function<void(std::string_view line)> log;
  // The major Windows version (the system's: RtlGetNtVersionNumbers).
  std::function<uint32_t()> majorVersion;
};

// The system's hooks: WSAIoctl, standard error with the local date and time, the NT version.
ProbeHooks SystemProbeHooks();

// Makes a socket, loads the table, and opens and releases a completion port, a completion
// queue of 2 entries on it and a request queue of one receive and one send. True when every
// step worked; `table` then holds the loaded entries. A failure is logged as
// "Registered I/O is unavailable: %v" unless the system is Windows 7 or older.
bool Probe(Table& table, const ProbeHooks& hooks);

}  // namespace winrio

#else
#error "rio_windows.h is for Windows only"
#endif

#if defined(_WIN32)
#include "fakes/rio_standin_windows.h"

#include <ws2tcpip.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

namespace fakes {

namespace {

using winrio::RIO_BUF;
using winrio::RIORESULT;

[[noreturn]] void misuse(const char* what) {
  std::fprintf(stderr, "Registered I/O stand-in: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

struct Buffer {
  char* base = nullptr;
  DWORD length = 0;
  int inUse = 0;  // requests pointing into it (under State::mu)
};

struct CompletionQueue {
  DWORD size = 0;
  HANDLE port = nullptr;
  PVOID key = nullptr;
  PVOID overlapped = nullptr;
  std::deque<RIORESULT> results;
  bool armed = false;
  bool closed = false;
};

struct Request;

struct RequestQueue {
  SOCKET sock = INVALID_SOCKET;
  ULONG maxReceives = 0, maxSends = 0;
  ULONG receives = 0, sends = 0;  // outstanding, the deferred ones included
  CompletionQueue* receiveCq = nullptr;
  CompletionQueue* sendCq = nullptr;
  ULONGLONG context = 0;
  // Posted with the defer flag and not started yet, in posting order.
  std::vector<Request*> deferredReceives, deferredSends;
};

// One request on its way through Winsock. The OVERLAPPED comes first: the completion thread
// finds the request from it.
struct Request {
  OVERLAPPED ov{};
  RequestQueue* rq = nullptr;
  bool send = false;
  ULONGLONG context = 0;
  Buffer* data = nullptr;
  Buffer* address = nullptr;
  WSABUF wsabuf{};
  sockaddr* peer = nullptr;
  INT peerLength = 0;
  DWORD flags = 0;
};

struct State {
  std::mutex mu;
  std::condition_variable changed;
  HANDLE port = nullptr;  // every request queue's socket completes here
  std::unordered_map<Buffer*, std::unique_ptr<Buffer>> buffers;
  std::unordered_map<CompletionQueue*, std::unique_ptr<CompletionQueue>> queues;
  std::unordered_map<RequestQueue*, std::unique_ptr<RequestQueue>> requestQueues;
  std::vector<uint32_t> createdSizes;
  std::vector<Request*> held;
  bool hold = false;
  std::string failNext;
  LONG failReceive = 0;
  uint64_t postedSends = 0;
  uint64_t completedSends = 0;
  uint64_t completedReceives = 0;
  RioStandin::Calls calls;
  uint64_t handedOver = 0;  // requests queued for the completion thread
  uint64_t issued = 0;      // of those, the ones it has handed to Winsock
};

State& state() {
  static State* s = new State;  // never destroyed: the completion thread outlives main
  return *s;
}

bool socketOpen(SOCKET s) {
  int type = 0;
  int len = sizeof type;
  return getsockopt(s, SOL_SOCKET, SO_TYPE, reinterpret_cast<char*>(&type), &len) == 0;
}

bool shouldFail(State& st, const char* function) {
  if (st.failNext != function) return false;
  st.failNext.clear();
  return true;
}

CompletionQueue* findQueue(State& st, winrio::Cq cq) {
  auto it = st.queues.find(reinterpret_cast<CompletionQueue*>(cq));
  return it == st.queues.end() || it->second->closed ? nullptr : it->second.get();
}

void notifyLocked(CompletionQueue& cq) {
  cq.armed = false;
  PostQueuedCompletionStatus(cq.port, 0, reinterpret_cast<ULONG_PTR>(cq.key), static_cast<OVERLAPPED*>(cq.overlapped));
}

// Ends a request: its queue's count first, so that whoever dequeues the result may post again.
void complete(State& st, Request* r, LONG status, ULONG bytes) {
  {
    std::lock_guard lk(st.mu);
    RequestQueue& rq = *r->rq;
    (r->send ? rq.sends : rq.receives)--;
    r->data->inUse--;
    if (r->address) r->address->inUse--;
    if (r->send && status == 0) st.completedSends++;
    if (!r->send && status == 0 && st.failReceive != 0) {
      status = std::exchange(st.failReceive, 0);
      bytes = 0;
    }
    CompletionQueue* cq = r->send ? rq.sendCq : rq.receiveCq;
    if (!r->send && !cq->closed) st.completedReceives++;
    if (!cq->closed) {
      if (cq->results.size() >= cq->size) misuse("completion queue overflow");
      cq->results.push_back(RIORESULT{status, bytes, rq.context, r->context});
      if (cq->armed) notifyLocked(*cq);
    }
    st.changed.notify_all();
  }
  delete r;
}

void issue(State& st, Request* r);

// Marks a packet on the stand-in's port that carries a request to hand to Winsock; the
// sockets' own completions carry key 0.
constexpr ULONG_PTR kIssueKey = 1;

// Every Winsock call of a request is made on the completion thread, never on the thread that
// posted it. Under Wine an overlapped socket operation is finished by the thread that started
// it (it reads the datagram and releases the operation there, interrupting that thread with a
// signal when it is busy and falling back to another one once it has exited), and receives
// started on the device's workers, which come and go, corrupted Wine's own heap at close. Real
// requests belong to their queue, not to a thread: this thread lives as long as the process
// and spends its time waiting on the port, where Wine finishes such operations cleanly.
// The poster waits until its requests are with Winsock, so a socket closed after the post
// returned can never receive a request late (or, its handle reused, a stranger's). The port
// hands them to the thread in the order given.
void handOver(State& st, std::unique_lock<std::mutex>& lk, const std::vector<Request*>& requests) {
  if (requests.empty()) return;
  for (Request* r : requests) {
    if (!PostQueuedCompletionStatus(st.port, 0, kIssueKey, &r->ov)) misuse("cannot queue a request");
  }
  st.handedOver += requests.size();
  const uint64_t ticket = st.handedOver;
  st.changed.wait(lk, [&] { return st.issued >= ticket; });
}

// Starts the deferred requests of one direction of rq, in posting order; sends go to the held
// ones instead while sends are held.
void commit(State& st, std::unique_lock<std::mutex>& lk, RequestQueue& rq, bool send) {
  std::vector<Request*> start;
  start.swap(send ? rq.deferredSends : rq.deferredReceives);
  if (send && st.hold) {
    st.held.insert(st.held.end(), start.begin(), start.end());
    return;
  }
  if (send) st.postedSends += start.size();
  handOver(st, lk, start);
}

void completionThread(HANDLE port) {
  State& st = state();
  for (;;) {
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* ov = nullptr;
    const BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &ov, INFINITE);
    if (!ov) continue;
    if (key == kIssueKey) {
      issue(st, reinterpret_cast<Request*>(ov));
      std::lock_guard lk(st.mu);
      st.issued++;
      st.changed.notify_all();
      continue;
    }
    LONG status = 0;
    if (!ok) {
      const DWORD err = GetLastError();
      status = err == ERROR_MORE_DATA ? WSAEMSGSIZE : static_cast<LONG>(err);
    }
    complete(st, reinterpret_cast<Request*>(ov), status, bytes);
  }
}

// Hands a request to Winsock; a failure that Winsock does not report through the port
// completes it here.
void issue(State& st, Request* r) {
  SOCKET s = r->rq->sock;
  int rc;
  if (r->send) {
    rc = WSASendTo(s, &r->wsabuf, 1, nullptr, 0, r->peer, r->peerLength, &r->ov, nullptr);
  } else {
    rc = WSARecvFrom(s, &r->wsabuf, 1, nullptr, &r->flags, r->peer, r->peer ? &r->peerLength : nullptr, &r->ov,
                     nullptr);
  }
  if (rc == 0) return;
  const int err = WSAGetLastError();
  // A pending call, and one cut short by a datagram too long for it, still complete through
  // the port.
  if (err == WSA_IO_PENDING || err == WSAEMSGSIZE) return;
  complete(st, r, err, 0);
}

Buffer* bufferOf(State& st, const RIO_BUF* b) {
  if (!b) return nullptr;
  auto it = st.buffers.find(reinterpret_cast<Buffer*>(b->BufferId));
  if (it == st.buffers.end()) return nullptr;
  if (uint64_t{b->Offset} + b->Length > it->second->length) return nullptr;
  return it->second.get();
}

BOOL post(winrio::Rq handle, RIO_BUF* data, ULONG count, RIO_BUF* local, RIO_BUF* remote, RIO_BUF* control,
          RIO_BUF* flagsBuffer, DWORD flags, PVOID context, bool send) {
  State& st = state();
  std::unique_lock lk(st.mu);
  auto it = st.requestQueues.find(reinterpret_cast<RequestQueue*>(handle));
  // Other flags (no notification, wait-all) are not modelled.
  if (it == st.requestQueues.end() || (flags & ~(winrio::kMsgDefer | winrio::kMsgCommitOnly)) != 0) {
    WSASetLastError(WSAEINVAL);
    return FALSE;
  }
  RequestQueue& rq = *it->second;
  if (flags & winrio::kMsgCommitOnly) {
    if (flags != winrio::kMsgCommitOnly || data || count != 0 || local || remote || control || flagsBuffer ||
        context) {
      WSASetLastError(WSAEINVAL);
      return FALSE;
    }
    (send ? st.calls.sendCommits : st.calls.receiveCommits)++;
    st.calls.commitOnly++;
    commit(st, lk, rq, send);
    return TRUE;
  }
  Buffer* dataBuffer = bufferOf(st, data);
  Buffer* addressBuffer = bufferOf(st, remote);
  if (count != 1 || !dataBuffer || local || control || flagsBuffer || (remote && !addressBuffer) ||
      (send && !remote)) {
    WSASetLastError(WSAEINVAL);
    return FALSE;
  }
  // Deferred requests count too. The ring bind never posts more than its slots: one more is a
  // fault in its counting, not a load to turn away.
  if (send ? rq.sends >= rq.maxSends : rq.receives >= rq.maxReceives) {
    misuse("more requests outstanding than the request queue allows");
  }
  auto* r = new Request;
  r->rq = &rq;
  r->send = send;
  r->context = reinterpret_cast<ULONGLONG>(context);
  r->data = dataBuffer;
  r->wsabuf = WSABUF{data->Length, dataBuffer->base + data->Offset};
  if (remote) {
    r->address = addressBuffer;
    r->peer = reinterpret_cast<sockaddr*>(addressBuffer->base + remote->Offset);
    r->peerLength = static_cast<INT>(remote->Length);
    if (send) {
      r->peerLength = r->peer->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    } else {
      std::memset(r->peer, 0, remote->Length);
    }
    addressBuffer->inUse++;
  }
  dataBuffer->inUse++;
  (send ? rq.sends : rq.receives)++;
  (send ? st.calls.sends : st.calls.receives)++;
  (send ? rq.deferredSends : rq.deferredReceives).push_back(r);
  if (flags & winrio::kMsgDefer) return TRUE;
  (send ? st.calls.sendCommits : st.calls.receiveCommits)++;
  commit(st, lk, rq, send);
  return TRUE;
}

int WINAPI standinReceiveEx(winrio::Rq rq, RIO_BUF* data, ULONG count, RIO_BUF* local, RIO_BUF* remote,
                            RIO_BUF* control, RIO_BUF* flagsBuffer, DWORD flags, PVOID context) {
  return post(rq, data, count, local, remote, control, flagsBuffer, flags, context, false);
}

BOOL WINAPI standinSendEx(winrio::Rq rq, RIO_BUF* data, ULONG count, RIO_BUF* local, RIO_BUF* remote,
                          RIO_BUF* control, RIO_BUF* flagsBuffer, DWORD flags, PVOID context) {
  return post(rq, data, count, local, remote, control, flagsBuffer, flags, context, true);
}

BOOL WINAPI standinUnsupported(winrio::Rq, RIO_BUF*, ULONG, DWORD, PVOID) {
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}

void WINAPI standinCloseCompletionQueue(winrio::Cq handle) {
  State& st = state();
  std::lock_guard lk(st.mu);
  if (CompletionQueue* cq = findQueue(st, handle)) {
    cq->closed = true;  // kept: a late completion may still name it
    cq->results.clear();
  }
}

winrio::Cq WINAPI standinCreateCompletionQueue(DWORD size, winrio::RIO_NOTIFICATION_COMPLETION* n) {
  State& st = state();
  std::lock_guard lk(st.mu);
  if (shouldFail(st, "RIOCreateCompletionQueue")) {
    WSASetLastError(WSAENOBUFS);
    return winrio::kInvalidCq;
  }
  if (size == 0 || !n || n->Type != winrio::RIO_IOCP_COMPLETION || !n->Iocp.IocpHandle || !n->Iocp.Overlapped) {
    WSASetLastError(WSAEINVAL);
    return winrio::kInvalidCq;
  }
  auto cq = std::make_unique<CompletionQueue>();
  cq->size = size;
  cq->port = n->Iocp.IocpHandle;
  cq->key = n->Iocp.CompletionKey;
  cq->overlapped = n->Iocp.Overlapped;
  CompletionQueue* handle = cq.get();
  st.queues.emplace(handle, std::move(cq));
  st.createdSizes.push_back(size);
  return reinterpret_cast<winrio::Cq>(handle);
}

winrio::Rq WINAPI standinCreateRequestQueue(SOCKET s, ULONG maxReceives, ULONG receiveBuffers, ULONG maxSends,
                                            ULONG sendBuffers, winrio::Cq receiveCq, winrio::Cq sendCq,
                                            PVOID context) {
  State& st = state();
  std::lock_guard lk(st.mu);
  if (shouldFail(st, "RIOCreateRequestQueue")) {
    WSASetLastError(WSAENOBUFS);
    return winrio::kInvalidRq;
  }
  CompletionQueue* rcq = findQueue(st, receiveCq);
  CompletionQueue* scq = findQueue(st, sendCq);
  if (!rcq || !scq || receiveBuffers != 1 || sendBuffers != 1) {
    WSASetLastError(WSAEINVAL);
    return winrio::kInvalidRq;
  }
  // Overlapped calls on the socket complete on the stand-in's own port.
  if (!CreateIoCompletionPort(reinterpret_cast<HANDLE>(s), st.port, 0, 0)) return winrio::kInvalidRq;
  auto rq = std::make_unique<RequestQueue>();
  rq->sock = s;
  rq->maxReceives = maxReceives;
  rq->maxSends = maxSends;
  rq->receiveCq = rcq;
  rq->sendCq = scq;
  rq->context = reinterpret_cast<ULONGLONG>(context);
  RequestQueue* handle = rq.get();
  st.requestQueues.emplace(handle, std::move(rq));
  return reinterpret_cast<winrio::Rq>(handle);
}

ULONG WINAPI standinDequeueCompletion(winrio::Cq handle, RIORESULT* results, ULONG count) {
  State& st = state();
  std::lock_guard lk(st.mu);
  CompletionQueue* cq = findQueue(st, handle);
  if (!cq) return winrio::kCorruptCq;
  st.calls.dequeues++;
  ULONG n = 0;
  while (n < count && !cq->results.empty()) {
    results[n++] = cq->results.front();
    cq->results.pop_front();
  }
  return n;
}

void WINAPI standinDeregisterBuffer(winrio::BufferId id) {
  State& st = state();
  std::unique_lock lk(st.mu);
  auto it = st.buffers.find(reinterpret_cast<Buffer*>(id));
  if (it == st.buffers.end()) return;
  // Closing a socket ends its requests, the held sends and those never started among them.
  std::vector<Request*> ended;
  for (auto h = st.held.begin(); h != st.held.end();) {
    if (!socketOpen((*h)->rq->sock)) {
      ended.push_back(*h);
      h = st.held.erase(h);
    } else {
      ++h;
    }
  }
  for (auto& [handle, rq] : st.requestQueues) {
    if (socketOpen(rq->sock)) continue;
    for (auto* list : {&rq->deferredReceives, &rq->deferredSends}) {
      ended.insert(ended.end(), list->begin(), list->end());
      list->clear();
    }
  }
  if (!ended.empty()) {
    lk.unlock();
    for (Request* r : ended) complete(st, r, ERROR_OPERATION_ABORTED, 0);
    lk.lock();
    it = st.buffers.find(reinterpret_cast<Buffer*>(id));
  }
  // Requests end shortly after their socket closed; one that lingers is still using the memory.
  if (!st.changed.wait_for(lk, std::chrono::seconds(5), [&] { return it->second->inUse == 0; })) {
    misuse("registered buffer released while a request still uses it");
  }
  st.buffers.erase(it);
}

int WINAPI standinNotify(winrio::Cq handle) {
  State& st = state();
  std::lock_guard lk(st.mu);
  CompletionQueue* cq = findQueue(st, handle);
  if (!cq) return WSAEINVAL;
  st.calls.notifies++;
  if (cq->armed) return WSAEALREADY;
  if (!cq->results.empty()) {
    notifyLocked(*cq);
  } else {
    cq->armed = true;
  }
  return 0;
}

winrio::BufferId WINAPI standinRegisterBuffer(PCHAR data, DWORD length) {
  State& st = state();
  std::lock_guard lk(st.mu);
  if (!data || length == 0) {
    WSASetLastError(WSAEINVAL);
    return winrio::kInvalidBufferId;
  }
  if (shouldFail(st, "RIORegisterBuffer")) {
    WSASetLastError(WSAENOBUFS);
    return winrio::kInvalidBufferId;
  }
  auto b = std::make_unique<Buffer>();
  b->base = data;
  b->length = length;
  Buffer* handle = b.get();
  st.buffers.emplace(handle, std::move(b));
  return reinterpret_cast<winrio::BufferId>(handle);
}

BOOL WINAPI standinResizeCompletionQueue(winrio::Cq, DWORD) {
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}

BOOL WINAPI standinResizeRequestQueue(winrio::Rq, DWORD, DWORD) {
  WSASetLastError(WSAEOPNOTSUPP);
  return FALSE;
}

}  // namespace

RioStandin& RioStandin::Get() {
  static RioStandin* s = new RioStandin;
  return *s;
}

RioStandin::RioStandin() {
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  State& st = state();
  st.port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (!st.port) misuse("no completion port");
  std::thread(completionThread, st.port).detach();
  auto& f = table_.fns;
  f.cbSize = sizeof f;
  f.RIOReceive = standinUnsupported;
  f.RIOReceiveEx = standinReceiveEx;
  f.RIOSend = standinUnsupported;
  f.RIOSendEx = standinSendEx;
  f.RIOCloseCompletionQueue = standinCloseCompletionQueue;
  f.RIOCreateCompletionQueue = standinCreateCompletionQueue;
  f.RIOCreateRequestQueue = standinCreateRequestQueue;
  f.RIODequeueCompletion = standinDequeueCompletion;
  f.RIODeregisterBuffer = standinDeregisterBuffer;
  f.RIONotify = standinNotify;
  f.RIORegisterBuffer = standinRegisterBuffer;
  f.RIOResizeCompletionQueue = standinResizeCompletionQueue;
  f.RIOResizeRequestQueue = standinResizeRequestQueue;
  table_.socketFlags = winrio::kFlagRegisteredIO | WSA_FLAG_OVERLAPPED;
}

RioStandin::Live RioStandin::live() {
  State& st = state();
  std::lock_guard lk(st.mu);
  for (auto it = st.requestQueues.begin(); it != st.requestQueues.end();) {
    const RequestQueue& rq = *it->second;
    if (rq.receives == 0 && rq.sends == 0 && !socketOpen(rq.sock)) {
      it = st.requestQueues.erase(it);
    } else {
      ++it;
    }
  }
  Live l;
  l.buffers = st.buffers.size();
  for (const auto& [h, cq] : st.queues) l.completionQueues += cq->closed ? 0 : 1;
  l.requestQueues = st.requestQueues.size();
  return l;
}

std::vector<uint32_t> RioStandin::createdQueueSizes() {
  State& st = state();
  std::lock_guard lk(st.mu);
  return st.createdSizes;
}

size_t RioStandin::armedQueues() {
  State& st = state();
  std::lock_guard lk(st.mu);
  size_t n = 0;
  for (const auto& [h, cq] : st.queues) n += (!cq->closed && cq->armed) ? 1 : 0;
  return n;
}

uint64_t RioStandin::postedSends() {
  State& st = state();
  std::lock_guard lk(st.mu);
  return st.postedSends;
}

uint64_t RioStandin::completedSends() {
  State& st = state();
  std::lock_guard lk(st.mu);
  return st.completedSends;
}

uint64_t RioStandin::completedReceives() {
  State& st = state();
  std::lock_guard lk(st.mu);
  return st.completedReceives;
}

RioStandin::Calls RioStandin::calls() {
  State& st = state();
  std::lock_guard lk(st.mu);
  return st.calls;
}

RioStandin::Requests RioStandin::requests() {
  State& st = state();
  std::lock_guard lk(st.mu);
  Requests r;
  for (const auto& [h, rq] : st.requestQueues) {
    r.receives += rq->receives;
    r.sends += rq->sends;
    r.deferred += rq->deferredReceives.size() + rq->deferredSends.size();
  }
  return r;
}

void RioStandin::FailNextReceive(LONG status) {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.failReceive = status;
}

void RioStandin::HoldSends(bool hold) {
  State& st = state();
  std::unique_lock lk(st.mu);
  if (hold) {
    st.hold = true;
    return;
  }
  // Sends committed while the held ones go out queue behind them, as on one request queue.
  while (!st.held.empty()) {
    std::vector<Request*> out;
    out.swap(st.held);
    st.postedSends += out.size();
    handOver(st, lk, out);
  }
  st.hold = false;
}

void RioStandin::FailNext(const std::string& function) {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.failNext = function;
}

void RioStandin::Reset() {
  State& st = state();
  std::lock_guard lk(st.mu);
  st.createdSizes.clear();
  st.failNext.clear();
  st.failReceive = 0;
  st.postedSends = st.completedSends = st.completedReceives = 0;
  st.calls = {};
}

}  // namespace fakes

#else
#error "rio_standin_windows.cpp is built only on Windows"
#endif

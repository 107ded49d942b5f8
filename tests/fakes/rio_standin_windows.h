// A stand-in for the Registered I/O extension, for tests only: registered buffers are plain
// memory ranges, request queues post their receives and sends as overlapped Winsock calls on
// the queue's socket (made on the stand-in's own thread: a request belongs to its queue, not
// to the thread that posted it), and completion queues collect the results and notify their
// I/O completion port once per RIONotify. A request posted with the defer flag is queued but
// not started until its queue's next request of the same direction without the flag, or a
// commit-only call, starts all deferred ones of that direction in posting order. It checks
// what the system would refuse or leave undefined (too many requests outstanding, a full
// completion queue, memory released while a request still uses it) and stops the process with
// a message on such misuse.
#pragma once

#if defined(_WIN32)

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "conn/winrio/rio_windows.h"

namespace fakes {

class RioStandin {
 public:
  // The one stand-in of the process; it lives until the process ends.
  static RioStandin& Get();

  // Its function table, with sockets made for overlapped calls.
  const winrio::Table& table() const { return table_; }

  struct Live {
    size_t buffers = 0;        // registered, not yet deregistered
    size_t completionQueues = 0;
    size_t requestQueues = 0;  // whose socket is open or whose requests have not all ended
  };
  Live live();

  // Sizes of every completion queue created since Reset, in order.
  std::vector<uint32_t> createdQueueSizes();
  // Completion queues with a RIONotify waiting for its first completion.
  size_t armedQueues();
  // Sends handed to Winsock (also the held ones once released) and those that completed with
  // status 0, since Reset.
  uint64_t postedSends();
  uint64_t completedSends();
  // Receive completions queued (any status), since Reset.
  uint64_t completedReceives();

  // Calls since Reset: requests posted, calls that started requests (a request without the
  // defer flag, or a commit-only call), commit-only calls, dequeues and notifications.
  struct Calls {
    uint64_t receives = 0;
    uint64_t sends = 0;
    uint64_t receiveCommits = 0;
    uint64_t sendCommits = 0;
    uint64_t commitOnly = 0;
    uint64_t dequeues = 0;
    uint64_t notifies = 0;
    // Every call of the data path.
    uint64_t total() const { return receives + sends + commitOnly + dequeues + notifies; }
  };
  Calls calls();

  // Requests outstanding over every live request queue; `deferred` of them not started yet.
  struct Requests {
    size_t receives = 0;
    size_t sends = 0;
    size_t deferred = 0;
  };
  Requests requests();

  // The next receive that would complete with a datagram completes with `status` and no bytes
  // instead, as a receive the system failed.
  void FailNextReceive(LONG status);

  // While held, a send is accepted but not handed to Winsock, so its slot stays in flight; the
  // release hands the held ones over in order.
  void HoldSends(bool hold);

  // The next call of the named entry ("RIORegisterBuffer", "RIOCreateCompletionQueue",
  // "RIOCreateRequestQueue") fails with WSAENOBUFS.
  void FailNext(const std::string& function);

  // Forgets the counters and failure plans (live objects stay).
  void Reset();

 private:
  RioStandin();
  winrio::Table table_;
};

}  // namespace fakes

#else
#error "rio_standin_windows.h is for Windows only"
#endif

// A stand-in for the Registered I/O extension, for tests only: registered buffers are plain
// memory ranges, request queues post their receives and sends as overlapped Winsock calls on
// the queue's socket (made on the stand-in's own thread: a request belongs to its queue, not
// to the thread that posted it), and completion queues collect the results and notify their
// I/O completion port once per RIONotify. It checks what the system would refuse or leave
// undefined (too many requests outstanding, a full completion queue, memory released while a
// request still uses it) and stops the process with a message on such misuse.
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

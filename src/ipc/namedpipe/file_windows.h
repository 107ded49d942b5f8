// The pipe file beneath every connection: one handle, its overlapped operations on the process's
// completion port, closing with cancellation, and the two deadlines.
#pragma once
#if defined(_WIN32)

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>

#include "base/error.h"
#include "base/sync.h"
#include "base/syserror.h"
#include "ipc/namedpipe/namedpipe.h"

namespace namedpipe::internal {

// A Win32 error as the shared system error (Win32Code finds the code again).
inline base::Error win32Error(DWORD code) { return base::SysErr("", code); }

// A signal that starts open and is closed once (a manual-reset event); waiters wait on handle().
class timeoutSignal {
 public:
  timeoutSignal();
  ~timeoutSignal();
  timeoutSignal(const timeoutSignal&) = delete;
  timeoutSignal& operator=(const timeoutSignal&) = delete;
  void close() { SetEvent(event_); }
  bool closed() const { return WaitForSingleObject(event_, 0) == WAIT_OBJECT_0; }
  HANDLE handle() const { return event_; }

 private:
  HANDLE event_;
};

// One direction's deadline. The timer runs on the system thread pool; its callback only sets
// `timedout` and closes the current signal.
class deadlineHandler {
 public:
  deadlineHandler();
  // Stops the timer and waits for a callback in progress.
  ~deadlineHandler();
  deadlineHandler(const deadlineHandler&) = delete;
  deadlineHandler& operator=(const deadlineHandler&) = delete;

  // time_point::max() or the zero time_point: no deadline.
  void set(std::chrono::steady_clock::time_point t);
  bool timedout() const { return timedout_.load(); }
  // The signal an operation starting now waits on.
  std::shared_ptr<timeoutSignal> current();

 private:
  static void CALLBACK fire(PTP_CALLBACK_INSTANCE, void* self, PTP_TIMER);
  void expire();
  void stopTimer();

  std::mutex setLock_;
  std::shared_ptr<timeoutSignal> channel_;
  std::shared_mutex channelLock_;
  PTP_TIMER timer_ = nullptr;  // created on first use, reused
  bool timerPending_ = false;
  std::atomic<bool> timedout_{false};
};

// Every completion entry on the port has this one shape: the OVERLAPPED the system hands back,
// and the event the completion thread sets once it has stored the result. The issuing thread
// always waits for that event, also after cancelling, before the record goes away.
struct ioOperation {
  OVERLAPPED o{};
  HANDLE done = nullptr;
  DWORD bytes = 0;
  DWORD err = 0;
};

// One open pipe handle; owns it and releases it on close().
class file {
 public:
  // Takes `h` (closing it on failure): associates it with the completion port, which is created
  // with its thread on first use, and skips completions for operations that succeed at once.
  static base::Result<std::unique_ptr<file>> make(HANDLE h);
  // close(), then the deadline timers are stopped.
  ~file();
  file(const file&) = delete;
  file& operator=(const file&) = delete;

  // The settled result of one ReadFile, with the end-of-stream mapping: ErrEndOfStream() when the
  // other end closed or a read into a non-empty buffer completed with nothing.
  base::Result<size_t> read(std::span<uint8_t> buf);
  // The settled result of one WriteFile.
  base::Result<size_t> write(std::span<const uint8_t> data);
  // ConnectNamedPipe, settled with no deadline; a client that came first counts as success.
  base::Error connect();
  // Cancels every operation and closes the handle. When it returns (for the first caller), no
  // operation on the handle is in flight, every one that was has returned or is returning
  // ErrFileClosed(), every later one fails with it, and the handle is closed. A second call
  // returns at once. Safe from any thread.
  void close();
  bool closing() const { return closing_.load(); }
  HANDLE handle() const { return handle_; }

  deadlineHandler readDeadline;
  deadlineHandler writeDeadline;

 private:
  explicit file(HANDLE h) : handle_(h) {}
  base::Error prepareIo(ioOperation& op);
  void releaseIo(ioOperation& op);
  base::Result<size_t> settle(ioOperation& op, BOOL ok, DWORD reported, deadlineHandler* d);

  HANDLE handle_;
  base::WaitGroup wg_;
  std::shared_mutex wgLock_;
  std::atomic<bool> closing_{false};
};

}  // namespace namedpipe::internal

#else
#error "file_windows.h is used only on Windows"
#endif

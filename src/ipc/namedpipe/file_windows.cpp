#if defined(_WIN32)
#include "ipc/namedpipe/file_windows.h"

#include <limits>
#include <string>
#include <thread>

#include "base/fatal.h"
#include "base/format.h"
#include "conn/conn.h"

namespace namedpipe {

namespace internal {
namespace {

// Pipe files alive now. Constant-initialised and trivially destroyed, so files that outlive the
// port's static still count correctly.
constinit std::atomic<int64_t> liveFiles{0};

// Never a real entry: operations are associated with key 0.
constexpr ULONG_PTR kStopKey = 1;

// The process's completion port and the thread that services it, created on first use. At exit
// the thread is stopped with a posted sentinel (closing a port does not wake a waiting
// GetQueuedCompletionStatus everywhere) once no pipe file is left; while one is, something
// destroyed later may still close it and wait for its cancelled operations, so the thread keeps
// serving until the process ends.
class completionPort {
 public:
  completionPort() {
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (!port_) {
      base::Fatal(base::Sprintf("CreateIoCompletionPort: %v", win32Error(GetLastError())));
    }
    thread_ = std::thread([port = port_] { run(port); });
    // The errors settling returns are made now: a function-local static first made while the
    // process exits would wait for the exit handlers to finish, and those may be waiting here.
    (void)ErrFileClosed();
    (void)device::ErrDeadlineExceeded();
    (void)device::ErrEndOfStream();
  }
  ~completionPort() {
    if (liveFiles.load() == 0 && PostQueuedCompletionStatus(port_, 0, kStopKey, nullptr)) {
      thread_.join();
      CloseHandle(port_);
    } else {
      thread_.detach();
    }
  }
  HANDLE port() const { return port_; }

 private:
  static void run(HANDLE port) {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* o = nullptr;
      BOOL ok = GetQueuedCompletionStatus(port, &bytes, &key, &o, INFINITE);
      DWORD err = ok ? 0 : GetLastError();
      if (!o) {
        if (ok && key == kStopKey) return;
        base::Fatal(base::Sprintf("GetQueuedCompletionStatus returned no operation: %v", win32Error(err)));
      }
      ioOperation* op = CONTAINING_RECORD(o, ioOperation, o);
      op->bytes = bytes;
      op->err = err;
      // The issuer may release the record as soon as this wakes it: nothing touches it after.
      SetEvent(op->done);
    }
  }

  HANDLE port_;
  std::thread thread_;
};

completionPort& ioPort() {
  static completionPort p;
  return p;
}

// Relative due time in 100 ns units for the thread-pool timer (negative: relative).
FILETIME relativeDue(std::chrono::steady_clock::duration d) {
  int64_t ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() / 100;
  if (ticks < 1) ticks = 1;
  ULARGE_INTEGER u;
  u.QuadPart = static_cast<ULONGLONG>(-ticks);
  FILETIME ft;
  ft.dwLowDateTime = u.LowPart;
  ft.dwHighDateTime = u.HighPart;
  return ft;
}

}  // namespace

timeoutSignal::timeoutSignal() {
  event_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!event_) base::Fatal(base::Sprintf("CreateEvent: %v", win32Error(GetLastError())));
}

timeoutSignal::~timeoutSignal() { CloseHandle(event_); }

deadlineHandler::deadlineHandler() : channel_(std::make_shared<timeoutSignal>()) {}

deadlineHandler::~deadlineHandler() {
  std::lock_guard lk(setLock_);
  stopTimer();
  if (timer_) CloseThreadpoolTimer(timer_);
}

void CALLBACK deadlineHandler::fire(PTP_CALLBACK_INSTANCE, void* self, PTP_TIMER) {
  static_cast<deadlineHandler*>(self)->expire();
}

void deadlineHandler::expire() {
  timedout_.store(true);
  std::shared_lock lk(channelLock_);
  channel_->close();
}

// With setLock_ held: after it, no callback runs or will run until the timer is armed again.
void deadlineHandler::stopTimer() {
  if (!timerPending_) return;
  SetThreadpoolTimer(timer_, nullptr, 0, 0);
  WaitForThreadpoolTimerCallbacks(timer_, TRUE);
  timerPending_ = false;
}

void deadlineHandler::set(std::chrono::steady_clock::time_point t) {
  std::lock_guard lk(setLock_);
  stopTimer();
  timedout_.store(false);
  if (channel_->closed()) {
    std::unique_lock cl(channelLock_);
    channel_ = std::make_shared<timeoutSignal>();
  }
  if (t == std::chrono::steady_clock::time_point{} || t == std::chrono::steady_clock::time_point::max()) return;
  auto left = t - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) {
    expire();
    return;
  }
  if (!timer_) {
    timer_ = CreateThreadpoolTimer(&deadlineHandler::fire, this, nullptr);
    if (!timer_) base::Fatal(base::Sprintf("CreateThreadpoolTimer: %v", win32Error(GetLastError())));
  }
  FILETIME due = relativeDue(left);
  SetThreadpoolTimer(timer_, &due, 0, 0);
  timerPending_ = true;
}

std::shared_ptr<timeoutSignal> deadlineHandler::current() {
  std::shared_lock lk(channelLock_);
  return channel_;
}

base::Result<std::unique_ptr<file>> file::make(HANDLE h) {
  HANDLE port = ioPort().port();
  if (!CreateIoCompletionPort(h, port, 0, 0) ||
      !SetFileCompletionNotificationModes(h, FILE_SKIP_COMPLETION_PORT_ON_SUCCESS | FILE_SKIP_SET_EVENT_ON_HANDLE)) {
    base::Error err = win32Error(GetLastError());
    CloseHandle(h);
    return {nullptr, err};
  }
  liveFiles.fetch_add(1);
  return {std::unique_ptr<file>(new file(h)), {}};
}

file::~file() {
  close();
  liveFiles.fetch_sub(1);
}

void file::close() {
  {
    std::unique_lock lk(wgLock_);
    if (closing_.exchange(true)) return;
  }
  CancelIoEx(handle_, nullptr);
  wg_.Wait();
  CloseHandle(handle_);
  handle_ = nullptr;
}

base::Error file::prepareIo(ioOperation& op) {
  {
    std::shared_lock lk(wgLock_);
    if (closing_.load()) return ErrFileClosed();
    wg_.Add(1);
  }
  op.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!op.done) {
    base::Error err = win32Error(GetLastError());
    wg_.Done();
    return err;
  }
  return {};
}

void file::releaseIo(ioOperation& op) {
  CloseHandle(op.done);
  op.done = nullptr;
  wg_.Done();
}

// The result of a call that took `op`: at once unless it is pending; otherwise its completion,
// cancelled by a close or by the deadline `d` (none: no deadline).
base::Result<size_t> file::settle(ioOperation& op, BOOL ok, DWORD reported, deadlineHandler* d) {
  DWORD err = ok ? 0 : GetLastError();
  // Reads are byte reads, so no call comes back at once with ERROR_MORE_DATA, the one warning
  // that would still queue a completion for a record about to be released.
  if (err != ERROR_IO_PENDING) {
    if (err != 0) return {reported, win32Error(err)};
    return {reported, {}};
  }
  // A close that came between preparing and issuing cancelled nothing of ours yet.
  if (closing_.load()) CancelIoEx(handle_, &op.o);
  std::shared_ptr<timeoutSignal> timeout = d ? d->current() : nullptr;
  HANDLE waits[2] = {op.done, timeout ? timeout->handle() : nullptr};
  DWORD w = WaitForMultipleObjects(timeout ? 2 : 1, waits, FALSE, INFINITE);
  if (w == WAIT_OBJECT_0) {
    if (op.err == ERROR_OPERATION_ABORTED && closing_.load()) return {op.bytes, ErrFileClosed()};
    if (op.err != 0) return {op.bytes, win32Error(op.err)};
    return {op.bytes, {}};
  }
  if (w != WAIT_OBJECT_0 + 1) base::Fatal(base::Sprintf("WaitForMultipleObjects: %v", win32Error(GetLastError())));
  CancelIoEx(handle_, &op.o);
  WaitForSingleObject(op.done, INFINITE);
  if (op.err == ERROR_OPERATION_ABORTED) {
    // A close that raced the deadline wins: the connection is gone either way.
    return {op.bytes, closing_.load() ? ErrFileClosed() : device::ErrDeadlineExceeded()};
  }
  if (op.err != 0) return {op.bytes, win32Error(op.err)};
  return {op.bytes, {}};
}

base::Result<size_t> file::read(std::span<uint8_t> buf) {
  ioOperation op;
  if (base::Error err = prepareIo(op)) return {0, err};
  if (readDeadline.timedout()) {
    releaseIo(op);
    return {0, device::ErrDeadlineExceeded()};
  }
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), std::numeric_limits<DWORD>::max()));
  BOOL ok = ReadFile(handle_, buf.data(), want, &n, &op.o);
  auto [bytes, err] = settle(op, ok, n, &readDeadline);
  releaseIo(op);
  if (!err && bytes == 0 && !buf.empty()) return {0, device::ErrEndOfStream()};
  if (Win32Code(err) == ERROR_BROKEN_PIPE) return {0, device::ErrEndOfStream()};
  return {bytes, err};
}

base::Result<size_t> file::write(std::span<const uint8_t> data) {
  ioOperation op;
  if (base::Error err = prepareIo(op)) return {0, err};
  if (writeDeadline.timedout()) {
    releaseIo(op);
    return {0, device::ErrDeadlineExceeded()};
  }
  DWORD n = 0;
  DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), std::numeric_limits<DWORD>::max()));
  BOOL ok = WriteFile(handle_, data.data(), want, &n, &op.o);
  auto result = settle(op, ok, n, &writeDeadline);
  releaseIo(op);
  return result;
}

base::Error file::connect() {
  ioOperation op;
  if (base::Error err = prepareIo(op)) return err;
  BOOL ok = ConnectNamedPipe(handle_, &op.o);
  base::Error err = settle(op, ok, 0, nullptr).err;
  releaseIo(op);
  if (Win32Code(err) == ERROR_PIPE_CONNECTED) return {};
  return err;
}

}  // namespace internal

const base::Error& ErrFileClosed() {
  static const base::Error e = base::Error::Wrap("file already closed", conn::ErrNetClosed());
  return e;
}

uint32_t Win32Code(const base::Error& err) {
  const auto* s = err.As<base::SysError>();
  return s ? static_cast<uint32_t>(s->native()) : 0;
}

}  // namespace namedpipe

#else
#error "file_windows.cpp is built only on Windows"
#endif

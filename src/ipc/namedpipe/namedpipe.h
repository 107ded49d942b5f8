// An overlapped named-pipe server: Listen of a ListenConfig creates a pipe name, Accept hands out
// one connected instance at a time. Every operation is overlapped and completes through one
// process-wide completion port serviced by one thread, so any number of threads may block in
// Read, Write and Accept, and a Close or a deadline cancels exactly the operations it concerns.
// Windows only; the header itself is portable.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "device/uapi.h"

namespace namedpipe {

// "file already closed": an operation on a closed connection, or one cancelled by its Close. It
// unwraps to conn::ErrNetClosed(), so a control connection reads the same after Close as the
// Unix socket does.
const base::Error& ErrFileClosed();

// The Win32 code of the first system error in the chain of `err`, or 0 when there is none.
uint32_t Win32Code(const base::Error& err);

// A pipe's address: its path. Its network name is "pipe".
struct pipeAddress {
  std::string path;
  std::string Network() const { return "pipe"; }
  std::string String() const { return path; }
};

// One connected pipe instance (or, from Dial, the client end of one).
//
// Read returns the bytes one completion delivered (1..n), device::ErrEndOfStream() once the
// other end closed (or when a read into a non-empty buffer completes with nothing),
// ErrFileClosed() after Close, an error unwrapping to device::ErrDeadlineExceeded() ("i/o
// timeout") after the deadline, or the system error. Write writes all of the data or returns
// the error that stopped it; in message mode each Write is one message and an empty Write sends
// nothing. Any thread may call any operation at any time.
//
// SetDeadline sets the read and the write deadline; time_point::max() or the zero time_point
// clears them. A call waiting when its deadline passes is cancelled; once passed, every later
// call fails at once until the deadline is set again. Clearing or moving a deadline that has
// not passed yet also reaches the calls already waiting on it.
class Conn : public device::IpcConn {
 public:
  virtual pipeAddress LocalAddr() const = 0;
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next client and returns its connection. A client that connects and leaves
  // before its instance is connected is absorbed and never returned. After Close: an error
  // unwrapping to conn::ErrNetClosed() ("use of closed network connection").
  virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;
  // Stops the listener. When it returns the listener thread has ended, no instance is listening
  // (clients find the name busy, or gone once every connection handed out has closed), a waiting
  // Accept has returned or is returning the closed-connection error, and the connections handed
  // out are untouched. Idempotent; always succeeds.
  virtual base::Error Close() = 0;
  virtual pipeAddress Addr() const = 0;
};

struct ListenConfig {
  // A Windows security descriptor (self-relative or absolute) applied when the pipe's first
  // instance is created; it must stay valid only for the Listen call. None: the system's default
  // pipe ACL.
  const void* SecurityDescriptor = nullptr;
  // Message-type pipe: each Write is one message to the client. Reads stay byte reads.
  bool MessageMode = false;
  // Quotas passed to the system for each instance (0: the system's choice).
  int32_t InputBufferSize = 0;
  int32_t OutputBufferSize = 0;

  // Creates the pipe at `path` (a Win32 path such as \\.\pipe\name, UTF-8) and starts listening.
  // Errors: "open <path>: <cause>", the cause being the Win32 error of the creation.
  base::Result<std::unique_ptr<Listener>> Listen(std::string_view path) const;
};

// Opens the client end of the pipe at `path`, waiting up to `timeout` while every instance is
// busy. The connection behaves as the server's does (byte reads, overlapped, cancellable).
// Errors: "open <path>: <cause>".
base::Result<std::unique_ptr<Conn>> Dial(std::string_view path, std::chrono::milliseconds timeout);

namespace internal {
// Tests only: when set, the listener thread calls it with the pipe path after creating each further
// instance and before connecting it (the moment a client may connect and leave unseen).
extern std::atomic<void (*)(const std::string& path)> beforeConnectForTest;
}  // namespace internal

}  // namespace namedpipe

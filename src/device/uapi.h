// The configuration protocol's public face: the byte stream a control
// connection is served on, and the protocol's numbered error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/format.h"

namespace device {

// The two halves of a byte stream, as the get and set operations see them.
class IpcReader {
 public:
  virtual ~IpcReader() = default;
  // Blocks until at least one byte is available and returns how many were read
  // (1 to buf.size()). At the end of the stream returns ErrEndOfStream(); any
  // other failure returns its own error. Never returns 0 bytes without an error.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class IpcWriter {
 public:
  virtual ~IpcWriter() = default;
  // Writes all of data, or returns the error that stopped it.
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
};

// A bidirectional byte stream with a close operation. IpcHandle serves any of
// them: the control pipe, a Unix socket, an in-memory pipe in tests.
class IpcConn : public IpcReader, public IpcWriter {
 public:
  // Idempotent; when it returns, blocked and later Read/Write calls fail.
  virtual base::Error Close() = 0;
  // Bounds how long Read and Write may wait: once `deadline` has passed, a waiting or
  // later call fails with an error that unwraps to ErrDeadlineExceeded() (a Read that
  // fails so has consumed nothing). time_point::max() lifts the bound. A connection that
  // cannot bound its waits ignores this (the default).
  virtual void SetDeadline(std::chrono::steady_clock::time_point deadline) { (void)deadline; }
  // What waits to be read, without reading it: bytes of a request, the end of the stream
  // (the client has gone), or nothing. A connection that cannot tell says nothing (the default).
  enum class Input { kNothing, kPending, kEnded };
  virtual Input PeekInput() const { return Input::kNothing; }
  // The exchange tells when it starts waiting for the next operation with nothing of it
  // read (true), and when that wait ends (false).
  virtual void Idle(bool idle) { (void)idle; }
  // Asked while idle, about every IdleCheck(): true ends the connection's service now, to
  // give way to another client. Connections not served from a shared pool never give way.
  virtual bool GiveWay() { return false; }
  virtual std::chrono::nanoseconds IdleCheck() const { return std::chrono::nanoseconds::max(); }
};

// "i/o timeout": a deadline set with SetDeadline passed.
const base::Error& ErrDeadlineExceeded();

// How long one operation may wait for its client in all (reading the request, writing
// the reply).
inline constexpr std::chrono::milliseconds ipcClientWaitLimit{5000};

// "EOF": the peer closed its side of the stream.
const base::Error& ErrEndOfStream();

// The text of a rejected line as it may appear in a log line or an error: a line
// that could carry a key (it names a private, preshared or header protection key,
// or holds a run of 20 or more hexadecimal or base64 characters) keeps only what
// comes before the key material and the length of what was withheld.
std::string ipcLogSafe(std::string_view line);

// `err`, the failure of a set line, as it may be logged: when `value` (the line's value)
// could carry a key, every copy of it in the message is shown as ipcLogSafe shows it, and
// so is any other run of key characters (a parser may have quoted it escaped). The code
// stays; the wrapped chain is given up for the text.
base::Error ipcLogSafeValue(const base::Error& err, std::string_view value);

// IPCError is the protocol's error: a negative errno-like code sent to the
// client, and the error that carries the message. Find one in a chain with
// err.As<IPCError>().
class IPCError final : public base::ErrorImpl {
 public:
  IPCError(int64_t code, base::Error err) : code_(code), err_(std::move(err)) {}
  // "IPC error %d: %v"
  std::string Message() const override;
  std::shared_ptr<const base::ErrorImpl> Unwrap() const override { return err_.impl(); }
  int64_t ErrorCode() const { return code_; }
  const base::Error& Cause() const { return err_; }

 private:
  int64_t code_;
  base::Error err_;
};

// Codes sent as "errno=%d".
inline constexpr int64_t ipcErrorIO = -5;
inline constexpr int64_t ipcErrorProtocol = -71;
inline constexpr int64_t ipcErrorInvalid = -22;
inline constexpr int64_t ipcErrorPortInUse = -98;
inline constexpr int64_t ipcErrorUnknown = -55;

// An IPCError with the formatted message; a %w argument stays reachable by
// unwrapping.
template <class... Args>
base::Error ipcErrorf(int64_t code, std::string_view fmt, const Args&... args) {
  return base::Error(std::make_shared<IPCError>(code, base::Errorf(fmt, args...)));
}

}  // namespace device

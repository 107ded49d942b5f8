// The control channel's listener: a local stream endpoint named after the adapter,
// open only to the administrator, whose connections carry the configuration protocol.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "device/uapi.h"

namespace ipc {

// A control connection: the byte stream the configuration protocol runs on (IpcHandle
// serves it). Read returns 1..n bytes, ErrEndOfStream() when the client closed its side,
// or an error unwrapping to conn::ErrNetClosed() once Close ran; Write writes all or
// fails; Close is idempotent and wakes blocked calls. Each connection is closed by its user.
using Conn = device::IpcConn;

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection. After an error the listener accepts nothing more.
  virtual base::Result<std::unique_ptr<Conn>> Accept() = 0;
  // Stops accepting: a waiting and every later Accept fail with an error unwrapping to
  // conn::ErrNetClosed(). Connections already handed out stay usable.
  virtual base::Error Close() = 0;
  // Where clients connect (a socket path, a pipe name).
  virtual std::string Addr() const = 0;
};

// UAPIListener runs an accept thread over a platform listener and hands its results over
// through two one-place slots: at most one accepted connection waits while the thread
// already waits for the next client; the first accept error ends the thread and is
// returned by every Accept from then on (a waiting connection is taken first).
class UAPIListener final : public Listener {
 public:
  explicit UAPIListener(std::unique_ptr<Listener> listener);
  // Closes the listener and waits for the accept thread; a connection still waiting in
  // the slot is closed.
  ~UAPIListener() override;

  base::Result<std::unique_ptr<Conn>> Accept() override;
  // Closes the platform listener and returns its result; does not wait for the thread.
  base::Error Close() override;
  std::string Addr() const override { return listener_->Addr(); }

 private:
  void routineAccept();

  std::unique_ptr<Listener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<Conn> connNew_;
  base::Error connErr_;
  bool stopping_ = false;
  std::thread thread_;
};

// Checks that `name` can name a control endpoint without reaching outside its directory:
// not empty, no '/', '\\' or NUL, not "." or "..".
base::Error ValidateName(std::string_view name);

// Opens the control endpoint for adapter `name` and starts accepting. On Linux: the Unix
// stream socket $OSKAVEL_RUN_DIR/<name>.sock (default directory /var/run/oskavel); on Windows the
// pipe \\.\pipe\ProtectedPrefix\Administrators\Oskavel\<name>, in the namespace where only
// elevated administrators create names, byte-stream, local clients only. Fails
// when the name is invalid or taken by a running engine; nothing is left running then.
base::Result<std::unique_ptr<Listener>> UAPIListen(std::string_view name);

// Connects to the control endpoint of adapter `name` (the client side). On Windows a busy pipe
// is waited for (a few seconds at most).
base::Result<std::unique_ptr<Conn>> UAPIDial(std::string_view name);

}  // namespace ipc

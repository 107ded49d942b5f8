#include "device/uapi.h"

#include <string>

#include "base/format.h"
#include "device/device.h"
#include "device/uapi_io.h"
#include "device/uapi_serve.h"

namespace device {

const base::Error& ErrEndOfStream() {
  static const base::Error e = base::Error::Permanent("EOF");
  return e;
}

std::string IPCError::Message() const { return base::Sprintf("IPC error %d: %v", code_, err_); }

void ipcServe(IpcConn& conn, const Logger& log, const ipcGetFunc& get, const ipcSetFunc& set) {
  ipcBufferedReader reader(conn);
  ipcBufferedWriter writer(conn);
  std::string op;
  for (;;) {
    // Operation lines longer than the read buffer are not "get=1" or "set=1"
    // either; cutting them there keeps a client from growing the line forever.
    if (base::Error err = reader.ReadLine(op, ipcBufferSize)) {
      if (err.Is(errLineTooLong())) log.Errorf("invalid UAPI operation: %v", op);
      break;
    }
    base::Error result;
    if (op == "get=1\n") {
      auto [next, err] = reader.ReadByte();
      if (err) break;
      if (next == '\n') {
        result = get(writer);
      } else {
        result = ipcErrorf(ipcErrorInvalid, "trailing character in UAPI get: %q", static_cast<char>(next));
      }
    } else if (op == "set=1\n") {
      result = set(reader);
    } else {
      log.Errorf("invalid UAPI operation: %v", op);
      break;
    }

    if (!result) {
      writer.Write("errno=0\n\n");
    } else {
      base::Error other;
      const IPCError* ipcErr = result.As<IPCError>();
      if (!ipcErr) {
        other = ipcErrorf(ipcErrorUnknown, "other UAPI error: %w", result);
        ipcErr = other.As<IPCError>();
      }
      log.Errorf("%v", ipcErr->Message());
      writer.Write(base::Sprintf("errno=%d\n\n", ipcErr->ErrorCode()));
    }
    // A failed write is not acted on: the next read tells whether the client is still there.
    writer.Flush();
  }
  conn.Close();
}

void Device::IpcHandle(IpcConn& conn) {
  ipcServe(
      conn, log, [this](IpcWriter& w) { return IpcGetOperation(w); },
      [this](IpcReader& r) { return IpcSetOperation(r); });
}

}  // namespace device

// The exchange loop of a control connection, apart from the device it serves.
#pragma once

#include <functional>

#include "base/error.h"
#include "device/logger.h"
#include "device/uapi.h"

namespace device {

using ipcGetFunc = std::function<base::Error(IpcWriter& w)>;
using ipcSetFunc = std::function<base::Error(IpcReader& r)>;

// Serves operations on conn until a read fails or an operation line is not
// "get=1" or "set=1"; closes conn on every way out. Each operation's result is
// answered with its errno line.
//
// An operation may wait for its client `clientWait` in all, over every read of its
// request and every write of its reply; one that runs out loses its connection. An
// idle connection (no byte of a next operation yet) waits without limit, asking
// conn.GiveWay() every conn.IdleCheck(); it ends when that says so. Both need
// conn.SetDeadline.
void ipcServe(IpcConn& conn, const Logger& log, const ipcGetFunc& get, const ipcSetFunc& set,
              std::chrono::nanoseconds clientWait = ipcClientWaitLimit);

}  // namespace device

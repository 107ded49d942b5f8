#include "device/uapi.h"

#include <algorithm>
#include <string>

#include "base/crypto.h"
#include "base/format.h"
#include "device/device.h"
#include "device/uapi_io.h"
#include "device/uapi_serve.h"

namespace device {

const base::Error& ErrEndOfStream() {
  static const base::Error e = base::Error::Permanent("EOF");
  return e;
}

namespace {

bool keyCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' || c == '/';
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Where the first secret key name ends, or npos; names match in any case.
size_t endOfSecretName(std::string_view line) {
  static constexpr std::string_view names[] = {"private_key", "preshared_key", "header_protection_key"};
  size_t best = std::string_view::npos;
  for (std::string_view name : names) {
    for (size_t i = 0; i + name.size() <= line.size(); ++i) {
      bool match = true;
      for (size_t j = 0; j < name.size() && match; ++j) match = lower(line[i + j]) == name[j];
      if (match) {
        best = std::min(best, i + name.size());
        break;
      }
    }
  }
  return best;
}

// Where the first run of at least 20 key characters begins, or npos.
size_t startOfKeyRun(std::string_view line) {
  constexpr size_t kRun = 20;
  size_t run = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    run = keyCharacter(line[i]) ? run + 1 : 0;
    if (run == kRun) return i + 1 - kRun;
  }
  return std::string_view::npos;
}

}  // namespace

std::string ipcLogSafe(std::string_view line) {
  const size_t cut = std::min(endOfSecretName(line), startOfKeyRun(line));
  if (cut == std::string_view::npos) return std::string(line);
  return base::Sprintf("%s[%d bytes withheld]", std::string(line.substr(0, cut)), line.size() - cut);
}

base::Error ipcLogSafeValue(const base::Error& err, std::string_view value) {
  if (!err) return err;
  const std::string safe = ipcLogSafe(value);
  if (safe == value) return err;
  const IPCError* ipcErr = err.As<IPCError>();
  std::string text = ipcErr ? ipcErr->Cause().Message() : err.Message();
  for (size_t at = 0; !value.empty() && (at = text.find(value, at)) != std::string::npos; at += safe.size()) {
    text.replace(at, value.size(), safe);
  }
  if (const size_t run = startOfKeyRun(text); run != std::string::npos) {
    text = base::Sprintf("%s[%d bytes withheld]", text.substr(0, run), text.size() - run);
  }
  return ipcErrorf(ipcErr ? ipcErr->ErrorCode() : ipcErrorUnknown, "%s", text);
}

const base::Error& ErrDeadlineExceeded() {
  static const base::Error e = base::Error::New("i/o timeout");
  return e;
}

namespace {

// The connection as one operation sees it: every wait for the client is bounded by what
// is left of the operation's allowance; the wait for an operation's first byte is not
// counted (an idle connection asks whether to give way instead).
class deadlineConn final : public IpcConn {
 public:
  using Clock = std::chrono::steady_clock;
  deadlineConn(IpcConn& conn, std::chrono::nanoseconds allowance) : conn_(conn), allowance_(allowance) {}

  // The next read waits for the first byte of an operation.
  void BeginIdle() {
    idle_ = true;
    left_ = allowance_;
  }
  // The operation ran out of its allowance.
  bool Expired() const { return expired_; }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (idle_) return readIdle(buf);
    const Clock::time_point start = Clock::now();
    conn_.SetDeadline(start + left_);
    auto r = conn_.Read(buf);
    account(start, r.err);
    return r;
  }
  base::Error Write(std::span<const uint8_t> data) override {
    const Clock::time_point start = Clock::now();
    idle_ = false;
    conn_.SetDeadline(start + left_);
    base::Error err = conn_.Write(data);
    account(start, err);
    return err;
  }
  base::Error Close() override { return conn_.Close(); }

 private:
  base::Result<size_t> readIdle(std::span<uint8_t> buf) {
    conn_.Idle(true);
    for (;;) {
      const std::chrono::nanoseconds every = conn_.IdleCheck();
      const Clock::time_point now = Clock::now();
      conn_.SetDeadline(every >= Clock::time_point::max() - now ? Clock::time_point::max() : now + every);
      auto r = conn_.Read(buf);
      if (r.err && r.err.Is(ErrDeadlineExceeded()) && !conn_.GiveWay()) continue;
      conn_.Idle(false);
      if (!r.err) idle_ = false;
      return r;
    }
  }
  void account(Clock::time_point start, const base::Error& err) {
    left_ -= std::min(left_, std::chrono::nanoseconds(Clock::now() - start));
    if (err && err.Is(ErrDeadlineExceeded())) expired_ = true;
  }

  IpcConn& conn_;
  const std::chrono::nanoseconds allowance_;
  std::chrono::nanoseconds left_{0};
  bool idle_ = true;
  bool expired_ = false;
};

}  // namespace

std::string IPCError::Message() const { return base::Sprintf("IPC error %d: %v", code_, err_); }

void ipcServe(IpcConn& conn, const Logger& log, const ipcGetFunc& get, const ipcSetFunc& set,
              std::chrono::nanoseconds clientWait) {
  deadlineConn timed(conn, clientWait);
  ipcBufferedReader reader(timed);
  ipcBufferedWriter writer(timed);
  // The operation line may be anything a client sent, a key pasted in the wrong place too: it is
  // read into room made once (so no reallocation leaves a copy behind) and wiped when done.
  std::string op;
  op.reserve(ipcBufferSize);
  struct wipeOnExit {
    std::string& s;
    ~wipeOnExit() {
      s.resize(s.capacity());
      base::crypto::Wipe(s.data(), s.size());
    }
  } wipeOp{op};
  for (;;) {
    timed.BeginIdle();
    // Operation lines longer than the read buffer are not "get=1" or "set=1"
    // either; cutting them there keeps a client from growing the line forever.
    if (base::Error err = reader.ReadLine(op, ipcBufferSize)) {
      if (err.Is(errLineTooLong())) log.Errorf("invalid UAPI operation: %v", ipcLogSafe(op));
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
      log.Errorf("invalid UAPI operation: %v", ipcLogSafe(op));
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
    // A client too slow to send its request or take its reply loses the connection.
    if (timed.Expired()) break;
  }
  conn.SetDeadline(std::chrono::steady_clock::time_point::max());
  conn.Close();
}

void Device::IpcHandle(IpcConn& conn, std::chrono::nanoseconds clientWait) {
  ipcServe(
      conn, log, [this](IpcWriter& w) { return IpcGetOperation(w); },
      [this](IpcReader& r) { return IpcSetOperation(r); }, clientWait);
}

}  // namespace device

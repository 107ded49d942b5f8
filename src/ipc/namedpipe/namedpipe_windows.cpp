#if defined(_WIN32)
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/format.h"
#include "conn/conn.h"
#include "ipc/namedpipe/file_windows.h"
#include "ipc/namedpipe/namedpipe.h"

// What mingw-w64's user-mode headers lack (ntdll exports them all).
extern "C" {
NTSTATUS NTAPI NtCreateNamedPipeFile(PHANDLE FileHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                                     PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG CreateDisposition,
                                     ULONG CreateOptions, ULONG NamedPipeType, ULONG ReadMode, ULONG CompletionMode,
                                     ULONG MaximumInstances, ULONG InboundQuota, ULONG OutboundQuota,
                                     PLARGE_INTEGER DefaultTimeout);
NTSTATUS NTAPI RtlDosPathNameToNtPathName_U_WithStatus(PCWSTR DosFileName, PUNICODE_STRING NtFileName,
                                                       PWSTR* FilePart, PVOID RelativeName);
ULONG NTAPI RtlNtStatusToDosErrorNoTeb(NTSTATUS Status);
NTSTATUS NTAPI RtlDefaultNpAcl(PACL* Acl);
VOID NTAPI RtlGetNtVersionNumbers(LPDWORD Major, LPDWORD Minor, LPDWORD Build);
}

namespace namedpipe {

namespace internal {
std::atomic<void (*)(const std::string& path)> beforeConnectForTest{nullptr};
}  // namespace internal

namespace {

using internal::file;
using internal::win32Error;

constexpr ULONG kFilePipeMessageType = 0x1;
constexpr ULONG kFilePipeRejectRemoteClients = 0x2;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kFileOpen = 1;
constexpr ULONG kUnlimitedInstances = 0xFFFFFFFF;
// Clients that wait for a free instance without a timeout of their own wait 50 ms.
constexpr LONGLONG kDefaultTimeout = -500000;

base::Error pathError(const std::string& path, const base::Error& cause) {
  return base::Errorf("open %s: %w", path, cause);
}

base::Error ntError(NTSTATUS st) { return win32Error(RtlNtStatusToDosErrorNoTeb(st)); }

base::Result<std::wstring> utf16(std::string_view s) {
  if (s.empty()) return {std::wstring(), {}};
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {{}, win32Error(GetLastError())};
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, s.data(), static_cast<int>(s.size()), w.data(), n);
  return {std::move(w), {}};
}

// Creates one server instance of the pipe at `path`; the first one (which creates the name)
// carries the descriptor and is opened without read or write access.
base::Result<HANDLE> makeServerPipeHandle(const std::string& path, const void* sd, const ListenConfig& c, bool first) {
  auto [wpath, werr] = utf16(path);
  if (werr) return {nullptr, pathError(path, werr)};
  UNICODE_STRING ntPath{};
  if (NTSTATUS st = RtlDosPathNameToNtPathName_U_WithStatus(wpath.c_str(), &ntPath, nullptr, nullptr); st < 0) {
    return {nullptr, pathError(path, ntError(st))};
  }

  OBJECT_ATTRIBUTES oa{};
  oa.Length = sizeof oa;
  oa.RootDirectory = nullptr;
  oa.ObjectName = &ntPath;
  // Windows looks names up without regard to case by default; Wine only when asked.
  oa.Attributes = OBJ_CASE_INSENSITIVE;
  oa.SecurityQualityOfService = nullptr;

  SECURITY_DESCRIPTOR defaultSd;
  PACL defaultAcl = nullptr;
  if (first) {
    if (sd) {
      oa.SecurityDescriptor = const_cast<void*>(sd);
    } else {
      if (NTSTATUS st = RtlDefaultNpAcl(&defaultAcl); st < 0) {
        LocalFree(ntPath.Buffer);
        return {nullptr, pathError(path, ntError(st))};
      }
      if (!InitializeSecurityDescriptor(&defaultSd, SECURITY_DESCRIPTOR_REVISION) ||
          !SetSecurityDescriptorDacl(&defaultSd, TRUE, defaultAcl, FALSE)) {
        base::Error err = win32Error(GetLastError());
        LocalFree(defaultAcl);
        LocalFree(ntPath.Buffer);
        return {nullptr, pathError(path, err)};
      }
      oa.SecurityDescriptor = &defaultSd;
    }
  }

  ULONG access = first ? SYNCHRONIZE : (GENERIC_READ | GENERIC_WRITE | SYNCHRONIZE);
  ULONG type = kFilePipeRejectRemoteClients | (c.MessageMode ? kFilePipeMessageType : 0);
  LARGE_INTEGER timeout;
  timeout.QuadPart = kDefaultTimeout;
  IO_STATUS_BLOCK iosb{};
  HANDLE h = nullptr;
  NTSTATUS st = NtCreateNamedPipeFile(&h, access, &oa, &iosb, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      first ? kFileCreate : kFileOpen, 0, type, 0, 0, kUnlimitedInstances,
                                      static_cast<ULONG>(c.InputBufferSize), static_cast<ULONG>(c.OutputBufferSize),
                                      &timeout);
  if (defaultAcl) LocalFree(defaultAcl);
  LocalFree(ntPath.Buffer);
  if (st < 0) return {nullptr, pathError(path, ntError(st))};
  return {h, {}};
}

class pipe : public Conn {
 public:
  pipe(std::unique_ptr<file> f, std::string path) : file_(std::move(f)), path_(std::move(path)) {}
  // Close of a connection: see Close.
  ~pipe() override { file_->close(); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override { return file_->read(buf); }

  base::Error Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      auto [n, err] = file_->write(data);
      if (err) return err;
      if (n == 0) return base::Errorf("write %s: short write", path_);
      data = data.subspan(n);
    }
    return {};
  }

  // When it returns, every Read, Write and connect on this connection has returned or is
  // returning ErrFileClosed(), every later one fails with it, and the handle is closed. No
  // disconnect or flush is made first: bytes the client has not read yet may be lost.
  base::Error Close() override {
    file_->close();
    return {};
  }

  void SetDeadline(std::chrono::steady_clock::time_point t) override {
    file_->readDeadline.set(t);
    file_->writeDeadline.set(t);
  }

  Input PeekInput() const override {
    if (file_->closing()) return Input::kEnded;
    DWORD avail = 0;
    if (PeekNamedPipe(file_->handle(), nullptr, 0, nullptr, &avail, nullptr)) {
      return avail > 0 ? Input::kPending : Input::kNothing;
    }
    const DWORD e = GetLastError();
    return e == ERROR_BROKEN_PIPE || e == ERROR_PIPE_NOT_CONNECTED ? Input::kEnded : Input::kNothing;
  }

  pipeAddress LocalAddr() const override { return {path_}; }

 protected:
  std::unique_ptr<file> file_;
  std::string path_;
};

// A message-type pipe: each Write is one message; reads are byte reads that end for good at the
// first end of stream.
class messageBytePipe final : public pipe {
 public:
  using pipe::pipe;

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (readEOF_.load()) return {0, device::ErrEndOfStream()};
    auto [n, err] = file_->read(buf);
    if (err.Is(device::ErrEndOfStream())) {
      readEOF_.store(true);
    } else if (Win32Code(err) == ERROR_MORE_DATA) {
      // A message longer than the buffer: the rest comes with the next read.
      return {n, {}};
    }
    return {n, err};
  }

  base::Error Write(std::span<const uint8_t> data) override {
    // An empty message would read as the end of the stream on the other side.
    if (data.empty()) return {};
    auto [n, err] = file_->write(data);
    if (!err && n != data.size()) err = win32Error(ERROR_WRITE_FAULT);
    return err;
  }

 private:
  std::atomic<bool> readEOF_{false};
};

class pipeListener final : public Listener {
 public:
  pipeListener(HANDLE first, std::string path, ListenConfig config)
      : firstHandle_(first), path_(std::move(path)), config_(config) {
    // The descriptor was for the first instance only; it need not outlive Listen.
    config_.SecurityDescriptor = nullptr;
    thread_ = std::thread([this] { listenerRoutine(); });
  }
  ~pipeListener() override { Close(); }

  base::Result<std::unique_ptr<Conn>> Accept() override {
    acceptResponse r;
    {
      std::unique_lock lk(mu_);
      if (done_) return {nullptr, closedErr()};
      acceptCh_.push_back(&r);
      cv_.notify_all();
      cv_.wait(lk, [&] { return r.ready || done_; });
      if (!r.ready) {
        std::erase(acceptCh_, &r);
        return {nullptr, closedErr()};
      }
    }
    if (r.err) return {nullptr, r.err};
    if (config_.MessageMode) return {std::make_unique<messageBytePipe>(std::move(r.f), path_), {}};
    return {std::make_unique<pipe>(std::move(r.f), path_), {}};
  }

  // When it returns the listener thread has ended and the first instance is closed (see
  // Listener::Close).
  base::Error Close() override {
    {
      std::unique_lock lk(mu_);
      closeCh_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return done_; });
    }
    std::lock_guard jl(joinMu_);
    if (thread_.joinable()) thread_.join();
    return {};
  }

  pipeAddress Addr() const override { return {path_}; }

 private:
  struct acceptResponse {
    std::unique_ptr<file> f;
    base::Error err;
    bool ready = false;
  };

  base::Error closedErr() const { return base::Errorf("accept pipe %s: %w", path_, conn::ErrNetClosed()); }

  void listenerRoutine() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return closeCh_ || !acceptCh_.empty(); });
      if (closeCh_) break;
      acceptResponse* r = acceptCh_.front();
      acceptCh_.pop_front();
      lk.unlock();
      std::unique_ptr<file> f;
      base::Error err;
      do {
        std::tie(f, err) = makeConnectedServerPipe();
      } while (Win32Code(err) == ERROR_NO_DATA);
      lk.lock();
      r->f = std::move(f);
      r->err = err;
      r->ready = true;
      cv_.notify_all();
      if (err.Is(conn::ErrNetClosed())) break;
    }
    CloseHandle(firstHandle_);
    firstHandle_ = nullptr;
    done_ = true;
    cv_.notify_all();
  }

  // A further instance with a client on it. A stop request closes the instance (cancelling its
  // connect) and yields the closed-connection error.
  std::pair<std::unique_ptr<file>, base::Error> makeConnectedServerPipe() {
    auto [h, herr] = makeServerPipeHandle(path_, nullptr, config_, false);
    if (herr) return {nullptr, herr};
    auto [f, ferr] = file::make(h);
    if (ferr) return {nullptr, ferr};
    if (auto hook = internal::beforeConnectForTest.load()) hook(path_);

    // Guarded by mu_, like the stop request, so one wait sees whichever comes first.
    struct {
      bool ready = false;
      base::Error err;
    } res;
    std::thread connector([this, &res, fp = f.get()] {
      base::Error err = fp->connect();
      std::lock_guard lk(mu_);
      res.err = err;
      res.ready = true;
      cv_.notify_all();
    });
    bool stop;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return res.ready || closeCh_; });
      stop = !res.ready;
    }
    if (!stop) {
      connector.join();
      if (res.err) {
        f->close();
        return {nullptr, res.err};
      }
      return {std::move(f), base::Error()};
    }
    f->close();
    connector.join();
    if (!res.err || res.err.Is(ErrFileClosed())) return {nullptr, closedErr()};
    return {nullptr, res.err};
  }

  HANDLE firstHandle_;
  const std::string path_;
  ListenConfig config_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<acceptResponse*> acceptCh_;  // Accepts waiting to be served, in arrival order
  bool closeCh_ = false;                  // a stop was asked for
  bool done_ = false;                     // the listener thread has stopped
  std::mutex joinMu_;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Listener>> ListenConfig::Listen(std::string_view pathText) const {
  std::string path(pathText);
  auto [h, err] = makeServerPipeHandle(path, SecurityDescriptor, *this, true);
  if (err) return {nullptr, err};
  DWORD major = 0, minor = 0, build = 0;
  RtlGetNtVersionNumbers(&major, &minor, &build);
  if (major < 6 || (major == 6 && minor < 4)) {
    // Before Windows 10 a client may connect to the first instance, which is never accepted and
    // would hold that client forever: connect to it once now and let go, which uses it up.
    auto [wpath, werr] = utf16(path);
    HANDLE c = werr ? INVALID_HANDLE_VALUE
                    : CreateFileW(wpath.c_str(), 0, 0, nullptr, OPEN_EXISTING,
                                  SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr);
    if (c != INVALID_HANDLE_VALUE) CloseHandle(c);
  }
  return {std::make_unique<pipeListener>(h, path, *this), {}};
}

base::Result<std::unique_ptr<Conn>> Dial(std::string_view pathText, std::chrono::milliseconds timeout) {
  std::string path(pathText);
  auto [wpath, werr] = utf16(path);
  if (werr) return {nullptr, pathError(path, werr)};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Identification only: the server may learn who we are but not act as us.
    HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      auto [f, ferr] = file::make(h);
      if (ferr) return {nullptr, pathError(path, ferr)};
      return {std::make_unique<pipe>(std::move(f), path), {}};
    }
    DWORD e = GetLastError();
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (e != ERROR_PIPE_BUSY || left.count() <= 0) return {nullptr, pathError(path, win32Error(e))};
    // Every instance is taken: wait for the server to offer the next one.
    DWORD ms = static_cast<DWORD>(std::min<int64_t>(left.count(), 250));
    if (!WaitNamedPipeW(wpath.c_str(), ms)) Sleep(1);
  }
}

}  // namespace namedpipe

#else
#error "namedpipe_windows.cpp is built only on Windows"
#endif

#if defined(_WIN32)
#include "tun/tun_windows.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/syserror.h"
#include "base/stdlog.h"

namespace tun {

namespace {

constexpr wchar_t kTunnelType[] = L"Tessaron";
// 0x800000 is 8,388,608 bytes, or 8 MiB. Wintun takes only powers of two, so a new value must stay
// one.
constexpr DWORD kRingCapacity = 0x800000;
constexpr size_t kEventQueueCapacity = 10;
// 12.5 microseconds, counted from the start of a pass in Read, not from the last packet.
constexpr int64_t kMaxSpinNanos = 12500;
// The DLL is looked for in the program's own directory and System32, not in the current directory
// or PATH.
constexpr DWORD kLoadFlags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;

// CreateTUNFromLibrary copies sizeof(GUID) bytes out of an AdapterGUID, so the two sizes have to
// agree.
static_assert(sizeof(AdapterGUID) == sizeof(GUID));

// Uses the steady clock, so setting the system time can't stretch or cut short a spin in Read.
int64_t monotonicNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Converts in two passes: the first call only measures, the second fills the string. `len`
// excludes the terminator, so the result holds none; a single U+00E9 gives n = 2. Empty input and
// a failed measurement both give an empty string.
std::string utf8(const wchar_t* w, int len) {
  if (len == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// A Win32 error as a system error: its text is the system's own, comparisons use its code.
base::Error windowsError(DWORD code) { return base::SysErr("", static_cast<int64_t>(code)); }

// The driver library's messages go to the standard log; level and timestamp are not shown.
uintptr_t logCallback(int /*level*/, uint64_t /*time100ns*/, const wchar_t* message) {
  if (message) base::StdLog(utf8(message, static_cast<int>(wcslen(message))));
  return 0;
}

using LoggerCallback = uintptr_t (*)(int level, uint64_t time100ns, const wchar_t* message);
using CreateAdapterFn = void* (*)(const wchar_t* name, const wchar_t* tunnelType, const GUID* requested);
using CloseAdapterFn = void (*)(void* adapter);
using StartSessionFn = void* (*)(void* adapter, DWORD capacity);
using EndSessionFn = void (*)(void* session);
using GetReadWaitEventFn = HANDLE (*)(void* session);
using ReceivePacketFn = BYTE* (*)(void* session, DWORD* size);
using ReleaseReceivePacketFn = void (*)(void* session, const BYTE* packet);
using AllocateSendPacketFn = BYTE* (*)(void* session, DWORD size);
using SendPacketFn = void (*)(void* session, const BYTE* packet);
using SetLoggerFn = void (*)(LoggerCallback callback);

// These values index both kFnNames and WintunLibrary::procs_, so a new entry goes before kFnCount,
// with its name at the same position in kFnNames.
enum Fn : size_t {
  kCreateAdapter,
  kCloseAdapter,
  kStartSession,
  kEndSession,
  kGetReadWaitEvent,
  kReceivePacket,
  kReleaseReceivePacket,
  kAllocateSendPacket,
  kSendPacket,
  kSetLogger,
  kFnCount
};

constexpr std::array<const char*, kFnCount> kFnNames = {
    "WintunCreateAdapter",  "WintunCloseAdapter",         "WintunStartSession",
    "WintunEndSession",     "WintunGetReadWaitEvent",     "WintunReceivePacket",
    "WintunReleaseReceivePacket", "WintunAllocateSendPacket", "WintunSendPacket",
    "WintunSetLogger"};

}  // namespace

// Gives back the code that windowsError stored, or 0 when err.As finds no SysError.
uint32_t WindowsErrorCode(const base::Error& err) {
  const auto* w = err.As<base::SysError>();
  return w ? static_cast<uint32_t>(w->native()) : 0;
}

// One driver library file, loaded on first use and never unloaded (the log callback stays
// installed in it). Every function is looked up before the first adapter is made: a library that
// lacks one fails creation while nothing is open yet, instead of failing a device already running.
class WintunLibrary {
 public:
  explicit WintunLibrary(std::string file) : file_(std::move(file)) {}

  // Loads the library, finds every function and installs the log callback, once; a failure is
  // tried again next time. Errors: "Error loading %v DLL: %w" around "Unable to load library: %w",
  // "Error getting %v address: %w".
  base::Error Load() {
    std::lock_guard lk(mu_);
    if (ready_) return {};
    if (!module_) {
      std::wstring wide(file_.begin(), file_.end());
      module_ = LoadLibraryExW(wide.c_str(), nullptr, kLoadFlags);
      if (!module_) {
        return base::Errorf("Error loading %v DLL: %w", file_,
                            base::Errorf("Unable to load library: %w", windowsError(GetLastError())));
      }
    }
    for (size_t f = 0; f < kFnCount; ++f) {
      FARPROC p = GetProcAddress(module_, kFnNames[f]);
      if (!p) return base::Errorf("Error getting %v address: %w", kFnNames[f], windowsError(GetLastError()));
      procs_[f] = reinterpret_cast<void*>(p);
    }
    get<SetLoggerFn>(kSetLogger)(logCallback);
    ready_ = true;
    return {};
  }

  // Only after a successful Load, which found them all.
  template <class F>
  F get(Fn f) const {
    return reinterpret_cast<F>(procs_[f]);
  }

 private:
  const std::string file_;
  std::mutex mu_;
  HMODULE module_ = nullptr;  // under mu_
  bool ready_ = false;        // under mu_; procs_ is written only before it is set
  std::array<void*, kFnCount> procs_{};
};

namespace {

// Gives one object per distinct file name, so devices naming the same library share its module and
// addresses. Entries are never erased and the map holds pointers, so the returned reference stays
// valid as others are added.
WintunLibrary& libraryFor(std::string_view file) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<WintunLibrary>, std::less<>> libs;
  std::lock_guard lk(mu);
  auto it = libs.find(file);
  if (it == libs.end()) it = libs.emplace(std::string(file), std::make_unique<WintunLibrary>(std::string(file))).first;
  return *it->second;
}

// Keeps a Read or Write counted in `running` until it returns.
class RunningScope {
 public:
  explicit RunningScope(base::WaitGroup& wg) : wg_(wg) { wg_.Add(1); }
  ~RunningScope() { wg_.Done(); }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;

 private:
  base::WaitGroup& wg_;
};

}  // namespace

base::Result<std::unique_ptr<Device>> CreateTUNWithRequestedGUID(std::string_view name,
                                                                 const AdapterGUID* requestedGUID, int mtu,
                                                                 VerboseLog verbosef) {
  return CreateTUNFromLibrary(kWintunLibrary, name, requestedGUID, mtu, std::move(verbosef));
}

base::Result<std::unique_ptr<Device>> CreateTUNFromLibrary(std::string_view library, std::string_view name,
                                                           const AdapterGUID* requestedGUID, int mtu,
                                                           VerboseLog verbosef) {
  WintunLibrary& lib = libraryFor(library);
  if (base::Error err = lib.Load()) return {nullptr, base::Errorf("Error creating interface: %w", err)};

  std::wstring wname;
  if (!name.empty()) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name.data(), static_cast<int>(name.size()), nullptr, 0);
    if (n <= 0) return {nullptr, base::Errorf("Error creating interface: %w", windowsError(GetLastError()))};
    wname.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wname.data(), n);
  }
  GUID guid;
  if (requestedGUID) std::memcpy(&guid, requestedGUID, sizeof guid);
  void* adapter = lib.get<CreateAdapterFn>(kCreateAdapter)(wname.c_str(), kTunnelType, requestedGUID ? &guid : nullptr);
  if (!adapter) return {nullptr, base::Errorf("Error creating interface: %w", windowsError(GetLastError()))};

  std::unique_ptr<NativeTun> tun(new NativeTun(lib, adapter, std::string(name), mtu > 0 ? mtu : kDefaultMTU,
                                               std::move(verbosef)));
  void* session = lib.get<StartSessionFn>(kStartSession)(adapter, kRingCapacity);
  if (!session) {
    const DWORD code = GetLastError();
    lib.get<CloseAdapterFn>(kCloseAdapter)(adapter);
    tun->wt_ = nullptr;
    tun->events_.Close();
    return {nullptr, base::Errorf("Error starting session: %w", windowsError(code))};
  }
  tun->session_ = session;
  // A handle of our own to the same event: the ready handle must outlive the session, which
  // closes its handle when it ends.
  HANDLE readWait = lib.get<GetReadWaitEventFn>(kGetReadWaitEvent)(session);
  HANDLE self = GetCurrentProcess();
  HANDLE dup = nullptr;
  if (!readWait || !DuplicateHandle(self, readWait, self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return {nullptr, base::Errorf("Error starting session: %w", windowsError(readWait ? GetLastError()
                                                                                      : ERROR_INVALID_HANDLE))};
  }
  tun->readWait_ = dup;
  tun->closing_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!tun->closing_) return {nullptr, base::Errorf("Error starting session: %w", windowsError(GetLastError()))};
  return {std::move(tun), {}};
}

NativeTun::NativeTun(WintunLibrary& lib, void* adapter, std::string name, int mtu, VerboseLog verbosef)
    : lib_(lib), wt_(adapter), name_(std::move(name)), events_(kEventQueueCapacity), forcedMTU_(mtu),
      verbosef_(std::move(verbosef)) {}

// A device released without Close still removes its adapter.
NativeTun::~NativeTun() {
  Close();
  if (readWait_) CloseHandle(readWait_);
  if (closing_) CloseHandle(closing_);
}

base::Error NativeTun::Close() {
  closeOnce_.Do([this] {
    close_.store(true);
    if (closing_) SetEvent(closing_);
    if (readWait_) SetEvent(readWait_);
    running_.Wait();
    if (session_) lib_.get<EndSessionFn>(kEndSession)(session_);
    session_ = nullptr;
    // Set again now that no read can reset it: a wait on the ready handle that began after a read
    // in flight emptied the ring still ends, and sees the device closed.
    if (readWait_) SetEvent(readWait_);
    if (wt_) lib_.get<CloseAdapterFn>(kCloseAdapter)(wt_);
    wt_ = nullptr;
    events_.Close();
  });
  return {};
}

base::Result<int> NativeTun::Read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset) {
  return read(buffers, sizes, offset, true);
}

base::Result<int> NativeTun::ReadQueued(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes,
                                        int offset) {
  return read(buffers, sizes, offset, false);
}

base::Result<int> NativeTun::read(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, int offset,
                                  bool wait) {
  RunningScope scope(running_);
  const size_t n = std::min(buffers.size(), sizes.size());
  if (n == 0) return {0, {}};
  for (size_t i = 0; i < n; ++i) {
    if (offset < 0 || static_cast<size_t>(offset) > buffers[i].size()) {
      return {0, base::Errorf("Read failed: offset %d outside a buffer of %d bytes", offset, buffers[i].size())};
    }
  }
  for (;;) {
    if (close_.load()) return {0, ErrClosedFile()};
    const int64_t start = monotonicNanos();
    const bool spin = rate_.shouldSpin(start);
    for (;;) {
      bool empty = false;
      auto [got, err] = drain(buffers, sizes, n, static_cast<size_t>(offset), empty);
      if (got > 0 || err || !empty) return {got, err};
      if (!wait) return {0, {}};
      if (spin && monotonicNanos() - start < kMaxSpinNanos) {
        YieldProcessor();
        continue;
      }
      const HANDLE handles[2] = {readWait_, closing_};
      if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_FAILED) {
        return {0, base::Errorf("Read failed: %w", windowsError(GetLastError()))};
      }
      break;  // a new pass after the wait
    }
  }
}

base::Result<int> NativeTun::drain(std::span<const std::span<uint8_t>> buffers, std::span<int> sizes, size_t n,
                                   size_t offset, bool& empty) {
  auto receive = lib_.get<ReceivePacketFn>(kReceivePacket);
  auto release = lib_.get<ReleaseReceivePacketFn>(kReleaseReceivePacket);
  std::lock_guard lk(rxMu_);
  if (failed_) return {0, failed_};
  size_t filled = 0;
  uint64_t bytes = 0;
  DWORD code = 0;
  while (filled < n) {
    // Close waits for this pass; what was taken is handed over, never lost in the ring's release.
    if (close_.load()) {
      if (filled == 0) return {0, ErrClosedFile()};
      break;
    }
    DWORD size = 0;
    BYTE* packet = receive(session_, &size);
    if (!packet) {
      code = GetLastError();
      break;
    }
    bytes += size;
    const size_t room = buffers[filled].size() - offset;
    if (size > room) {
      release(session_, packet);
      droppedOversize_.fetch_add(1);
      if (verbosef_) {
        verbosef_(base::Sprintf("Dropped a %d-byte packet from the adapter: %d bytes of room after the offset",
                                static_cast<uint64_t>(size), static_cast<uint64_t>(room)));
      }
      continue;
    }
    std::memcpy(buffers[filled].data() + offset, packet, size);
    sizes[filled++] = static_cast<int>(size);
    release(session_, packet);
  }
  if (bytes > 0) rate_.update(bytes, monotonicNanos());
  base::Error err;
  switch (code) {
    case 0:
      break;
    case ERROR_NO_MORE_ITEMS:
      empty = true;
      break;
    case ERROR_HANDLE_EOF:
      err = ErrClosedFile();
      break;
    case ERROR_INVALID_DATA:
      err = base::Error::New("Send ring corrupt");
      break;
    default:
      err = base::Errorf("Read failed: %w", windowsError(code));
      break;
  }
  if (!err || filled == 0) return {static_cast<int>(filled), err};
  // The packets go up now and the failure with the next read; the handle stays signalled so that
  // a caller waiting on it comes to read it.
  failed_ = err;
  SetEvent(readWait_);
  return {static_cast<int>(filled), {}};
}

base::Error NativeTun::WaitReadable() {
  RunningScope scope(running_);
  if (close_.load()) return ErrClosedFile();
  // Busy, the handle is polled for a moment first, as Read polls the ring: the ring itself is read
  // only under the caller's read.
  const int64_t start = monotonicNanos();
  if (rate_.shouldSpin(start)) {
    while (monotonicNanos() - start < kMaxSpinNanos) {
      if (WaitForSingleObject(readWait_, 0) == WAIT_OBJECT_0) return close_.load() ? ErrClosedFile() : base::Error{};
      YieldProcessor();
    }
  }
  const HANDLE handles[2] = {readWait_, closing_};
  if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_FAILED) {
    return base::Errorf("Read failed: %w", windowsError(GetLastError()));
  }
  return close_.load() ? ErrClosedFile() : base::Error{};
}

base::Result<int> NativeTun::Write(std::span<const std::span<uint8_t>> buffers, int offset) {
  RunningScope scope(running_);
  if (close_.load()) return {0, ErrClosedFile()};
  auto allocate = lib_.get<AllocateSendPacketFn>(kAllocateSendPacket);
  auto send = lib_.get<SendPacketFn>(kSendPacket);
  // Counted once for the batch, with every packet it reached (dropped ones too).
  uint64_t bytes = 0;
  auto done = [&](size_t written, base::Error err) -> base::Result<int> {
    if (bytes > 0) rate_.update(bytes, monotonicNanos());
    return {static_cast<int>(written), std::move(err)};
  };
  for (size_t i = 0; i < buffers.size(); ++i) {
    const auto& b = buffers[i];
    if (offset < 0 || static_cast<size_t>(offset) > b.size() || b.size() - static_cast<size_t>(offset) > MAXDWORD) {
      return done(i, base::Errorf("Write failed: offset %d outside a buffer of %d bytes", offset, b.size()));
    }
    const size_t n = b.size() - static_cast<size_t>(offset);
    bytes += n;
    BYTE* packet = allocate(session_, static_cast<DWORD>(n));
    if (packet) {
      std::memcpy(packet, b.data() + offset, n);
      send(session_, packet);
      continue;
    }
    const DWORD code = GetLastError();
    switch (code) {
      case ERROR_HANDLE_EOF:
        return done(i, ErrClosedFile());
      case ERROR_BUFFER_OVERFLOW:
        continue;  // the host is not keeping up; like a full interface queue, the packet is lost
      default:
        return done(i, base::Errorf("Write failed: %w", windowsError(code)));
    }
  }
  return done(buffers.size(), {});
}

}  // namespace tun

#endif  // _WIN32

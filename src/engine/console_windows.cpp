// The console and process mechanisms of the Windows entry point: control events as
// signals, the standard handles, the parent watchdog.
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

#include "base/format.h"
#include "base/syserror.h"
#include "engine/platform_windows.h"

namespace engine {

namespace {

// Joins the console handler to a subscriber that may arrive later; `mu` guards both fields.
struct SignalSlot {
  std::mutex mu;
  std::function<void(int)> deliver;
  // Holds one signal, 0 meaning none; a second early one replaces the first.
  int pending = 0;  // a signal that came before the subscriber
};

SignalSlot& signalSlot() {
  static SignalSlot* s = new SignalSlot;  // never destroyed: the handler may run during exit
  return *s;
}

void deliverSignal(int sig) {
  SignalSlot& s = signalSlot();
  std::function<void(int)> f;
  {
    std::lock_guard lk(s.mu);
    if (!s.deliver) {
      s.pending = sig;
      return;
    }
    // Copied under the lock and called after it, so a subscriber that runs long or subscribes
    // again cannot deadlock on `mu`.
    f = s.deliver;
  }
  f(sig);
}

// FALSE hands the event on to the next handler in the process.
BOOL WINAPI consoleHandler(DWORD event) { return HandleConsoleEvent(event) ? TRUE : FALSE; }

// Not destroyed either, so a thread still writing during exit finds a live mutex.
std::mutex& writeMutex() {
  static std::mutex* m = new std::mutex;
  return *m;
}

// Owns the process handle. Wait blocks until that process ends and then closes the handle, so a
// second Wait returns at once.
class ProcessWatch final : public ParentWatch {
 public:
  explicit ProcessWatch(HANDLE h) : h_(h) {}
  ~ProcessWatch() override { release(); }

  void Wait() override {
    if (!h_) return;
    (void)WaitForSingleObject(h_, INFINITE);
    release();
  }

 private:
  void release() {
    if (h_) CloseHandle(h_);
    // Clearing the handle keeps the destructor from closing it again after Wait.
    h_ = nullptr;
  }
  HANDLE h_;
};

}  // namespace

// 2 and 15 are the usual numbers of SIGINT and SIGTERM; 0 marks an event that is not handled.
int SignalOfConsoleEvent(uint32_t event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      return 2;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      return 15;
    default:
      return 0;
  }
}

// Windows calls this on a thread of its own, so blocking here does not hold up the shutdown.
bool HandleConsoleEvent(uint32_t event) {
  const int sig = SignalOfConsoleEvent(event);
  if (sig == 0) return false;
  deliverSignal(sig);
  if (sig == 15) {
    // Returning would let Windows end the process at once; the shutdown exits it instead.
    for (;;) Sleep(INFINITE);
  }
  return true;
}

void PrepareConsole() {
  SetConsoleCtrlHandler(consoleHandler, TRUE);
  (void)SetConsoleOutputCP(CP_UTF8);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
}

void SubscribeConsoleSignals(std::function<void(int)> deliver) {
  SignalSlot& s = signalSlot();
  int pending;
  {
    std::lock_guard lk(s.mu);
    s.deliver = deliver;
    // Taken in the same locked step that stores the subscriber, so a signal is either found here
    // or delivered directly, not lost or sent twice.
    pending = s.pending;
    s.pending = 0;
  }
  if (pending) deliver(pending);
}

void WriteStdHandle(uint32_t which, std::string_view text) {
  if (text.empty()) return;
  HANDLE h = GetStdHandle(static_cast<DWORD>(which));
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  // Keeps one text together when several threads write.
  std::lock_guard lk(writeMutex());
  DWORD mode = 0;
  // Succeeds only for a console, which tells it from a file or pipe; those get the bytes unchanged
  // below.
  if (GetConsoleMode(h, &mode)) {
    // A console shows UTF-16; UTF-8 bytes written piecewise would be garbled there.
    int len = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (len <= 0) return;
    std::wstring w(static_cast<size_t>(len), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), len);
    const wchar_t* p = w.data();
    DWORD left = static_cast<DWORD>(w.size());
    while (left > 0) {
      DWORD done = 0;
      // A write may take only part of the text, hence the loop; stopping at zero progress keeps it
      // from spinning forever.
      if (!WriteConsoleW(h, p, left, &done, nullptr) || done == 0) return;
      p += done;
      left -= done;
    }
    return;
  }
  const char* p = text.data();
  DWORD left = static_cast<DWORD>(text.size());
  while (left > 0) {
    DWORD done = 0;
    if (!WriteFile(h, p, left, &done, nullptr) || done == 0) return;
    p += done;
    left -= done;
  }
}

base::Result<std::unique_ptr<ParentWatch>> OpenParent(uint32_t pid) {
  // SYNCHRONIZE is the only right that waiting needs.
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return {nullptr, base::SysErr("OpenProcess", base::LastSysCode())};
  return {std::make_unique<ProcessWatch>(h), {}};
}

}  // namespace engine
#else
#error "console_windows.cpp is built only on Windows"
#endif

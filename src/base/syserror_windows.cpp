/*
 * Turns native error codes into portable conditions and log texts. LastSysCode fetches the
 * thread's code, MapSysCode sorts it by a fixed table, and SysCodeText words it through
 * systemText. Nothing is stored between these steps, so the code must be fetched before another
 * system call on the thread overwrites it.
 */
#if defined(_WIN32)
#include <winsock2.h>
#include <windows.h>

#include <string>

#include "base/syserror.h"

namespace base {

// Win32 and Winsock codes share one numbering, so one table serves files, pipes and sockets.
SysCondition MapSysCode(int64_t native) {
  switch (native) {
    case WSAEADDRINUSE:
    case ERROR_ADDRESS_ALREADY_ASSOCIATED: return SysCondition::kAddrInUse;
    case WSAEAFNOSUPPORT:
    case WSAEPFNOSUPPORT: return SysCondition::kAFNoSupport;
    case WSAEWOULDBLOCK: return SysCondition::kWouldBlock;
    // A handle no longer valid, a cancelled operation and a peer that hung up all count as closed,
    // so callers need only one test.
    case ERROR_INVALID_HANDLE:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
    case ERROR_OPERATION_ABORTED:
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
    case WSAENOTSOCK:
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAENOTCONN:
    case WSAESHUTDOWN: return SysCondition::kClosed;
    case WSAETIMEDOUT:
    case ERROR_TIMEOUT:
    case ERROR_SEM_TIMEOUT:
    case WAIT_TIMEOUT: return SysCondition::kTimedOut;
    case WSAEMSGSIZE: return SysCondition::kMessageTooLarge;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
    case WSAEACCES: return SysCondition::kAccessDenied;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_MOD_NOT_FOUND:
    case ERROR_PROC_NOT_FOUND:
    case ERROR_NOT_FOUND:
    case ERROR_DEV_NOT_EXIST: return SysCondition::kNotFound;
    default: return SysCondition::kOther;
  }
}

namespace {

// Returns UTF-8, or an empty string when the system has no text in this language or the conversion
// fails; SysCodeText falls back on empty.
std::string systemText(DWORD code, DWORD lang) {
  wchar_t* w = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of its own buffer in w, hence the cast and
  // the LocalFree below.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      lang, reinterpret_cast<wchar_t*>(&w), 0, nullptr);
  std::string out;
  if (n > 0 && w) {
    // The first call only measures. n excludes the terminator, so out gets no trailing null.
    const int len = WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (len > 0) {
      out.resize(static_cast<size_t>(len));
      WideCharToMultiByte(CP_UTF8, 0, w, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    }
  }
  if (w) LocalFree(w);
  return out;
}

}  // namespace

// English where the system has it, so log texts match the other platforms'; else the
// system's own language.
std::string SysCodeText(int64_t native) {
  const DWORD code = static_cast<DWORD>(native);
  std::string s = systemText(code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (s.empty()) s = systemText(code, 0);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '.')) s.pop_back();
  if (s.empty()) return "error " + std::to_string(native);
  // Only ASCII capitals change; the bytes of a multi-byte UTF-8 letter lie outside this range.
  if (s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

int64_t LastSysCode() { return static_cast<int64_t>(GetLastError()); }

}  // namespace base
#else
#error "syserror_windows.cpp is built only on Windows"
#endif

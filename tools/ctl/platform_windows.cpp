/*
 * Finds adapters on Windows by listing named pipes, and takes a dial error as "no engine" only
 * when the pipe was not found. Up and Down change nothing here: both add a message to err and
 * return 1.
 */
#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/format.h"
#include "base/syserror.h"
#include "ctl/platform.h"

namespace ctl {
namespace {

// Pipe names form one flat list in which backslashes are ordinary characters, so this is matched
// as a name prefix, not opened as a directory.
constexpr wchar_t kPipeDir[] = L"ProtectedPrefix\\Administrators\\Oskavel\\";

// The length -1 makes n count the terminating null: "abc" gives n = 4 and a string of 3. Both
// failure (0) and empty text (1) return empty.
std::string narrow(const wchar_t* w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

void InitPlatform() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
}

// Colour needs a console that understands escape sequences.
bool StdoutIsTerminal() {
  HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  // This fails for a file or pipe, so redirected output gets no colour.
  if (!GetConsoleMode(h, &mode)) return false;
  return SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

int64_t UnixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// No pipe of that name: no engine serves the adapter (a busy pipe has one).
bool NoEngineAnswers(const base::Error& dialErr) {
  return base::ConditionOf(dialErr) == base::SysCondition::kNotFound;
}

// The parent program that starts the engine keeps its log.
std::string EngineLogPath(const std::string&) { return ""; }

std::vector<std::string> ListAdapters() {
  std::vector<std::string> names;
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(L"\\\\.\\pipe\\*", &fd);
  if (h == INVALID_HANDLE_VALUE) return names;
  const size_t prefixLen = wcslen(kPipeDir);
  do {
    // A match proves the name has at least prefixLen characters, so the index that follows stays
    // inside it; a bare prefix is skipped.
    if (_wcsnicmp(fd.cFileName, kPipeDir, prefixLen) == 0 && fd.cFileName[prefixLen] != L'\0') {
      names.push_back(narrow(fd.cFileName + prefixLen));
    }
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  std::sort(names.begin(), names.end());
  return names;
}

int Up(const UpRequest& req, std::string&, std::string& err) {
  err += base::Sprintf("oskavelctl: on Windows the parent program starts the engine and owns the adapter %s; "
                       "configure a running engine with setconf or syncconf\n",
                       req.name);
  return 1;
}

int Down(const std::string& name, std::string&, std::string& err) {
  err += base::Sprintf("oskavelctl: on Windows the parent program owns the adapter %s and ends its engine\n", name);
  return 1;
}

}  // namespace ctl
#else
#error "platform_windows.cpp is built only on Windows"
#endif

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <stdexcept>

#include "fakes/stdout_capture.h"

namespace fakes {

struct StdoutCapture::Impl {
  HANDLE file = INVALID_HANDLE_VALUE;
  HANDLE saved = nullptr;
  int savedFd = -1;
  bool active = false;
};

// Both the standard output handle and the C library's descriptor 1 (in its default text mode,
// as a parent's pipe would be) are sent to the file, so what either path writes is what a
// parent reading the engine's standard output would get.
StdoutCapture::StdoutCapture() : impl_(std::make_unique<Impl>()) {
  wchar_t dir[MAX_PATH + 1];
  wchar_t path[MAX_PATH + 1];
  if (GetTempPathW(MAX_PATH + 1, dir) == 0 || GetTempFileNameW(dir, L"osk", 0, path) == 0) {
    throw std::runtime_error("no temporary file");
  }
  impl_->file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (impl_->file == INVALID_HANDLE_VALUE) throw std::runtime_error("CreateFileW failed");
  HANDLE forCrt = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), impl_->file, GetCurrentProcess(), &forCrt, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    throw std::runtime_error("DuplicateHandle failed");
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(forCrt), _O_WRONLY | _O_TEXT);
  if (fd < 0) throw std::runtime_error("_open_osfhandle failed");
  std::fflush(stdout);
  impl_->savedFd = _dup(1);
  _dup2(fd, 1);
  _close(fd);
  impl_->saved = GetStdHandle(STD_OUTPUT_HANDLE);
  SetStdHandle(STD_OUTPUT_HANDLE, impl_->file);
  impl_->active = true;
}

StdoutCapture::~StdoutCapture() { Stop(); }

std::string StdoutCapture::Stop() {
  if (!impl_->active) return {};
  impl_->active = false;
  std::fflush(stdout);
  SetStdHandle(STD_OUTPUT_HANDLE, impl_->saved);
  if (impl_->savedFd >= 0) {
    _dup2(impl_->savedFd, 1);
    _close(impl_->savedFd);
  }
  std::string out;
  LARGE_INTEGER zero{};
  SetFilePointerEx(impl_->file, zero, nullptr, FILE_BEGIN);
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(impl_->file, buf, sizeof buf, &got, nullptr) && got > 0) out.append(buf, got);
  CloseHandle(impl_->file);
  return out;
}

}  // namespace fakes
#else
#error "stdout_capture_windows.cpp is built only on Windows"
#endif

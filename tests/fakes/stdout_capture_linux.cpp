/*
 * Points descriptor 1 at an unlinked temporary file until Stop restores it and reads the file
 * back.
 */
#if defined(__linux__)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "fakes/stdout_capture.h"

namespace fakes {

struct StdoutCapture::Impl {
  int file = -1;
  int saved = -1;
};

StdoutCapture::StdoutCapture() : impl_(std::make_unique<Impl>()) {
  char tmpl[] = "/tmp/oskavel-stdout-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) throw std::runtime_error("mkstemp failed");
  // The open descriptor keeps the file's data until it is closed.
  unlink(tmpl);
  impl_->file = fd;
  // Text buffered earlier belongs to the old output.
  std::fflush(stdout);
  impl_->saved = dup(1);
  dup2(fd, 1);
}

StdoutCapture::~StdoutCapture() { Stop(); }

std::string StdoutCapture::Stop() {
  if (impl_->saved < 0) return {};
  std::fflush(stdout);
  dup2(impl_->saved, 1);
  close(impl_->saved);
  impl_->saved = -1;
  std::string out;
  char buf[4096];
  ssize_t got;
  // Writes through descriptor 1 moved this shared offset, so rewind before reading.
  lseek(impl_->file, 0, SEEK_SET);
  while ((got = read(impl_->file, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(got));
  close(impl_->file);
  return out;
}

}  // namespace fakes
#else
#error "stdout_capture_linux.cpp is built only on Linux"
#endif

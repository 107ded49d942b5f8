#include "device/uapi_io.h"

#include <algorithm>
#include <cstring>

#include "base/crypto.h"

namespace device {

const base::Error& errLineTooLong() {
  static const base::Error e = base::Error::New("line too long");
  return e;
}

const base::Error& errTornLine() {
  static const base::Error e = base::Error::New("input ended in the middle of a line");
  return e;
}

ipcBufferedReader::~ipcBufferedReader() { base::crypto::Wipe(buf_.data(), buf_.size()); }
ipcBufferedWriter::~ipcBufferedWriter() { base::crypto::Wipe(buf_.data(), buf_.size()); }
ipcLineScanner::~ipcLineScanner() { base::crypto::Wipe(buf_.data(), buf_.size()); }

base::Error ipcBufferedReader::fill() {
  // Callers refill only when everything has been consumed, so this reset frees the entire buffer
  // and the span below is not empty.
  if (r_ == w_) r_ = w_ = 0;
  auto [n, err] = conn_.Read(std::span<uint8_t>(buf_).subspan(w_));
  if (err) return err;
  // Clamped so that w_ cannot pass the end of the buffer, whatever count the connection reports.
  w_ += std::min(n, buf_.size() - w_);
  return {};
}

base::Error ipcBufferedReader::ReadLine(std::string& line, size_t limit) {
  line.clear();
  for (;;) {
    if (r_ == w_) {
      if (base::Error err = fill()) return err;
    }
    // Caps the search as well as the copy: a line feed beyond the limit is not seen, and the bytes
    // after the limit stay buffered.
    const size_t room = limit - line.size();
    const size_t avail = std::min(w_ - r_, room);
    const auto* start = buf_.data() + r_;
    if (const void* nl = std::memchr(start, '\n', avail)) {
      const size_t k = static_cast<const uint8_t*>(nl) - start + 1;
      line.append(reinterpret_cast<const char*>(start), k);
      r_ += k;
      return {};
    }
    line.append(reinterpret_cast<const char*>(start), avail);
    r_ += avail;
    if (line.size() >= limit) return errLineTooLong();
  }
}

base::Result<uint8_t> ipcBufferedReader::ReadByte() {
  if (r_ == w_) {
    if (base::Error err = fill()) return {0, err};
  }
  return {buf_[r_++], {}};
}

base::Result<size_t> ipcBufferedReader::Read(std::span<uint8_t> out) {
  if (out.empty()) return {0, {}};
  if (r_ == w_) {
    if (out.size() >= buf_.size()) return conn_.Read(out);
    if (base::Error err = fill()) return {0, err};
  }
  const size_t n = std::min(out.size(), w_ - r_);
  std::memcpy(out.data(), buf_.data() + r_, n);
  r_ += n;
  return {n, {}};
}

base::Error ipcBufferedWriter::Write(std::span<const uint8_t> data) {
  // With 4096 bytes of buffer and 4000 used, a write of 200 copies 96, flushes and buffers the
  // other 104. A write of 5000 copies 96, flushes, and sends the remaining 4904 directly.
  while (!err_ && data.size() > buf_.size() - n_) {
    if (n_ == 0) {
      if (base::Error err = conn_.Write(data)) err_ = err;
      return err_;
    }
    const size_t k = buf_.size() - n_;
    std::memcpy(buf_.data() + n_, data.data(), k);
    n_ += k;
    data = data.subspan(k);
    // The result can be ignored: a failure is kept in err_, which ends the loop.
    Flush();
  }
  if (err_) return err_;
  if (!data.empty()) std::memcpy(buf_.data() + n_, data.data(), data.size());
  n_ += data.size();
  return {};
}

base::Error ipcBufferedWriter::Flush() {
  if (err_) return err_;
  if (n_ == 0) return {};
  if (base::Error err = conn_.Write(std::span<const uint8_t>(buf_.data(), n_))) {
    err_ = err;
    return err_;
  }
  base::crypto::Wipe(buf_.data(), n_);
  n_ = 0;
  return {};
}

bool ipcLineScanner::Scan() {
  for (;;) {
    const std::string_view pending(reinterpret_cast<const char*>(buf_.data()) + start_, end_ - start_);
    const size_t nl = pending.find('\n');
    if (nl != std::string_view::npos) {
      line_ = pending.substr(0, nl);
      if (!line_.empty() && line_.back() == '\r') line_.remove_suffix(1);
      start_ += nl + 1;
      return true;
    }
    if (eof_) {
      // A client cut off mid-line sent a shorter value than it meant (a /24 that arrived as
      // /2): that is never a setting. A read failure that cut it stays the cause.
      if (!pending.empty() && !err_) err_ = errTornLine();
      line_ = {};
      return false;
    }
    if (start_ > 0 && (end_ == buf_.size() || start_ > buf_.size() / 2)) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      if (buf_.size() >= ipcMaxLineSize) {
        err_ = errLineTooLong();
        line_ = {};
        return false;
      }
      std::vector<uint8_t> grown(std::min(buf_.size() * 2, ipcMaxLineSize));
      std::memcpy(grown.data(), buf_.data(), end_);
      base::crypto::Wipe(buf_.data(), buf_.size());
      buf_.swap(grown);
    }
    auto [n, err] = r_.Read(std::span<uint8_t>(buf_).subspan(end_));
    if (err) {
      // A failure ends the input like its end does.
      if (!err.Is(ErrEndOfStream())) err_ = err;
      eof_ = true;
      continue;
    }
    end_ += std::min(n, buf_.size() - end_);
  }
}

}  // namespace device

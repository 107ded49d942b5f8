// Buffered reading and writing on a control connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "device/uapi.h"

namespace device {

inline constexpr size_t ipcBufferSize = 4096;
// Longest set line, line end included.
inline constexpr size_t ipcMaxLineSize = 65536;

// Buffers hold what went over the connection, private and preshared keys
// included; each is wiped when its owner is done with it.

// A read buffer in front of a connection. Each refill is one Read of the
// connection, so bytes the client sent together arrive together.
class ipcBufferedReader final : public IpcReader {
 public:
  explicit ipcBufferedReader(IpcConn& conn, size_t size = ipcBufferSize) : conn_(conn), buf_(size) {}
  ~ipcBufferedReader() override;
  ipcBufferedReader(const ipcBufferedReader&) = delete;
  ipcBufferedReader& operator=(const ipcBufferedReader&) = delete;

  // Bytes up to and including the next line feed. Fails when the stream ends
  // or fails first (the partial line is dropped), and with errLineTooLong once
  // `limit` bytes arrived without a line feed; then `line` holds those bytes.
  base::Error ReadLine(std::string& line, size_t limit);
  base::Result<uint8_t> ReadByte();
  // What is buffered (up to buf.size()), or one Read of the connection: read
  // straight into buf when it is at least as large as the buffer.
  base::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  base::Error fill();

  IpcConn& conn_;
  std::vector<uint8_t> buf_;
  size_t r_ = 0;
  size_t w_ = 0;
};

// A write buffer in front of a connection. A write larger than the free space
// of an empty buffer goes to the connection as it is, in one write. The first
// failure sticks: every later Write and Flush returns it.
class ipcBufferedWriter final : public IpcWriter {
 public:
  explicit ipcBufferedWriter(IpcConn& conn, size_t size = ipcBufferSize) : conn_(conn), buf_(size) {}
  ~ipcBufferedWriter() override;
  ipcBufferedWriter(const ipcBufferedWriter&) = delete;
  ipcBufferedWriter& operator=(const ipcBufferedWriter&) = delete;

  base::Error Write(std::span<const uint8_t> data) override;
  base::Error Write(std::string_view text) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  base::Error Flush();

 private:
  IpcConn& conn_;
  std::vector<uint8_t> buf_;
  size_t n_ = 0;
  base::Error err_;
};

// The set operation's line reader. It reads the buffered reader in chunks of
// its own, so it may hold bytes beyond the line it returned; they are dropped
// with it.
class ipcLineScanner {
 public:
  explicit ipcLineScanner(IpcReader& r) : r_(r), buf_(ipcBufferSize) {}
  ~ipcLineScanner();
  ipcLineScanner(const ipcLineScanner&) = delete;
  ipcLineScanner& operator=(const ipcLineScanner&) = delete;

  // Advances to the next line (line end and one carriage return before it
  // removed). False at the end of input or on a failure; Err() tells which.
  // Only a line feed ends a line: bytes after the last one when the input
  // ends are a torn line, never returned, and fail with errTornLine().
  bool Scan();
  std::string_view Text() const { return line_; }
  // Nothing at the end of input after a line feed; the failure otherwise.
  const base::Error& Err() const { return err_; }

 private:
  IpcReader& r_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  std::string_view line_;
  base::Error err_;
};

// "line too long"
const base::Error& errLineTooLong();
// "input ended in the middle of a line"
const base::Error& errTornLine();

}  // namespace device

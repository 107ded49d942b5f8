// StdoutCapture: sends this process's standard output, at the system's level (descriptor 1; on
// Windows the standard output handle and the C library's descriptor 1), to a temporary file
// until Stop, which returns every byte that reached it meanwhile.
#pragma once

#include <memory>
#include <string>

namespace fakes {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();  // stops, if Stop has not run
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fakes

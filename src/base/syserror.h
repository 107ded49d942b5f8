// System errors: a failed platform call as a portable condition, which portable code tests,
// plus the platform's own code, which only logs and diagnostics read. The mapping from native
// codes is one file per platform (syserror_linux.cpp: errno; syserror_windows.cpp: Win32 and
// Winsock codes), so no portable file knows a platform's numbers or matches an error's text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

enum class SysCondition {
  kOther,
  kAddrInUse,
  kAFNoSupport,
  kWouldBlock,
  kClosed,
  kTimedOut,
  kMessageTooLarge,
  kAccessDenied,
  kNotFound,
};

// The condition's name, for logs and test output ("address in use", ...).
std::string_view ToString(SysCondition c);

class SysError final : public ErrorImpl {
 public:
  SysError(std::string message, SysCondition condition, int64_t native, bool temporary = true)
      : message_(std::move(message)), condition_(condition), native_(native), temporary_(temporary) {}
  std::string Message() const override { return message_; }
  bool Temporary() const override { return temporary_; }
  SysCondition condition() const { return condition_; }
  // The platform's code (errno, Win32 or Winsock); 0 for an error made without a system call.
  int64_t native() const { return native_; }

 private:
  std::string message_;
  SysCondition condition_;
  int64_t native_;
  bool temporary_;
};

// The condition of the first system error in err's chain; kOther when there is none.
SysCondition ConditionOf(const Error& err);

// A system error that portable code raises itself (a fake, a refusal before any call): no
// native code behind it.
Error NewSysError(std::string message, SysCondition condition);

// "context: text" (the bare text for an empty context) as a system error with the mapped
// condition.
Error SysErr(std::string_view context, int64_t native, bool temporary = true);

// Implemented per platform.

// The condition a native code stands for (kOther for codes no portable caller tests).
SysCondition MapSysCode(int64_t native);
// The platform's text for a native code with a lower-case first letter and no final period,
// so that texts read alike on every platform ("address already in use").
std::string SysCodeText(int64_t native);
// The calling thread's last native code (errno; GetLastError on Windows, which Winsock's
// WSAGetLastError also reads).
int64_t LastSysCode();

}  // namespace base

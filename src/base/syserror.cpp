/*
 * Builds SysError values and finds their condition again in an error chain. SysErr derives both
 * text and condition from a native code through the platform's SysCodeText and MapSysCode, while
 * NewSysError takes them from its caller and records code 0.
 */
#include "base/syserror.h"

#include "base/format.h"

namespace base {

std::string_view ToString(SysCondition c) {
  switch (c) {
    case SysCondition::kOther: return "other";
    case SysCondition::kAddrInUse: return "address in use";
    case SysCondition::kAFNoSupport: return "address family not supported";
    case SysCondition::kWouldBlock: return "would block";
    case SysCondition::kClosed: return "closed";
    case SysCondition::kTimedOut: return "timed out";
    case SysCondition::kMessageTooLarge: return "message too large";
    case SysCondition::kAccessDenied: return "access denied";
    case SysCondition::kNotFound: return "not found";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new enumerator lacks a case.
  return "other";
}

SysCondition ConditionOf(const Error& err) {
  if (const auto* se = err.As<SysError>()) return se->condition();
  return SysCondition::kOther;
}

Error NewSysError(std::string message, SysCondition condition) {
  return Error(std::make_shared<SysError>(std::move(message), condition, 0));
}

Error SysErr(std::string_view context, int64_t native, bool temporary) {
  std::string text = SysCodeText(native);
  if (!context.empty()) text = Sprintf("%s: %s", context, text);
  return Error(std::make_shared<SysError>(std::move(text), MapSysCode(native), native, temporary));
}

}  // namespace base

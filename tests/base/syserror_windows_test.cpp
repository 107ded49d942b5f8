/*
 * Checks, on Windows builds alone, how native error numbers turn into portable conditions and
 * readable text. Win32 and Winsock codes run through one table of expected conditions, both bare
 * and wrapped inside another error. The message texts are then held to a common shape, and the
 * thread's last error is set and read back.
 */
#if defined(_WIN32)
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include "base/format.h"
#include "base/syserror.h"

namespace {

using base::SysCondition;

TEST(SysErrorWindows, Win32AndWinsockCodesMapToThePortableCondition) {
  struct Case {
    int64_t code;
    SysCondition want;
  };
  const Case cases[] = {
      {WSAEADDRINUSE, SysCondition::kAddrInUse},
      {WSAEAFNOSUPPORT, SysCondition::kAFNoSupport},
      {WSAEWOULDBLOCK, SysCondition::kWouldBlock},
      {ERROR_BROKEN_PIPE, SysCondition::kClosed},
      {ERROR_OPERATION_ABORTED, SysCondition::kClosed},
      {WSAECONNRESET, SysCondition::kClosed},
      {WSAENOTSOCK, SysCondition::kClosed},
      {WAIT_TIMEOUT, SysCondition::kTimedOut},
      {WSAETIMEDOUT, SysCondition::kTimedOut},
      {WSAEMSGSIZE, SysCondition::kMessageTooLarge},
      {ERROR_ACCESS_DENIED, SysCondition::kAccessDenied},
      {ERROR_FILE_NOT_FOUND, SysCondition::kNotFound},
      {ERROR_MOD_NOT_FOUND, SysCondition::kNotFound},
      {ERROR_INVALID_PARAMETER, SysCondition::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("code %d", c.code));
    EXPECT_EQ(base::MapSysCode(c.code), c.want);
    // The %w wrapping puts the system error one level down, so ConditionOf and As have to look
    // through the outer error to find it.
    base::Error err = base::Errorf("listen udp4 :0: %w", base::SysErr("bind", c.code));
    EXPECT_EQ(base::ConditionOf(err), c.want);
    const auto* se = err.As<base::SysError>();
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se ? se->native() : -1, c.code);
  }
}

TEST(SysErrorWindows, TextsReadLikeTheOtherPlatforms) {
  for (int64_t code : {int64_t{ERROR_ACCESS_DENIED}, int64_t{ERROR_FILE_NOT_FOUND}, int64_t{WSAEADDRINUSE}}) {
    const std::string text = base::SysCodeText(code);
    SCOPED_TRACE(text);
    // Fatal on failure, since text[0] and back() below need at least one character.
    ASSERT_FALSE(text.empty());
    EXPECT_FALSE(text[0] >= 'A' && text[0] <= 'Z') << "lower-case first letter";
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_NE(text.back(), '.');
  }
  // 0x7ffffff0 is 2147483632, so the fallback text carries the code in decimal.
  EXPECT_EQ(base::SysCodeText(0x7ffffff0), "error 2147483632") << "a code the system has no text for";
  SetLastError(ERROR_BROKEN_PIPE);
  EXPECT_EQ(base::LastSysCode(), ERROR_BROKEN_PIPE);
}

}  // namespace
#endif

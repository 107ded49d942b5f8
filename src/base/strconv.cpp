/*
 * Parses decimal integers and booleans strictly: spaces or stray characters are syntax errors.
 * Both integer parsers turn the bit size into a largest magnitude and pass the digits to Digits,
 * which reports bad syntax and overflow separately. NumError then wraps the matching shared cause
 * with the function name and the whole input, sign included.
 */
#include "base/strconv.h"

#include "base/format.h"

namespace base {
namespace {

Error NumError(const char* fn, std::string_view text, const Error& cause) {
  return Errorf("strconv.%s: parsing %q: %w", fn, text, cause);
}

// Digits into `v`; false on a non-digit or empty text. `overflow` is set once the value passes `max`.
bool Digits(std::string_view s, uint64_t max, uint64_t& v, bool& overflow) {
  if (s.empty()) return false;
  v = 0;
  overflow = false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Scanning goes on after an overflow so that a later non-digit still counts as bad syntax:
    // "999x" at 8 bits is a syntax error, not a range error.
    if (overflow) continue;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests v * 10 + d against max without computing it, since it could wrap. With max 255 and v
    // 25, digit 5 passes (25 > 25 is false) and digit 6 overflows (25 > 24). The d > max test
    // keeps max - d from wrapping for tiny sizes.
    if (d > max || v > (max - d) / 10) {
      overflow = true;
      continue;
    }
    v = v * 10 + d;
  }
  return true;
}

}  // namespace

const Error& ErrSyntax() {
  static const Error e = Error::New("invalid syntax");
  return e;
}

const Error& ErrRange() {
  static const Error e = Error::New("value out of range");
  return e;
}

Result<uint64_t> ParseUint64(std::string_view text, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  // Shifting a 64-bit value by 64 is undefined, so the full width is a case of its own.
  const uint64_t max = bits == 64 ? UINT64_MAX : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  bool overflow = false;
  if (!Digits(text, max, v, overflow)) return {0, NumError("ParseUint", text, ErrSyntax())};
  if (overflow) return {max, NumError("ParseUint", text, ErrRange())};
  return {v, {}};
}

Result<int64_t> ParseInt64(std::string_view text, int bits) {
  if (bits <= 0 || bits > 64) bits = 64;
  std::string_view digits = text;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  const uint64_t maxPos = (uint64_t{1} << (bits - 1)) - 1;
  // The negative side reaches one further: at 8 bits, 127 against 128.
  const uint64_t maxMag = neg ? maxPos + 1 : maxPos;
  uint64_t v = 0;
  bool overflow = false;
  if (!Digits(digits, maxMag, v, overflow)) return {0, NumError("ParseInt", text, ErrSyntax())};
  if (overflow) {
    int64_t bound = neg ? -static_cast<int64_t>(maxPos) - 1 : static_cast<int64_t>(maxPos);
    return {bound, NumError("ParseInt", text, ErrRange())};
  }
  if (!neg) return {static_cast<int64_t>(v), {}};
  // At 64 bits the magnitude 2^63 does not fit int64_t, so the minimum is built as -maxPos - 1
  // instead of by negation.
  return {v == maxPos + 1 ? -static_cast<int64_t>(maxPos) - 1 : -static_cast<int64_t>(v), {}};
}

Result<bool> ParseBool(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto w : kTrue) {
    if (text == w) return {true, {}};
  }
  for (auto w : kFalse) {
    if (text == w) return {false, {}};
  }
  return {false, NumError("ParseBool", text, ErrSyntax())};
}

}  // namespace base

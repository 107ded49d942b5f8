// Decimal and boolean parsing with the error texts configuration replies carry.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/error.h"

namespace base {

// The two causes a parse error wraps, told apart with Error::Is.
const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

// Decimal digits only (no sign, no spaces, no base prefix); the value must fit `bits` (1..64) bits.
// Errors read `strconv.ParseUint: parsing "<text>": invalid syntax` or `... value out of range`;
// on a range error the value is the largest the size allows.
Result<uint64_t> ParseUint64(std::string_view text, int bits = 64);
// An optional '+' or '-', then decimal digits; the value must fit a signed `bits`-bit integer.
// On a range error the value is the bound on the side of the input's sign.
Result<int64_t> ParseInt64(std::string_view text, int bits = 64);
// "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False".
Result<bool> ParseBool(std::string_view text);

}  // namespace base

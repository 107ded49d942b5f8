// Hexadecimal and base64 text forms of byte strings.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Lower-case digits, high nibble first.
std::string HexEncode(std::span<const uint8_t> data);
// Digits of either case; an odd length or any other character is an error (naming its position,
// not the character), and `out` is then untouched. What was decoded before a failure is wiped, and
// so is what `out` held before a success.
Error HexDecode(std::string_view text, std::vector<uint8_t>& out);
Result<std::vector<uint8_t>> HexDecode(std::string_view text);

// Standard alphabet (A-Z a-z 0-9 + /); `pad` appends "=" to a multiple of 4 characters.
std::string Base64Encode(std::span<const uint8_t> data, bool pad = true);
// Strict: padded standard alphabet only, no whitespace, unused trailing bits must be zero.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace base

/*
 * Runs tables of inputs through the unsigned, signed and boolean parsers, each of which returns a
 * value together with an error. The loops compare the value on failure as well, because callers
 * can rely on it: an out-of-range number gives the nearest limit of the requested width, and bad
 * syntax gives 0 or false. Error texts are compared whole, with the parser's name and the quoted
 * input.
 */
#include <gtest/gtest.h>

#include "base/strconv.h"

namespace {

// Only plain decimal digits pass: no sign, space, prefix or underscore, though leading zeros are
// fine. Bad syntax outranks overflow, so twenty nines followed by an x is a syntax error with
// value 0, even though the digits before the x already exceed 64 bits.
TEST(ParseUint64, Table) {
  struct Case {
    const char* in;
    // Width the result must fit, whatever the return type: 16 allows up to 65535, and 1 allows
    // only 0 and 1.
    int bits;
    uint64_t want;
    const char* err;  // nullptr: success
  } cases[] = {
      {"0", 64, 0, nullptr},
      {"65535", 16, 65535, nullptr},
      {"65536", 16, 65535, "strconv.ParseUint: parsing \"65536\": value out of range"},
      {"18446744073709551615", 64, UINT64_MAX, nullptr},
      {"18446744073709551616", 64, UINT64_MAX, "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"99999999999999999999999", 64, UINT64_MAX, "strconv.ParseUint: parsing \"99999999999999999999999\": value out of range"},
      {"4294967295", 32, 4294967295u, nullptr},
      {"4294967296", 32, 4294967295u, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"007", 8, 7, nullptr},
      {"1", 1, 1, nullptr},
      {"2", 1, 1, "strconv.ParseUint: parsing \"2\": value out of range"},
      {"", 64, 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"abc", 64, 0, "strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {"+1", 64, 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {"-1", 64, 0, "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {" 1", 64, 0, "strconv.ParseUint: parsing \" 1\": invalid syntax"},
      {"0x10", 64, 0, "strconv.ParseUint: parsing \"0x10\": invalid syntax"},
      {"1_000", 64, 0, "strconv.ParseUint: parsing \"1_000\": invalid syntax"},
      {"99999999999999999999x", 64, 0, "strconv.ParseUint: parsing \"99999999999999999999x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = base::ParseUint64(c.in, c.bits);
    EXPECT_EQ(v, c.want) << c.in;
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err);
    } else {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
    }
  }
  // The kind of failure can be tested without comparing message text.
  EXPECT_TRUE(base::ParseUint64("65536", 16).err.Is(base::ErrRange()));
  EXPECT_TRUE(base::ParseUint64("x", 16).err.Is(base::ErrSyntax()));
}

// Unlike the unsigned parser, this one takes a single leading plus or minus; a sign with no digits
// or a second sign is a syntax error.
TEST(ParseInt64, Table) {
  struct Case {
    const char* in;
    int bits;
    // The limits are not symmetric: at 8 bits, 128 is clamped to 127, while -128 fits and -129 is
    // clamped to -128.
    int64_t want;
    const char* err;
  } cases[] = {
      {"0", 64, 0, nullptr},
      {"-0", 64, 0, nullptr},
      {"+42", 64, 42, nullptr},
      {"-42", 64, -42, nullptr},
      {"127", 8, 127, nullptr},
      {"128", 8, 127, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-128", 8, -128, nullptr},
      {"-129", 8, -128, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"9223372036854775807", 64, INT64_MAX, nullptr},
      {"9223372036854775808", 64, INT64_MAX, "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775808", 64, INT64_MIN, nullptr},
      {"-9223372036854775809", 64, INT64_MIN, "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"2147483648", 32, 2147483647, "strconv.ParseInt: parsing \"2147483648\": value out of range"},
      {"", 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"-", 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {"+-1", 64, 0, "strconv.ParseInt: parsing \"+-1\": invalid syntax"},
      {"1e3", 64, 0, "strconv.ParseInt: parsing \"1e3\": invalid syntax"},
      {"12 ", 64, 0, "strconv.ParseInt: parsing \"12 \": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto [v, err] = base::ParseInt64(c.in, c.bits);
    EXPECT_EQ(v, c.want) << c.in;
    if (c.err) {
      EXPECT_EQ(err.Message(), c.err);
    } else {
      EXPECT_FALSE(err) << c.in << ": " << err.Message();
    }
  }
}

// The accepted spellings form a fixed list, not a case-insensitive match: TRUE, True and true
// pass, tRUE does not. Spaces are not trimmed.
TEST(ParseBool, Table) {
  struct Case {
    const char* in;
    bool want;
    // Needed beside the value, since "0" and "yes" both give false and only the error tells them
    // apart.
    bool ok;
  } cases[] = {
      {"1", true, true},     {"t", true, true},      {"T", true, true},      {"TRUE", true, true},
      {"true", true, true},  {"True", true, true},   {"0", false, true},     {"f", false, true},
      {"F", false, true},    {"FALSE", false, true}, {"false", false, true}, {"False", false, true},
      {"", false, false},    {"yes", false, false},  {"tRUE", false, false}, {"true ", false, false},
      {"2", false, false},   {"on", false, false},
  };
  for (const auto& c : cases) {
    auto [v, err] = base::ParseBool(c.in);
    EXPECT_EQ(!err, c.ok) << c.in;
    EXPECT_EQ(v, c.want) << c.in;
  }
  EXPECT_EQ(base::ParseBool("yes").err.Message(), "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

}  // namespace

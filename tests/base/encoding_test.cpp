/*
 * Runs tables of inputs through the hex and Base64 codecs and compares the results with fixed
 * text. The round-trip tests encode raw bytes, check the text, then decode it and expect the same
 * bytes back. The rejection tests feed malformed text and check that an error comes back without
 * any decoded data. For hex they also pin the exact message, including the zero-based position of
 * the bad byte.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"

namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Hex, RoundTrip) {
  struct Case {
    std::vector<uint8_t> raw;
    const char* hex;
  } cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0xff, 0x10, 0xab}, "ff10ab"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::HexEncode(c.raw), c.hex);
    auto [got, err] = base::HexDecode(c.hex);
    EXPECT_FALSE(err) << c.hex;
    EXPECT_EQ(got, c.raw) << c.hex;
  }
  // The encoder writes lowercase, so the table above cannot show that uppercase digits decode too.
  EXPECT_EQ(base::HexDecode("ABCDEF").value, (std::vector<uint8_t>{0xab, 0xcd, 0xef}));
}

TEST(Hex, Rejects) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"0", "encoding/hex: odd length hex string"},
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte at position 0"},
      {"0g", "encoding/hex: invalid byte at position 1"},
      {"00 ", "encoding/hex: invalid byte at position 2"},  // a bad last digit wins over the odd length
      {"0x12", "encoding/hex: invalid byte at position 1"},
      {"12\n3", "encoding/hex: invalid byte at position 2"},
      // A key with one wrong digit deep inside: where it is, and nothing of the key.
      {"8f2b6c1d0e9a7b3c5d4e6f708192a3b4c5d6e7f8091a2b3c4d5e6f7q8091a2b3", "encoding/hex: invalid byte at position 55"},
  };
  for (const auto& c : cases) {
    // The output starts with known contents, so that clearing it or writing part of a result
    // before the error is found would show.
    std::vector<uint8_t> out{1, 2, 3};
    base::Error err = base::HexDecode(c.in, out);
    ASSERT_TRUE(err) << c.in;
    EXPECT_EQ(err.Message(), c.msg);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3})) << "output touched on failure: " << c.in;
  }
}

TEST(Base64, RoundTrip) {
  // RFC 4648 section 10 test vectors.
  struct Case {
    const char* raw;
    const char* padded;
    const char* unpadded;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::Base64Encode(Bytes(c.raw)), c.padded);
    EXPECT_EQ(base::Base64Encode(Bytes(c.raw), false), c.unpadded);
    // Only the padded text is decoded: without a further argument the decoder refuses "Zg", as the
    // rejection table shows.
    auto [got, err] = base::Base64Decode(c.padded);
    EXPECT_FALSE(err) << c.padded;
    EXPECT_EQ(got, Bytes(c.raw));
  }
  std::vector<uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
  // n takes 0, 37, 74 and so on up to 222. As 37 leaves remainder 1 when divided by 3, the lengths
  // cycle through no padding, two signs and one.
  for (size_t n = 0; n <= all.size(); n += 37) {
    std::vector<uint8_t> part(all.begin(), all.begin() + n);
    EXPECT_EQ(base::Base64Decode(base::Base64Encode(part)).value, part) << n;
  }
  // Three 0xfb bytes split into the sextets 62, 63, 47 and 59, giving "+/v7", so both symbols of
  // the standard alphabet appear. The 32 bytes make eleven groups of four characters, the last one
  // padded: 44.
  std::vector<uint8_t> key(32, 0xfb);
  std::string text = base::Base64Encode(key);
  EXPECT_EQ(text.size(), 44u);
  EXPECT_NE(text.find('+'), std::string::npos);
  EXPECT_NE(text.find('/'), std::string::npos);
}

TEST(Base64, Rejects) {
  // In "Zh==" the h is 33, binary 100001, whose low four bits belong to no byte and must be zero;
  // "Zg==" is the valid spelling.
  const char* bad[] = {
      "Zg",        // missing padding
      "Zg=",       // short padding
      "Z===",      // too much padding
      "Zm9v=",     // stray padding
      "Zg==Zg==",  // data after padding
      "Zh==",      // unused bits set
      "Zm9=",      // unused bits set
      "Zm9v\n",    // whitespace
      "Zm-v",      // URL alphabet
      "Zm_v",
      "====",
      "Zm9vY",
  };
  for (const char* s : bad) {
    auto r = base::Base64Decode(s);
    EXPECT_TRUE(r.err) << s;
    EXPECT_TRUE(r.value.empty()) << s;
  }
  EXPECT_EQ(base::Base64Decode("Zm9v!").err.Message(), "illegal base64 data at input byte 4");
}

}  // namespace

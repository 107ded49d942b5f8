#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <set>
#include <string>
#include <vector>

#include "device/obf.h"
#include "device/wireprofile.h"
#include "device/obf_tags.h"

namespace device {
namespace {

// For templates expected to parse. An error is recorded but does not stop the test, as ASSERT
// cannot be used in a function that returns a value, so the result may be null.
std::shared_ptr<const obfChain> parse(const std::string& text) {
  auto r = newObfChain(text);
  EXPECT_FALSE(r.err) << text << ": " << r.err.Message();
  return r.value;
}

TEST(newObfChain, ErrorTexts) {
  struct Case {
    std::string text;
    std::string want;  // the whole message; a trailing '*' matches a prefix
  } cases[] = {
      {"<b 0x>", "failed to build <b>: empty argument"},
      {"<b>", "failed to build <b>: empty argument"},
      {"<b 0x123>", "failed to build <b>: odd amount of symbols"},
      {"<b 123>", "failed to build <b>: odd amount of symbols"},
      {"<b zz>", "failed to build <b>: encoding/hex: invalid byte at position 0"},
      {"<b 0Xab>", "failed to build <b>: encoding/hex: invalid byte at position 1"},
      {"<x 1>", "unknown tag <x>"},
      {"<B 01>", "unknown tag <B>"},
      {"<>", "empty tag"},
      {"< >", "empty tag"},
      {"<\t\n>", "empty tag"},
      {"<b 01", "missing enclosing >"},
      {"<x><y>", "unknown tag <x>\nunknown tag <y>"},
      {"<x><b 01><> <r z>", "unknown tag <x>\nempty tag\nfailed to build <r>: strconv.ParseInt: parsing \"z\": invalid syntax"},
      {"<x><y><b 01", "missing enclosing >"},  // earlier errors are dropped
      {"<r>", "failed to build <r>: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"<rc 1.5>", "failed to build <rc>: strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"<rd 99999999999999999999>", "failed to build <rd>: strconv.ParseInt: parsing*"},
      {"<r -1>", "failed to build <r>: negative length -1"},
      {"<rc -5>", "failed to build <rc>: negative length -5"},
      {"<rd -1>", "failed to build <rd>: negative length -1"},
      {"<dz -2>", "failed to build <dz>: negative length -2"},
      {"<r 2017>", "failed to build <r>: length 2017 is above the largest datagram of 2016 bytes"},
      {"<dz 100000>", "failed to build <dz>: length 100000 is above the largest datagram of 2016 bytes"},
      {"<r 2000><r 17>", "signature packet of 2017 bytes is above the largest datagram of 2016 bytes"},
      {"<b <r 2>", "failed to build <b>: encoding/hex: invalid byte at position 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = newObfChain(c.text);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.value, nullptr);
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(r.err.Message().starts_with(c.want.substr(0, c.want.size() - 1))) << r.err.Message();
    } else {
      EXPECT_EQ(r.err.Message(), c.want);
    }
  }
}

TEST(newObfChain, BuilderErrorIsWrapped) {
  auto direct = newBytesObf("zz");
  ASSERT_TRUE(direct.err);
  auto r = newObfChain("<b zz>");
  ASSERT_TRUE(r.err);
  // The chain's message adds "failed to build <b>: " in front, and Unwrap() still gives access to
  // the error from the element's own builder.
  EXPECT_EQ(r.err.Unwrap().Message(), direct.err.Message());
}

TEST(newObfChain, EmptyTemplatesGiveNothing) {
  // Without "<" there is nothing to parse, and a lone ">" is ordinary text. The result is a null
  // chain with no error, so a caller has to check the pointer as well as the error.
  for (std::string text : {"", "hello world", "no tags > here"}) {
    auto r = newObfChain(text);
    EXPECT_FALSE(r.err) << text;
    EXPECT_EQ(r.value, nullptr) << text;
  }
}

// Text outside tags is kept in Spec but adds no bytes, so "hello <b 01> world" yields one byte.
// Only elements that carry the data or its base64 form grow with its length. `<b 0xab><t><r 16>`
// is 1 + 4 + 16 = 21 either way.
TEST(newObfChain, LengthsAndSpec) {
  struct Case {
    std::string text;
    size_t len0;   // ObfuscatedLen(0)
    size_t len10;  // ObfuscatedLen(10)
    size_t elems;
  } cases[] = {
      {"<b 0xab><t><r 16>", 21, 21, 3},
      {"hello <b 01> world", 1, 1, 1},
      {"<b 0AbCdE>", 3, 3, 1},
      {"<r 0>", 0, 0, 1},
      {"<r +3>", 3, 3, 1},
      {"<r 10 20>", 10, 10, 1},
      {"<rc 8><rd 4>", 12, 12, 2},
      {"<d>", 0, 10, 1},
      {"<d ignored>", 0, 10, 1},
      {"<ds>", 0, 14, 1},  // base64 of 10 bytes: 16 characters less "=="
      {"<dz 2>", 2, 2, 1},
      {"<r 2016>", 2016, 2016, 1},
      {"<t><t>", 8, 8, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto chain = parse(c.text);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->Spec, c.text);
    EXPECT_EQ(chain->obfs.size(), c.elems);
    EXPECT_EQ(chain->ObfuscatedLen(0), c.len0);
    EXPECT_EQ(chain->ObfuscatedLen(10), c.len10);
    // A signature packet carries no data, so its size must equal the length computed for zero
    // bytes.
    EXPECT_EQ(chain->SignaturePacket().size(), c.len0);
  }
}

TEST(dataStringObf, LengthMatchesUnpaddedBase64) {
  auto chain = parse("<ds>");
  const std::string want[] = {"", "AA", "AAE", "AAEC", "AAECAw", "AAECAwQ", "AAECAwQF"};
  std::vector<uint8_t> data;
  // `data` grows by one byte after each check, so on pass n it holds 0 to n - 1. The length is
  // 4n/3 rounded up: 4 bytes give 6 characters, without "=".
  for (size_t n = 0; n < std::size(want); ++n) {
    EXPECT_EQ(chain->ObfuscatedLen(n), want[n].size());
    std::vector<uint8_t> out(chain->ObfuscatedLen(n));
    ASSERT_TRUE(chain->Obfuscate(out, data));
    EXPECT_EQ(std::string(out.begin(), out.end()), want[n]);
    data.push_back(static_cast<uint8_t>(n));
  }
}

TEST(obfChain, OutputsWithData) {
  auto chain = parse("<b 0xab><d><dz 3><ds><dz 1>");
  std::vector<uint8_t> data(300, 0x41);
  std::vector<uint8_t> out(chain->ObfuscatedLen(data.size()));
  // 300 bytes become 400 base64 characters, which makes 705 in all. The base64 part therefore
  // begins at 1 + 300 + 3 = 304, and three bytes of 0x41 encode as "QUFB".
  ASSERT_EQ(out.size(), 1 + 300 + 3 + 400 + 1u);
  ASSERT_TRUE(chain->Obfuscate(out, data));
  EXPECT_EQ(out[0], 0xab);
  EXPECT_TRUE(std::all_of(out.begin() + 1, out.begin() + 301, [](uint8_t b) { return b == 0x41; }));
  // 300 = 0x00012C big-endian in three bytes; in one byte only the low 8 bits remain.
  EXPECT_EQ(out[301], 0x00);
  EXPECT_EQ(out[302], 0x01);
  EXPECT_EQ(out[303], 0x2C);
  EXPECT_EQ(std::string(out.begin() + 304, out.begin() + 308), "QUFB");
  EXPECT_EQ(out.back(), 0x2C);
  // Too small a destination: nothing written.
  std::vector<uint8_t> small(out.size() - 1, 0x77);
  EXPECT_FALSE(chain->Obfuscate(small, data));
  EXPECT_TRUE(std::all_of(small.begin(), small.end(), [](uint8_t b) { return b == 0x77; }));
}

TEST(obfChain, SignaturePacketContents) {
  // The clock is read before and after the packet is built, so the timestamp can be checked
  // against both without assuming how long the build takes.
  auto before = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto chain = parse("<b 0xab><t><r 16>");
  auto p = chain->SignaturePacket();
  auto after = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  ASSERT_EQ(p.size(), 21u);
  EXPECT_EQ(p[0], 0xab);
  // The timestamp is stored high byte first, right after the one fixed byte.
  uint32_t t = uint32_t{p[1]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 8 | p[4];
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  // Random runs are fresh for every datagram.
  auto q = chain->SignaturePacket();
  // Comparison starts at offset 5, past the timestamp, so a clock tick cannot pass for fresh
  // random bytes.
  EXPECT_NE(std::vector<uint8_t>(p.begin() + 5, p.end()), std::vector<uint8_t>(q.begin() + 5, q.end()));

  // With no data, the raw and base64 elements write nothing and the size element writes a length
  // of zero, which leaves two zero bytes.
  auto zeros = parse("<dz 2><d><ds>")->SignaturePacket();
  EXPECT_EQ(zeros, std::vector<uint8_t>(2, 0));
}

TEST(obfChain, RandomLettersAndDigits) {
  auto p = parse("<rc 200><rd 200>")->SignaturePacket();
  ASSERT_EQ(p.size(), 400u);
  std::string letters(p.begin(), p.begin() + 200), digits(p.begin() + 200, p.end());
  for (char c : letters) ASSERT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  for (char c : digits) ASSERT_TRUE(c >= '0' && c <= '9') << c;
  // Both cases and several digits show up in 200 draws.
  EXPECT_NE(letters.find_first_of("abcdefghijklmnopqrstuvwxyz"), std::string::npos);
  EXPECT_NE(letters.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos);
  // Distinct digits are counted instead of requiring all ten, so the check does not hang on one
  // digit turning up.
  EXPECT_GT(std::set<char>(digits.begin(), digits.end()).size(), 5u);
}

TEST(SignatureSlots, ReplaceAndPackets) {
  SignatureSlots slots;
  EXPECT_TRUE(slots.Packets().empty());
  slots.Store(0, parse("<b 01>"));
  slots.Store(2, parse("<b 0303>"));
  slots.Store(7, parse("<b 07>"));  // no such slot: ignored
  EXPECT_EQ(slots.Load(7), nullptr);
  auto held = slots.Load(0);
  // Packets follow slot order and empty slots are skipped, so slot 2 comes second although slot 1
  // holds nothing.
  EXPECT_EQ(slots.Packets(), (std::vector<std::vector<uint8_t>>{{0x01}, {0x03, 0x03}}));
  slots.Store(0, nullptr);
  EXPECT_EQ(slots.Packets(), (std::vector<std::vector<uint8_t>>{{0x03, 0x03}}));
  // A reader's chain survives its replacement.
  EXPECT_EQ(held->SignaturePacket(), std::vector<uint8_t>{0x01});
  EXPECT_EQ(held->Spec, "<b 01>");
}


// The slots live in the device's profile: a writer replaces them by publishing a changed copy.
TEST(SignatureSlots, ReplacedWhileReadersBuildPackets) {
  WireProfileCell cell;
  auto a = parse("<b 0a><r 8>");
  auto b = parse("<b 0b0b><t>");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      auto next = std::make_shared<WireProfile>(*cell.Load());
      next->ipackets.Store(i % 5, i % 2 ? a : (i % 3 ? b : nullptr));
      cell.Publish(std::move(next));
    }
    stop = true;
  });
  // Every packet a reader sees is a whole output of one of the two templates.
  bool whole = true;
  WireProfileView view;
  while (!stop && whole) {
    for (const auto& p : view.Refresh(cell).ipackets.Packets()) {
      whole = whole && ((p.size() == 9 && p[0] == 0x0a) || (p.size() == 6 && p[0] == 0x0b && p[1] == 0x0b));
    }
  }
  writer.join();
  EXPECT_TRUE(whole);
}

}  // namespace
}  // namespace device

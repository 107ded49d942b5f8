/*
 * Checks parsing, printing, comparison, hashing and prefix matching of IP addresses. Most tests
 * walk a table: text is parsed, the value is printed or queried, and the result is compared with
 * the expected canonical form or answer. Parsing returns a value together with an error, and a
 * null expectation in the prefix and address-with-port tables marks text that must be refused.
 * Running through the tests is the rule that family and zone are part of an address, so an IPv4
 * address and its IPv6-mapped form stay different until unmapped.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "base/netip.h"

namespace {

using base::Addr;
using base::AddrHash;
using base::AddrPort;
using base::Prefix;

TEST(Addr, TextRoundTrip) {
  // input, canonical output
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"192.0.2.1", "192.0.2.1"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"2001:db8::1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0000:0001:0000:0000:0001", "2001:db8::1:0:0:1"},
      {"2001:DB8::ABCD", "2001:db8::abcd"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},           // longest run wins
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of equal runs
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8"},
      {"1:0:0:0:0:0:0:0", "1::"},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%5", "fe80::1%5"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},  // only the mapped form prints dotted
      {"64:ff9b::192.0.2.33", "64:ff9b::c000:221"},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    auto [a, err] = Addr::Parse(c.in);
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(a.String(), c.want) << c.in;
    // Parsing the printed form must give back an equal address, which shows that the canonical
    // text loses nothing, the zone included.
    auto again = Addr::Parse(a.String());
    EXPECT_FALSE(again.err) << c.in;
    EXPECT_EQ(again.value, a) << c.in;
  }
}

TEST(Addr, ParseRejects) {
  const char* bad[] = {
      "",          "1.2.3",       "1.2.3.4.5",     "256.1.1.1",   "01.2.3.4",  "1.2.3.-1",    "1..2.3",
      "1.2.3.4%x", "1.2.3.4 ",    " 1.2.3.4",      ":::",         "1:::2",     "1::2::3",     ":1",
      "1:",        "12345::",     "1:2:3:4:5:6:7", "1:2:3:4:5:6:7:8:9",         "1:2:3:4:5:6:7::8",
      "::g",       "fe80::1%",    "::ffff:1.2.3",  "::1.2.3.4:1", "1:2:3:4:5:6:7:1.2.3.4",  "example.com",
      "[::1]",
  };
  for (const char* s : bad) {
    auto r = Addr::Parse(s);
    EXPECT_TRUE(r.err) << '"' << s << "\" parsed as " << r.value.String();
    // Callers that read the value without looking at the error must find an invalid address, not a
    // half-parsed one.
    EXPECT_FALSE(r.value.IsValid()) << s;
  }
  EXPECT_NE(Addr::Parse("x").err.Message().find("\"x\""), std::string::npos);
}

TEST(Addr, BytesAndMapping) {
  Addr v4 = Addr::Parse("192.0.2.1").value;
  ASSERT_TRUE(v4.Is4());
  EXPECT_EQ(std::vector<uint8_t>(v4.Bytes().begin(), v4.Bytes().end()), (std::vector<uint8_t>{192, 0, 2, 1}));
  EXPECT_EQ(v4.BitLen(), 32);

  Addr mapped = Addr::Parse("::ffff:192.0.2.1").value;
  EXPECT_TRUE(mapped.Is6());
  EXPECT_TRUE(mapped.Is4In6());
  EXPECT_EQ(mapped.Bytes().size(), 16u);
  EXPECT_EQ(mapped.Unmap(), v4);
  EXPECT_EQ(mapped.As4(), v4.As4());
  EXPECT_EQ(Addr::V6(v4.As16()), mapped);
  EXPECT_NE(mapped, v4);  // families differ until unmapped
  EXPECT_EQ(v4.Unmap(), v4);

  Addr zoned = Addr::Parse("fe80::1%eth0").value;
  EXPECT_EQ(zoned.Zone(), "eth0");
  // The zone takes part in equality, so the same 16 bytes with and without a zone are two
  // addresses.
  EXPECT_NE(zoned, zoned.WithZone(""));
  EXPECT_EQ(zoned.WithZone("").String(), "fe80::1");
  EXPECT_EQ(v4.WithZone("eth0").Zone(), "");  // IPv4 has no zones

  EXPECT_EQ(Addr::FromSlice(v4.Bytes()), v4);
  // Five bytes fit neither family (4 or 16), and this is reported through an invalid address, as
  // there is no error to return.
  EXPECT_FALSE(Addr::FromSlice(std::vector<uint8_t>(5)).IsValid());
  EXPECT_FALSE(Addr().IsValid());
  EXPECT_EQ(Addr().BitLen(), 0);
  EXPECT_TRUE(Addr().Bytes().empty());
}

TEST(Addr, OrderingAndHash) {
  Addr a = Addr::Parse("10.0.0.1").value, b = Addr::Parse("10.0.0.2").value, c = Addr::Parse("::1").value;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);  // IPv4 before IPv6
  // With equal bytes, the address without a zone sorts first.
  EXPECT_LT(c, c.WithZone("x"));

  std::unordered_map<Addr, int> m;
  m[a] = 1;
  m[b] = 2;
  m[c] = 3;
  m[c.WithZone("x")] = 4;
  // The mapped form of a is a key of its own, which makes five entries rather than an overwrite of
  // the first.
  m[Addr::Parse("::ffff:10.0.0.1").value] = 5;
  EXPECT_EQ(m.size(), 5u);
  EXPECT_EQ(m.at(Addr::Parse("10.0.0.1").value), 1);
  // Looked up by another spelling: the key is the parsed value, not its text.
  EXPECT_EQ(m.at(Addr::Parse("0::1").value), 3);
  EXPECT_EQ(m.at(Addr::Parse("::1%x").value), 4);

  std::unordered_map<AddrPort, int> ports;
  ports[AddrPort(a, 1)] = 1;
  ports[AddrPort(a, 2)] = 2;
  EXPECT_EQ(ports.size(), 2u);
}

// The hash is keyed: one key gives one value per address, another key other values, and
// parts that differ only in where one field ends and the next begins do not meet.
TEST(Addr, HashDependsOnKeyAndOnEveryPart) {
  AddrHash::Key k1{}, k2{};
  // The two keys differ in a single byte, the last, so a hash that skipped the end of the key
  // would fail below.
  k2[15] = 1;
  const AddrHash h1(k1), h2(k2);
  const std::string longZone(100, 'z');
  // Neighbouring entries are near misses: the plain and mapped forms of one address, no zone
  // against a short one, and zones of 100 and 101 characters that differ only at the very end. The
  // invalid address must get a value of its own too.
  const Addr addrs[] = {
      Addr::Parse("198.18.0.1").value,          Addr::Parse("::ffff:198.18.0.1").value,
      Addr::Parse("2001:db8::1").value,         Addr::Parse("2001:db8::1%a").value,
      Addr::Parse("2001:db8::1%ab").value,      Addr::Parse("2001:db8::1%" + longZone).value,
      Addr::Parse("2001:db8::1%" + longZone + "y").value, Addr(),
  };
  std::vector<size_t> seen;
  for (const Addr& a : addrs) {
    SCOPED_TRACE(a.String());
    // A second hasher built from the same key must agree, so the value cannot depend on the hasher
    // object.
    EXPECT_EQ(h1(a), AddrHash(k1)(a));
    EXPECT_NE(h1(a), h2(a));
    seen.push_back(h1(a));
  }
  // adjacent_find sees only equal neighbours, so the values are sorted first; reaching the end
  // means that no two addresses share a hash.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());

  const base::AddrPortHash p1(k1), p2(k2);
  const AddrPort ap(addrs[0], 51820);
  EXPECT_NE(p1(ap), p2(ap));
  EXPECT_NE(p1(ap), p1(AddrPort(addrs[0], 51821)));
  // The port is mixed in even when compared with the hash of the bare address under the same key.
  EXPECT_NE(p1(ap), h1(addrs[0]));
}

TEST(Prefix, ParseAndRange) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.1.2.3/8", "10.1.2.3/8"},  // host bits kept until Masked
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"1.2.3.4/32", "1.2.3.4/32"},
      {"2001:db8::/32", "2001:db8::/32"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"::ffff:1.2.3.4/120", "::ffff:1.2.3.4/120"},
      {"1.2.3.4/33", nullptr},
      {"::/129", nullptr},
      {"1.2.3.4/-1", nullptr},
      {"1.2.3.4/", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4/08", nullptr},
      {"1.2.3.4/8a", nullptr},
      {"fe80::1%eth0/64", nullptr},
      {"/8", nullptr},
      {"1.2.3.4/1000", nullptr},
  };
  for (const auto& c : cases) {
    auto [p, err] = Prefix::Parse(c.in);
    if (!c.want) {
      EXPECT_TRUE(err) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_TRUE(p.IsValid()) << c.in;
    EXPECT_EQ(p.String(), c.want);
  }
  // The constructor takes a length beyond the 32 bits of IPv4 and yields an invalid prefix, where
  // Parse would return an error.
  EXPECT_FALSE(Prefix(Addr::Parse("1.2.3.4").value, 33).IsValid());
  EXPECT_EQ(Prefix().String(), "invalid Prefix");
}

TEST(Prefix, MaskedAndContains) {
  struct Case {
    const char* prefix;
    const char* masked;
    const char* inside;
    const char* outside;
  } cases[] = {
      {"10.1.2.3/8", "10.0.0.0/8", "10.255.0.1", "11.0.0.0"},
      {"192.168.1.130/25", "192.168.1.128/25", "192.168.1.255", "192.168.1.127"},
      {"1.2.3.4/0", "0.0.0.0/0", "255.1.1.1", "::1"},
      {"1.2.3.4/32", "1.2.3.4/32", "1.2.3.4", "1.2.3.5"},
      {"2001:db8:abcd::1/33", "2001:db8:8000::/33", "2001:db8:ffff::", "2001:db8:7fff::"},
      {"::/0", "::/0", "2001:db8::1", "1.2.3.4"},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104", "::ffff:10.9.9.9", "10.9.9.9"},
      {"2001:db8::1/128", "2001:db8::1/128", "2001:db8::1", "2001:db8::1%eth0"},
  };
  for (const auto& c : cases) {
    Prefix p = Prefix::Parse(c.prefix).value;
    EXPECT_EQ(p.Masked().String(), c.masked) << c.prefix;
    EXPECT_TRUE(p.Contains(Addr::Parse(c.inside).value)) << c.prefix << " " << c.inside;
    EXPECT_FALSE(p.Contains(Addr::Parse(c.outside).value)) << c.prefix << " " << c.outside;
  }
  // A zero-length prefix compares no bits, yet the invalid address still belongs to no prefix.
  EXPECT_FALSE(Prefix::Parse("0.0.0.0/0").value.Contains(Addr()));
}

// Brackets are required around IPv6, since "::1:80" already reads as an address without a port,
// and they are refused around IPv4. Ports end at 65535, so 65536 is the first one rejected.
TEST(AddrPort, TextForms) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: rejected
  } cases[] = {
      {"1.2.3.4:5", "1.2.3.4:5"},
      {"192.0.2.1:51820", "192.0.2.1:51820"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[fe80::1%5]:443", "[fe80::1%5]:443"},
      {"[::1]:65535", "[::1]:65535"},
      {"[2001:0db8::0001]:80", "[2001:db8::1]:80"},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80"},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:-1", nullptr},
      {"1.2.3.4:8a", nullptr},
      {"::1:80", nullptr},
      {"[1.2.3.4]:80", nullptr},
      {"[::1]80", nullptr},
      {"[::1:80", nullptr},
      {"::1]:80", nullptr},
      {"example.com:80", nullptr},
      {":80", nullptr},
  };
  for (const auto& c : cases) {
    auto [ap, err] = AddrPort::Parse(c.in);
    if (!c.want) {
      EXPECT_TRUE(err) << c.in << " parsed as " << ap.String();
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err.Message();
    EXPECT_EQ(ap.String(), c.want);
  }
  AddrPort ap = AddrPort::Parse("[fe80::1%5]:443").value;
  EXPECT_EQ(ap.addr().Zone(), "5");
  EXPECT_EQ(ap.port(), 443);
}

}  // namespace

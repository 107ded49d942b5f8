#include "conn/bind_std.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "conn/bind_testing.h"

namespace {

using conn::EndpointPtr;
using conn::StdNetBind;

using conn_testing::bytesOf;
using conn_testing::sendText;

// Parsing opens nothing: these tests need no socket layer.
conn::ListenResult noSockets(bool, uint16_t) { return {nullptr, 0, conn::ErrNetClosed()}; }

// The byte form is the address, then the zone's characters if there is one, then the port with its
// low byte first. Port 51820 is 0xCA6C and so ends in 6C CA; port 443 is 0x01BB and ends in BB 01.
// The zone adds no length or separator: "%7" contributes just the character '7'.
TEST(StdNetEndpoint, ByteAndTextForms) {
  struct Case {
    const char* text;
    const char* str;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", {0xC0, 0x00, 0x02, 0x01, 0x6C, 0xCA}},
      {"[fe80::1%7]:443",
       "[fe80::1%7]:443",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, '7', 0xBB, 0x01}},
      {"[fe80::1%eth0]:1", "[fe80::1%eth0]:1",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 'e', 't', 'h', '0', 0x01, 0x00}},
      {"[2001:db8::5]:0", "[2001:db8::5]:0",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05, 0x00, 0x00}},
      // Mapped addresses stay IPv6 and print the IPv4 part as a dotted quad.
      {"[::ffff:192.0.2.1]:51820", "[::ffff:192.0.2.1]:51820",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xC0, 0x00, 0x02, 0x01, 0x6C, 0xCA}},
  };
  StdNetBind b(noSockets);
  for (const auto& c : cases) {
    auto [ep, err] = b.ParseEndpoint(c.text);
    ASSERT_FALSE(err) << c.text << ": " << err.Message();
    EXPECT_EQ(ep->DstToString(), c.str);
    EXPECT_EQ(ep->DstToBytes(), c.bytes) << c.text;
    // %v is given the concrete endpoint type, and must print the same text as DstToString.
    EXPECT_EQ(base::Sprintf("%v", static_cast<const conn::StdNetEndpoint&>(*ep)), c.str);
  }
  EXPECT_TRUE(b.ParseEndpoint("[::ffff:192.0.2.1]:1").value->DstIP().Is6());
  EXPECT_EQ(b.ParseEndpoint("[fe80::1%7]:443").value->DstIP().Zone(), "7");

  // An endpoint with no address at all has no address bytes.
  EXPECT_EQ(conn::StdNetEndpoint().DstToBytes(), (std::vector<uint8_t>{0, 0}));

  // Refused in turn: a host name, a missing port, a port one above the 16-bit maximum, a bracketed
  // address without a port, an IPv6 address without brackets, and empty text.
  for (const char* bad : {"example.com:80", "192.0.2.1", "192.0.2.1:65536", "[fe80::1]", "fe80::1:80", ""}) {
    EXPECT_TRUE(b.ParseEndpoint(bad).err) << bad;
  }
}


// Roaming compares endpoints by what they name: address, zone and port.
TEST(StdNetEndpoint, DstEqualsComparesValues) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", true},
      {"192.0.2.1:51820", "192.0.2.1:51821", false},
      {"192.0.2.1:51820", "192.0.2.2:51820", false},
      {"192.0.2.1:51820", "[::ffff:192.0.2.1]:51820", false},  // the other socket family
      {"[fe80::1%7]:443", "[fe80::1%7]:443", true},
      {"[fe80::1%7]:443", "[fe80::1%8]:443", false},
      {"[fe80::1%7]:443", "[fe80::1]:443", false},
  };
  StdNetBind b(noSockets);
  for (const auto& c : cases) {
    auto x = b.ParseEndpoint(c.a).value;
    auto y = b.ParseEndpoint(c.b).value;
    // Compared in both directions, because the result must not depend on which endpoint is asked.
    EXPECT_EQ(x->DstEquals(*y), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(y->DstEquals(*x), c.equal) << c.b << " vs " << c.a;
  }
}

// Scripted sockets for the port rule: each listen call takes the next answer.
class FakeSocket final : public conn::UDPSocket {
 public:
  explicit FakeSocket(uint16_t port) : port_(port) {}
  // The datagrams in `inbox` first, then the closed error.
  base::Result<size_t> RecvFrom(std::span<uint8_t> buf, base::AddrPort* from) override {
    if (inbox.empty()) return {0, base::Errorf("read: %w", conn::ErrNetClosed())};
    auto [src, text] = inbox.front();
    inbox.pop_front();
    std::copy(text.begin(), text.end(), buf.begin());
    *from = src;
    return {text.size(), {}};
  }
  std::deque<std::pair<base::AddrPort, std::string>> inbox;
  base::Error SendTo(std::span<const uint8_t> buf, const base::AddrPort& to) override {
    sent.push_back({to.String(), std::string(buf.begin(), buf.end())});
    return failSend;
  }
  uint16_t LocalPort() const override { return port_; }
  base::Error Close() override {
    ++closes;
    return {};
  }
  std::vector<std::pair<std::string, std::string>> sent;
  base::Error failSend;
  int closes = 0;

 private:
  uint16_t port_;
};

base::Error condErr(base::SysCondition c) {
  return base::NewSysError("scripted", c);
}

// Answers listen calls in order and records them. It must outlive each call of the function
// returned by fn(), which captures this object by pointer; the tests therefore declare the script
// before the bind.
struct Script {
  struct Answer {
    base::SysCondition fail;  // kOther with ok=true means success
    bool ok;
  };
  std::deque<Answer> answers;
  std::vector<std::pair<bool, uint16_t>> calls;
  std::vector<std::shared_ptr<FakeSocket>> made;
  // IPv6 must be asked for the port IPv4 got, or for the requested one when IPv4 is missing.
  uint16_t wantV6Port = 0;
  int v6PortMismatches = 0;

  StdNetBind::ListenFn fn() {
    return [this](bool ipv6, uint16_t port) -> conn::ListenResult {
      calls.emplace_back(ipv6, port);
      // Once the queue is empty every further listen succeeds, so a test that wants two open
      // sockets needs no answers at all.
      Answer a = answers.empty() ? Answer{base::SysCondition::kOther, true} : answers.front();
      if (!answers.empty()) answers.pop_front();
      // An IPv6 request is checked against what the IPv4 call before it left behind. That call
      // first stores the requested port and, if it succeeds, replaces it with the port it got.
      // With port 0, a successful IPv4 listen on 40000 means IPv6 must ask for 40000; after a
      // failed one it must ask for 0.
      if (ipv6 && port != wantV6Port) ++v6PortMismatches;
      if (!ipv6) wantV6Port = port;
      if (!a.ok) return {nullptr, 0, condErr(a.fail)};
      // For port 0 the number grows with the sockets made so far, so a retry gets a new port:
      // 40000 on the first attempt, then 40001 if IPv6 was refused and made no socket.
      uint16_t got = port ? port : static_cast<uint16_t>(40000 + made.size());
      if (!ipv6) wantV6Port = got;
      auto s = std::make_shared<FakeSocket>(got);
      made.push_back(s);
      return {s, got, {}};
    };
  }
};

TEST(StdNetBind, PortRule) {
  using C = base::SysCondition;
  const Script::Answer ok{C::kOther, true}, inUse{C::kAddrInUse, false}, noAF{C::kAFNoSupport, false},
      other{C::kOther, false};
  // In the retried case the six answers form three attempts. IPv4 opens each time and IPv6 only on
  // the third, which makes four sockets: the first two are given up and the last two are kept.
  struct Case {
    const char* name;
    uint16_t port;
    std::vector<Script::Answer> answers;
    size_t wantFns;
    C wantErr;  // kOther with wantFns > 0: success
    size_t wantCalls;
  } cases[] = {
      {"both open", 0, {ok, ok}, 2, C::kOther, 2},
      {"no IPv4", 0, {noAF, ok}, 1, C::kOther, 2},
      {"no IPv6", 0, {ok, noAF}, 1, C::kOther, 2},
      {"no family at all", 0, {noAF, noAF}, 0, C::kAFNoSupport, 2},
      {"IPv4 fails otherwise", 0, {other}, 0, C::kOther, 1},
      {"IPv4 port taken", 7000, {inUse}, 0, C::kAddrInUse, 1},
      {"any port taken on IPv6, retried", 0, {ok, inUse, ok, inUse, ok, ok}, 2, C::kOther, 6},
      {"fixed port taken on IPv6, not retried", 7000, {ok, inUse}, 0, C::kAddrInUse, 2},
      {"IPv6 fails otherwise", 0, {ok, other}, 0, C::kOther, 2},
  };
  for (const auto& c : cases) {
    Script s;
    s.answers.assign(c.answers.begin(), c.answers.end());
    StdNetBind b(s.fn());
    auto r = b.Open(c.port);
    EXPECT_EQ(r.fns.size(), c.wantFns) << c.name;
    EXPECT_EQ(s.calls.size(), c.wantCalls) << c.name;
    // The number of functions decides what is checked, since kOther stands in the table both for
    // success and for an unclassified failure.
    if (c.wantFns == 0) {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(base::ConditionOf(r.err), c.wantErr) << c.name << ": " << r.err.Message();
      // Whatever was opened on the way was closed again.
      for (const auto& m : s.made) EXPECT_EQ(m->closes, 1) << c.name;
    } else {
      EXPECT_FALSE(r.err) << c.name << ": " << r.err.Message();
      // The last socket made belongs to the attempt that succeeded, so its port is the one Open
      // must report, not that of an abandoned attempt.
      EXPECT_EQ(r.port, s.made.back()->LocalPort()) << c.name;
      // Sockets given up during retries were closed; the kept ones are open.
      for (size_t i = 0; i + c.wantFns < s.made.size(); ++i) EXPECT_EQ(s.made[i]->closes, 1) << c.name;
    }
    EXPECT_EQ(s.v6PortMismatches, 0) << c.name;
  }
}

// Port 0 is tried again while IPv6 finds the port taken, but not forever. The script holds 200
// failing pairs, more than the limit, so the bind ends the loop and not an empty queue. 101
// attempts with one IPv4 and one IPv6 call each give 202 calls, and each attempt's IPv4 socket is
// closed once.
TEST(StdNetBind, RetriesEndAfterHundredAndOneAttempts) {
  Script s;
  for (int i = 0; i < 200; ++i) {
    s.answers.push_back({base::SysCondition::kOther, true});
    s.answers.push_back({base::SysCondition::kAddrInUse, false});
  }
  StdNetBind b(s.fn());
  auto r = b.Open(0);
  EXPECT_EQ(base::ConditionOf(r.err), base::SysCondition::kAddrInUse);
  EXPECT_EQ(s.calls.size(), 2u * 101);
  for (const auto& m : s.made) EXPECT_EQ(m->closes, 1);
}

TEST(StdNetBind, SendPicksFamilyByDestination) {
  Script s;
  StdNetBind b(s.fn());
  auto r = b.Open(0);
  ASSERT_FALSE(r.err);
  // IPv4 is asked first, so made[0] is the IPv4 socket and made[1] the IPv6 one; the indexing
  // below needs both.
  ASSERT_EQ(s.made.size(), 2u);
  auto& v4 = *s.made[0];
  auto& v6 = *s.made[1];
  ASSERT_FALSE(sendText(b, "192.0.2.1:1", "a"));
  ASSERT_FALSE(sendText(b, "[2001:db8::1]:2", "b"));
  // A mapped address counts as IPv6: it leaves through the IPv6 socket and keeps its mapped form.
  ASSERT_FALSE(sendText(b, "[::ffff:192.0.2.1]:3", "c"));
  EXPECT_EQ(v4.sent, (std::vector<std::pair<std::string, std::string>>{{"192.0.2.1:1", "a"}}));
  EXPECT_EQ(v6.sent, (std::vector<std::pair<std::string, std::string>>{{"[2001:db8::1]:2", "b"},
                                                                       {"[::ffff:192.0.2.1]:3", "c"}}));

  // Several buffers go out in order; the first failure stops the rest.
  v4.sent.clear();
  v4.failSend = base::Error::New("scripted send failure");
  std::vector<uint8_t> one = bytesOf("1"), two = bytesOf("2");
  std::span<const uint8_t> bufs[2] = {one, two};
  auto ep = b.ParseEndpoint("192.0.2.1:1").value;
  // The socket's own error comes back unchanged. One recorded send means the first buffer was
  // tried and the second never reached the socket.
  EXPECT_EQ(b.Send(bufs, *ep), v4.failSend);
  EXPECT_EQ(v4.sent.size(), 1u);

  // An endpoint of another kind is refused, not misread.
  struct Foreign final : conn::Endpoint {
    void ClearSrc() override {}
    std::string SrcToString() const override { return {}; }
    std::string DstToString() const override { return {}; }
    std::vector<uint8_t> DstToBytes() const override { return {}; }
    base::Addr DstIP() const override { return {}; }
    base::Addr SrcIP() const override { return {}; }
  } foreign;
  EXPECT_TRUE(b.Send(bufs, foreign));
}

// Several sockets per family share the port where the kernel lets them; where it refuses the
// first, the bind opens one per family as without sharing; where it refuses a later one, the
// family keeps the ones it has.
TEST(StdNetBind, SharedPortRule) {
  using C = base::SysCondition;
  const Script::Answer ok{C::kOther, true}, refused{C::kOther, false}, inUse{C::kAddrInUse, false},
      noAF{C::kAFNoSupport, false};
  struct Case {
    const char* name;
    uint16_t port;
    std::vector<Script::Answer> share;
    size_t want4, want6;
    size_t wantListenCalls;
    C wantErr;  // kOther: success
  } cases[] = {
      {"all shared", 0, {ok, ok, ok, ok, ok, ok}, 3, 3, 0, C::kOther},
      {"kernel refuses sharing", 0, {refused}, 1, 1, 2, C::kOther},
      {"refused for IPv6 only", 0, {ok, refused}, 1, 1, 2, C::kOther},
      {"refused after two each", 0, {ok, ok, ok, refused, ok, refused}, 2, 2, 0, C::kOther},
      {"no IPv6", 0, {ok, noAF, ok, ok}, 3, 0, 0, C::kOther},
      {"fixed port taken, not tried alone", 7000, {inUse}, 0, 0, 0, C::kAddrInUse},
  };
  for (const auto& c : cases) {
    Script share, plain;
    share.answers.assign(c.share.begin(), c.share.end());
    StdNetBind b(plain.fn(), 3, share.fn());
    auto r = b.Open(c.port);
    EXPECT_EQ(plain.calls.size(), c.wantListenCalls) << c.name;
    if (c.wantErr != C::kOther) {
      ASSERT_TRUE(r.err) << c.name;
      EXPECT_EQ(base::ConditionOf(r.err), c.wantErr) << c.name;
      continue;
    }
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    EXPECT_EQ(b.Sockets(false), c.want4) << c.name;
    EXPECT_EQ(b.Sockets(true), c.want6) << c.name;
    // One receive function per socket, IPv4 first, further ones numbered.
    std::vector<std::string> names, want;
    for (const auto& f : r.fns) names.push_back(conn::PrettyName(f));
    for (size_t i = 0; i < c.want4; ++i) want.push_back(i ? base::Sprintf("v4-%d", i) : "v4");
    for (size_t i = 0; i < c.want6; ++i) want.push_back(i ? base::Sprintf("v6-%d", i) : "v6");
    EXPECT_EQ(names, want) << c.name;
    // Every socket is on the one port; whatever was given up on the way was closed.
    if (c.wantListenCalls == 0) {
      for (size_t k = 1; k < share.calls.size(); ++k) EXPECT_EQ(share.calls[k].second, r.port) << c.name;
    }
    size_t open = 0;
    for (auto* s : {&share, &plain}) {
      for (const auto& m : s->made) {
        EXPECT_EQ(m->LocalPort(), r.port) << c.name;
        open += m->closes == 0;
      }
    }
    EXPECT_EQ(open, c.want4 + c.want6) << c.name;
    EXPECT_FALSE(b.Close()) << c.name;
    for (auto* s : {&share, &plain}) {
      for (const auto& m : s->made) EXPECT_EQ(m->closes, 1) << c.name;
    }
  }
}

// A peer heard on one of the sockets is answered from that socket; an endpoint the bind did not
// receive goes out on the family's first.
TEST(StdNetBind, AnswersOnTheSocketThePeerWasHeardOn) {
  Script share;
  StdNetBind b(noSockets, 3, share.fn());
  auto r = b.Open(0);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(share.made.size(), 6u);  // v4, v6, then the v4 and v6 shares
  ASSERT_EQ(r.fns.size(), 6u);
  // made: [v4 first, v6 first, v4-1, v4-2, v6-1, v6-2]; fns: v4, v4-1, v4-2, v6, v6-1, v6-2.
  FakeSocket& v4second = *share.made[3];
  FakeSocket& v4first = *share.made[0];
  const auto [peer, perr] = base::AddrPort::Parse("198.18.0.7:4000");
  ASSERT_FALSE(perr);
  v4second.inbox.push_back({peer, "hello"});
  std::array<uint8_t, 64> buf{};
  const std::span<uint8_t> slots[1] = {buf};
  int64_t sizes[1] = {0};
  EndpointPtr eps[1];
  auto [n, err] = r.fns[2].fn(slots, sizes, eps);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(n, 1);
  ASSERT_TRUE(eps[0]);
  ASSERT_FALSE(sendText(b, "198.18.0.8:1", "parsed"));
  std::vector<uint8_t> reply = bytesOf("reply");
  std::span<const uint8_t> bufs[1] = {reply};
  ASSERT_FALSE(b.Send(bufs, *eps[0]));
  EXPECT_EQ(v4second.sent, (std::vector<std::pair<std::string, std::string>>{{"198.18.0.7:4000", "reply"}}));
  EXPECT_EQ(v4first.sent, (std::vector<std::pair<std::string, std::string>>{{"198.18.0.8:1", "parsed"}}));
  for (size_t i : {1u, 2u, 4u, 5u}) EXPECT_TRUE(share.made[i]->sent.empty()) << i;
}

}  // namespace

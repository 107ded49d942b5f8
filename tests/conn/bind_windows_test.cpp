// WinRingBind over the Registered I/O stand-in, on loopback sockets of both families.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "base/format.h"
#include "conn/bind_std.h"
#include "conn/bind_windows.h"
#include "fakes/rio_standin_windows.h"

namespace {

using namespace std::chrono_literals;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A plain loopback UDP socket of one family, for the far side of the bind.
class PlainSocket {
 public:
  // Bound to loopback, or to the wildcard address with `wildcard`.
  explicit PlainSocket(int family, uint16_t port = 0, bool wildcard = false) : family_(family) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    s_ = socket(family, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_storage a = address(family, port, wildcard ? (family == AF_INET ? "0.0.0.0" : "::") : loopback());
    bound_ = bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int len = sizeof a;
    getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    DWORD timeout = 2000;
    setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  }
  ~PlainSocket() { closesocket(s_); }
  PlainSocket(const PlainSocket&) = delete;
  PlainSocket& operator=(const PlainSocket&) = delete;

  static sockaddr_storage address(int family, uint16_t port, const char* host) {
    sockaddr_storage a{};
    if (family == AF_INET) {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(port);
      inet_pton(AF_INET, host, &a4->sin_addr);
    } else {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(port);
      inet_pton(AF_INET6, host, &a6->sin6_addr);
    }
    return a;
  }

  const char* loopback() const { return family_ == AF_INET ? "127.0.0.1" : "::1"; }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  // "127.0.0.1:port" or "[::1]:port" of this socket.
  std::string text() const {
    return family_ == AF_INET ? base::Sprintf("127.0.0.1:%d", port_) : base::Sprintf("[::1]:%d", port_);
  }

  void SendTo(uint16_t port, const std::vector<uint8_t>& data) const {
    sockaddr_storage a = address(family_, port, loopback());
    const int len = family_ == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    ASSERT_EQ(sendto(s_, reinterpret_cast<const char*>(data.data()), static_cast<int>(data.size()), 0,
                     reinterpret_cast<sockaddr*>(&a), len),
              static_cast<int>(data.size()));
  }

  // The next datagram, or nothing within the receive timeout.
  std::vector<uint8_t> Recv() const {
    std::vector<uint8_t> buf(4096);
    const int n = recv(s_, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    if (n < 0) return {};
    buf.resize(static_cast<size_t>(n));
    return buf;
  }

 private:
  int family_;
  SOCKET s_ = INVALID_SOCKET;
  bool bound_ = false;
  uint16_t port_ = 0;
};

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

struct Received {
  std::vector<uint8_t> data;
  conn::EndpointPtr from;
  base::Error err;
};

Received receiveOne(const conn::ReceiveFunc& f) {
  std::vector<uint8_t> buf(2016);
  std::span<uint8_t> bufs[1] = {buf};
  int64_t sizes[1] = {0};
  conn::EndpointPtr eps[1];
  auto [n, err] = f.fn(bufs, sizes, eps);
  Received r;
  r.err = err;
  if (!err && n == 1) {
    buf.resize(static_cast<size_t>(sizes[0]));
    r.data = std::move(buf);
    r.from = eps[0];
  }
  return r;
}

struct Batch {
  std::vector<std::vector<uint8_t>> data;
  std::vector<conn::EndpointPtr> from;
  base::Error err;
};

// One call of f with `buffers` buffers of 2016 bytes.
Batch receiveBatch(const conn::ReceiveFunc& f, size_t buffers) {
  std::vector<std::vector<uint8_t>> bufs(buffers, std::vector<uint8_t>(2016));
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  std::vector<int64_t> sizes(buffers, -1);
  std::vector<conn::EndpointPtr> eps(buffers);
  auto [n, err] = f.fn(spans, sizes, eps);
  Batch b;
  b.err = err;
  if (err) return b;
  for (int64_t i = 0; i < n; ++i) {
    bufs[i].resize(static_cast<size_t>(sizes[i]));
    b.data.push_back(std::move(bufs[i]));
    b.from.push_back(eps[i]);
  }
  return b;
}

// 64 bytes that name their sequence number.
std::vector<uint8_t> numbered(uint32_t seq) {
  std::vector<uint8_t> d = pattern(64, static_cast<uint8_t>(seq));
  std::memcpy(d.data(), &seq, sizeof seq);
  return d;
}

base::Error sendAll(conn::Bind& b, const conn::Endpoint& to, const std::vector<std::vector<uint8_t>>& datagrams) {
  std::vector<std::span<const uint8_t>> spans(datagrams.begin(), datagrams.end());
  return b.Send(spans, to);
}

class RingBindTest : public ::testing::Test {
 protected:
  void SetUp() override { standin().Reset(); }
  void TearDown() override {
    standin().HoldSends(false);
    bind_.Close();
    // Whatever a test did, the closed bind holds nothing of Registered I/O any more.
    auto live = standin().live();
    EXPECT_EQ(live.buffers, 0u);
    EXPECT_EQ(live.completionQueues, 0u);
    EXPECT_TRUE(waitFor([&] { return standin().live().requestQueues == 0; }));
  }

  static fakes::RioStandin& standin() { return fakes::RioStandin::Get(); }

  conn::OpenResult open(uint16_t port = 0) {
    auto r = bind_.Open(port);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r;
  }

  conn::EndpointPtr endpoint(const std::string& text) {
    auto [ep, err] = bind_.ParseEndpoint(text);
    EXPECT_FALSE(err) << text << ": " << err.Message();
    return ep;
  }

  conn::WinRingBind bind_{fakes::RioStandin::Get().table()};
};

TEST_F(RingBindTest, PortZeroPutsBothFamiliesOnOnePort) {
  auto r = open(0);
  ASSERT_EQ(r.fns.size(), 2u);
  ASSERT_NE(r.port, 0);
  EXPECT_EQ(conn::PrettyName(r.fns[0]), "v4");
  EXPECT_EQ(conn::PrettyName(r.fns[1]), "v6");
  EXPECT_EQ(standin().createdQueueSizes(), (std::vector<uint32_t>{1024, 1024, 1024, 1024}));

  const struct {
    int family;
    size_t fn;
  } cases[] = {{AF_INET, 0}, {AF_INET6, 1}};
  for (const auto& c : cases) {
    PlainSocket peer(c.family);
    const auto data = pattern(100, static_cast<uint8_t>(c.family));
    peer.SendTo(r.port, data);
    Received got = receiveOne(r.fns[c.fn]);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.data, data);
    ASSERT_TRUE(got.from);
    EXPECT_EQ(got.from->DstToString(), peer.text());
    // The port is really held on both families.
    PlainSocket taker(c.family, r.port);
    EXPECT_FALSE(taker.bound()) << "family " << c.family;
  }

  auto again = bind_.Open(0);
  EXPECT_TRUE(again.err.Is(conn::ErrBindAlreadyOpen())) << again.err.Message();
  // The open sockets are untouched by the refused Open.
  PlainSocket peer(AF_INET);
  peer.SendTo(r.port, {1, 2, 3});
  EXPECT_EQ(receiveOne(r.fns[0]).data, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(RingBindTest, FailedOpenLeavesNothingOpen) {
  const char* failures[] = {"IPv6 port taken", "RIORegisterBuffer", "RIOCreateCompletionQueue",
                            "RIOCreateRequestQueue"};
  for (const std::string failure : failures) {
    SCOPED_TRACE(failure);
    standin().Reset();
    std::unique_ptr<PlainSocket> v6Taker;
    uint16_t port = 0;
    if (failure == "IPv6 port taken") {
      v6Taker = std::make_unique<PlainSocket>(AF_INET6, 0, true);
      ASSERT_TRUE(v6Taker->bound());
      port = v6Taker->port();
    } else {
      standin().FailNext(failure);
    }
    auto r = bind_.Open(port);
    EXPECT_TRUE(r.err);
    EXPECT_TRUE(r.fns.empty());
    auto live = standin().live();
    EXPECT_EQ(live.buffers, 0u);
    EXPECT_EQ(live.completionQueues, 0u);
    EXPECT_TRUE(waitFor([&] { return standin().live().requestQueues == 0; }));
    if (v6Taker) {
      // IPv4 was opened in full (both rings) before IPv6 failed, and is closed again.
      EXPECT_EQ(standin().createdQueueSizes().size(), 4u);
      PlainSocket v4(AF_INET, port, true);
      EXPECT_TRUE(v4.bound());
    }
  }
  // The bind itself is closed and opens again.
  auto r = open(0);
  EXPECT_EQ(r.fns.size(), 2u);
}

TEST_F(RingBindTest, OversizedDatagramIsDroppedAndTheNextDelivered) {
  auto r = open(0);
  const struct {
    int family;
    size_t fn;
  } cases[] = {{AF_INET, 0}, {AF_INET6, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    PlainSocket peer(c.family);
    const auto whole = pattern(2016, 3);
    peer.SendTo(r.port, pattern(2017, 9));
    peer.SendTo(r.port, whole);
    peer.SendTo(r.port, {42});
    Received got = receiveOne(r.fns[c.fn]);
    ASSERT_FALSE(got.err) << got.err.Message();
    EXPECT_EQ(got.data, whole);
    EXPECT_EQ(receiveOne(r.fns[c.fn]).data, (std::vector<uint8_t>{42}));
  }
}

TEST_F(RingBindTest, SendsUpTo2016BytesAndRefusesLonger) {
  auto r = open(0);
  PlainSocket peer(AF_INET6);
  auto to = endpoint(peer.text());
  const auto whole = pattern(2016, 5);
  ASSERT_FALSE(sendAll(bind_, *to, {whole}));
  EXPECT_EQ(peer.Recv(), whole);

  // A batch stops at the long datagram: what came before it went out, what follows did not.
  base::Error err = sendAll(bind_, *to, {{1}, pattern(2017, 6), {3}});
  EXPECT_TRUE(err.Is(conn::ErrShortBuffer())) << err.Message();
  EXPECT_EQ(err.Message(), "short buffer");
  ASSERT_FALSE(sendAll(bind_, *to, {{4}}));
  EXPECT_EQ(peer.Recv(), (std::vector<uint8_t>{1}));
  EXPECT_EQ(peer.Recv(), (std::vector<uint8_t>{4}));
}

TEST_F(RingBindTest, SendRefusesAnotherBindsEndpoint) {
  open(0);
  conn::StdNetEndpoint foreign(base::AddrPort::Parse("127.0.0.1:9").value);
  std::vector<uint8_t> data{1};
  std::span<const uint8_t> bufs[1] = {data};
  EXPECT_EQ(bind_.Send(bufs, foreign).Message(), "endpoint type does not correspond with bind type");
}

// Both rings wrap several times: datagrams go back and forth between two ring binds, each
// reply addressed to the endpoint the request came from.
TEST_F(RingBindTest, RingsWrapOnBothFamilies) {
  conn::WinRingBind other(standin().table());
  auto ra = open(0);
  auto rb = other.Open(0);
  ASSERT_FALSE(rb.err) << rb.err.Message();
  const struct {
    const char* host;
    size_t fn;
  } cases[] = {{"127.0.0.1", 0}, {"[::1]", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto toA = other.ParseEndpoint(base::Sprintf("%s:%d", c.host, ra.port)).value;
    ASSERT_TRUE(toA);
    for (int i = 0; i < 2600; ++i) {
      const auto ask = pattern(static_cast<size_t>(1 + i % 2016), static_cast<uint8_t>(i));
      ASSERT_FALSE(sendAll(other, *toA, {ask}));
      Received atA = receiveOne(ra.fns[c.fn]);
      ASSERT_FALSE(atA.err) << atA.err.Message();
      ASSERT_EQ(atA.data, ask) << "datagram " << i;
      const std::vector<uint8_t> answer(ask.rbegin(), ask.rend());
      ASSERT_FALSE(sendAll(bind_, *atA.from, {answer}));
      Received atB = receiveOne(rb.fns[c.fn]);
      ASSERT_FALSE(atB.err) << atB.err.Message();
      ASSERT_EQ(atB.data, answer) << "answer " << i;
      ASSERT_EQ(atB.from->DstToString(), base::Sprintf("%s:%d", c.host, ra.port));
    }
  }
  other.Close();
}

TEST_F(RingBindTest, CloseWakesABlockedReceive) {
  auto r = open(0);
  Received got;
  std::thread receiver([&] { got = receiveOne(r.fns[1]); });
  // The receive has polled, asked for a notification and is waiting on its port.
  ASSERT_TRUE(waitFor([&] { return standin().armedQueues() == 1; }));
  EXPECT_FALSE(bind_.Close());
  // Close has returned, so the receive has left the bind and the rings are released.
  auto live = standin().live();
  EXPECT_EQ(live.buffers, 0u);
  receiver.join();
  EXPECT_TRUE(got.err.Is(conn::ErrNetClosed())) << got.err.Message();

  // And afterwards every call says closed at once.
  EXPECT_TRUE(receiveOne(r.fns[0]).err.Is(conn::ErrNetClosed()));
  PlainSocket peer(AF_INET);
  std::vector<uint8_t> data{1};
  std::span<const uint8_t> bufs[1] = {data};
  EXPECT_TRUE(bind_.Send(bufs, *endpoint(peer.text())).Is(conn::ErrNetClosed()));
  EXPECT_FALSE(bind_.Close());
}

// With all 1024 send slots in flight the next send waits for a completion instead of failing,
// and no slot is written while its datagram is still on its way.
TEST_F(RingBindTest, FullSendRingWaitsForACompletion) {
  open(0);
  PlainSocket peer(AF_INET);
  auto to = endpoint(peer.text());
  auto datagram = [](uint32_t seq) {
    std::vector<uint8_t> d = pattern(64, static_cast<uint8_t>(seq));
    std::memcpy(d.data(), &seq, sizeof seq);
    return d;
  };
  standin().HoldSends(true);
  for (uint32_t i = 0; i < 1024; ++i) ASSERT_FALSE(sendAll(bind_, *to, {datagram(i)})) << i;
  EXPECT_EQ(standin().postedSends(), 0u);

  std::atomic<bool> returned{false};
  base::Error lastErr;
  std::thread sender([&] {
    lastErr = sendAll(bind_, *to, {datagram(1024)});
    returned = true;
  });
  ASSERT_TRUE(waitFor([&] { return standin().armedQueues() == 1; }));
  EXPECT_FALSE(returned.load());

  // Read while the held datagrams go out, so that the peer's socket keeps up.
  std::vector<std::vector<uint8_t>> got;
  std::thread reader([&] {
    for (std::vector<uint8_t> d; got.size() < 1025 && !(d = peer.Recv()).empty();) got.push_back(std::move(d));
  });
  standin().HoldSends(false);
  sender.join();
  EXPECT_FALSE(lastErr) << lastErr.Message();
  EXPECT_EQ(standin().postedSends(), 1025u);
  EXPECT_TRUE(waitFor([&] { return standin().completedSends() == 1025; }));
  reader.join();

  // Loopback may drop some under the burst; whatever arrived is intact and in order.
  uint32_t last = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), 64u);
    uint32_t seq;
    std::memcpy(&seq, got[i].data(), sizeof seq);
    EXPECT_EQ(got[i], datagram(seq));
    if (i > 0) {
      EXPECT_GT(seq, last);
    }
    last = seq;
  }
  std::printf("peer received %zu of 1025 datagrams\n", got.size());
  EXPECT_FALSE(got.empty());
}

// Close wakes one waiter per ring; a second sender queued behind the one waiting on the full
// ring must not start a wait of its own after that wake-up was used.
TEST_F(RingBindTest, CloseEndsEverySenderOfAFullRing) {
  open(0);
  PlainSocket peer(AF_INET);
  auto to = endpoint(peer.text());
  standin().HoldSends(true);
  for (int i = 0; i < 1024; ++i) ASSERT_FALSE(sendAll(bind_, *to, {{1}}));
  constexpr int kSenders = 3;
  std::atomic<int> closedErrors{0};
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&] {
      if (sendAll(bind_, *to, {{2}}).Is(conn::ErrNetClosed())) closedErrors++;
    });
  }
  ASSERT_TRUE(waitFor([&] { return standin().armedQueues() == 1; }));
  std::thread closer([&] { EXPECT_FALSE(bind_.Close()); });
  // A hang here is the fault itself; give it a bound and say so instead of stalling the suite.
  if (!waitFor([&] { return closedErrors.load() == kSenders; })) {
    std::fprintf(stderr, "senders still blocked after Close\n");
    std::_Exit(1);
  }
  closer.join();
  for (auto& t : senders) t.join();
  EXPECT_EQ(standin().live().buffers, 0u);
}

// HaltSends wakes the sender waiting on a full ring and refuses sends at once while the rings
// stay open; after ResumeSends the ring waits again as before, past the halt's wake-ups and the
// notification armed by the sender it woke, none of which may end or fail the next wait.
TEST_F(RingBindTest, HaltSendsEndsTheWaitOnAFullRingWithoutClosing) {
  open(0);
  PlainSocket peer(AF_INET);
  auto to = endpoint(peer.text());
  auto fill = [&] {
    for (int i = 0; i < 1024; ++i) ASSERT_FALSE(sendAll(bind_, *to, {{1}})) << i;
  };
  standin().HoldSends(true);
  ASSERT_NO_FATAL_FAILURE(fill());
  std::atomic<bool> returned{false};
  base::Error haltedErr;
  std::thread sender([&] {
    haltedErr = sendAll(bind_, *to, {{2}});
    returned = true;
  });
  ASSERT_TRUE(waitFor([&] { return standin().armedQueues() == 1; }));
  bind_.HaltSends();
  // A hang here is the fault itself; give it a bound and say so instead of stalling the suite.
  if (!waitFor([&] { return returned.load(); })) {
    std::fprintf(stderr, "the sender still waits after HaltSends\n");
    std::_Exit(1);
  }
  sender.join();
  EXPECT_TRUE(haltedErr.Is(conn::ErrNetClosed())) << haltedErr.Message();
  const base::Error refused = sendAll(bind_, *to, {{3}});
  EXPECT_TRUE(refused.Is(conn::ErrNetClosed())) << refused.Message();
  EXPECT_EQ(standin().live().requestQueues, 2u) << "halting closed the sockets";
  bind_.ResumeSends();

  // The held sends complete (firing the notification the woken sender armed), and a halt with
  // nobody waiting leaves its wake-up behind.
  standin().HoldSends(false);
  ASSERT_TRUE(waitFor([&] { return standin().completedSends() == 1024; }));
  bind_.HaltSends();
  bind_.ResumeSends();

  standin().HoldSends(true);
  ASSERT_NO_FATAL_FAILURE(fill());
  returned = false;
  base::Error lastErr;
  std::thread waiter([&] {
    lastErr = sendAll(bind_, *to, {{4}});
    returned = true;
  });
  ASSERT_TRUE(waitFor([&] { return standin().armedQueues() == 1; }));
  std::this_thread::sleep_for(50ms);  // room for a stale wake-up to end the wait, were it to
  EXPECT_FALSE(returned.load()) << lastErr.Message();
  standin().HoldSends(false);
  waiter.join();
  EXPECT_FALSE(lastErr) << lastErr.Message();
  EXPECT_TRUE(waitFor([&] { return standin().completedSends() == 1024 + 1025; }));
}

// A call takes what has arrived, up to its buffers and the batch, without waiting for more;
// the slots it emptied are posted again with one start for the whole batch.
TEST_F(RingBindTest, ReceiveTakesWhatWaitsUpToTheBatch) {
  auto r = open(0);
  PlainSocket peer(AF_INET);
  const struct {
    uint32_t waiting;
    size_t buffers;
    std::vector<size_t> takes;  // per call
  } cases[] = {
      {1, 128, {1}}, {128, 128, {128}}, {129, 128, {128, 1}}, {130, 300, {128, 2}}, {5, 3, {3, 2}},
  };
  uint32_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%d waiting, %d buffers", c.waiting, c.buffers));
    const uint64_t arrived = standin().completedReceives();
    uint32_t expect = seq;
    for (uint32_t i = 0; i < c.waiting; ++i) peer.SendTo(r.port, numbered(seq++));
    ASSERT_TRUE(waitFor([&] { return standin().completedReceives() >= arrived + c.waiting; }));
    for (size_t want : c.takes) {
      const auto before = standin().calls();
      Batch b = receiveBatch(r.fns[0], c.buffers);
      ASSERT_FALSE(b.err) << b.err.Message();
      ASSERT_EQ(b.data.size(), want);
      for (size_t i = 0; i < want; ++i) {
        EXPECT_EQ(b.data[i], numbered(expect++));
        EXPECT_EQ(b.from[i]->DstToString(), peer.text());
      }
      const auto after = standin().calls();
      EXPECT_EQ(after.receives - before.receives, want);
      EXPECT_EQ(after.receiveCommits - before.receiveCommits, 1u);
    }
  }
  // Every slot of both families is posted and started again.
  auto q = standin().requests();
  EXPECT_EQ(q.receives, 2u * conn::kRingSlots);
  EXPECT_EQ(q.deferred, 0u);
}

// The datagram too long for a slot is dropped alone; the others of its batch arrive in order
// without a gap in the output, and its slot is posted again.
TEST_F(RingBindTest, OversizedDatagramInABatchIsDroppedAlone) {
  auto r = open(0);
  const struct {
    int family;
    size_t fn;
  } cases[] = {{AF_INET, 0}, {AF_INET6, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.family);
    PlainSocket peer(c.family);
    const std::vector<std::vector<uint8_t>> sent = {{1}, pattern(2017, 9), pattern(2016, 3), {4}, pattern(4000, 5),
                                                    {6}};
    const uint64_t arrived = standin().completedReceives();
    for (const auto& d : sent) peer.SendTo(r.port, d);
    ASSERT_TRUE(waitFor([&] { return standin().completedReceives() >= arrived + sent.size(); }));
    Batch b = receiveBatch(r.fns[c.fn], 128);
    ASSERT_FALSE(b.err) << b.err.Message();
    EXPECT_EQ(b.data, (std::vector<std::vector<uint8_t>>{sent[0], sent[2], sent[3], sent[5]}));
    ASSERT_EQ(b.from.size(), 4u);
    for (const auto& from : b.from) EXPECT_EQ(from->DstToString(), peer.text());
    auto q = standin().requests();
    EXPECT_EQ(q.receives, 2u * conn::kRingSlots);
    EXPECT_EQ(q.deferred, 0u);
  }
}

// A receive the system failed does not cost the datagrams around it: they arrive first, and
// the failure is the next call's answer.
TEST_F(RingBindTest, FailedCompletionInABatchIsReportedAfterItsDatagrams) {
  auto r = open(0);
  PlainSocket peer(AF_INET);
  const uint64_t arrived = standin().completedReceives();
  peer.SendTo(r.port, {1});
  ASSERT_TRUE(waitFor([&] { return standin().completedReceives() >= arrived + 1; }));
  standin().FailNextReceive(WSAENETRESET);
  peer.SendTo(r.port, {2});
  ASSERT_TRUE(waitFor([&] { return standin().completedReceives() >= arrived + 2; }));
  peer.SendTo(r.port, {3});
  ASSERT_TRUE(waitFor([&] { return standin().completedReceives() >= arrived + 3; }));

  Batch b = receiveBatch(r.fns[0], 128);
  ASSERT_FALSE(b.err) << b.err.Message();
  EXPECT_EQ(b.data, (std::vector<std::vector<uint8_t>>{{1}, {3}}));
  Batch failed = receiveBatch(r.fns[0], 128);
  EXPECT_EQ(failed.err.Message(), base::SysErr("", WSAENETRESET).Message());
  EXPECT_TRUE(failed.data.empty());
  // Reported once; the socket carries on.
  peer.SendTo(r.port, {4});
  Batch next = receiveBatch(r.fns[0], 128);
  ASSERT_FALSE(next.err) << next.err.Message();
  EXPECT_EQ(next.data, (std::vector<std::vector<uint8_t>>{{4}}));
}

// Received endpoints compare by value: datagrams of one sender share an endpoint, another port
// is another destination, and an endpoint parsed from the same text names the same one.
TEST_F(RingBindTest, EndpointsCompareByValue) {
  auto r = open(0);
  PlainSocket a(AF_INET), b(AF_INET);
  const uint64_t arrived = standin().completedReceives();
  a.SendTo(r.port, {1});
  a.SendTo(r.port, {2});
  b.SendTo(r.port, {3});
  a.SendTo(r.port, {4});
  ASSERT_TRUE(waitFor([&] { return standin().completedReceives() >= arrived + 4; }));
  Batch got = receiveBatch(r.fns[0], 128);
  ASSERT_FALSE(got.err) << got.err.Message();
  ASSERT_EQ(got.from.size(), 4u);
  EXPECT_EQ(got.from[0].get(), got.from[1].get());  // no endpoint made per datagram of one sender
  EXPECT_TRUE(got.from[3]->DstEquals(*got.from[0]));
  EXPECT_FALSE(got.from[2]->DstEquals(*got.from[0]));
  EXPECT_TRUE(got.from[0]->DstEquals(*endpoint(a.text())));
  EXPECT_TRUE(got.from[2]->DstEquals(*endpoint(b.text())));

  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", true},
      {"192.0.2.1:51820", "192.0.2.1:51821", false},
      {"192.0.2.1:51820", "192.0.2.2:51820", false},
      {"[2001:db8::1]:443", "[2001:db8::1]:443", true},
      {"[2001:db8::1]:443", "[2001:db8::2]:443", false},
      {"[fe80::1%5]:443", "[fe80::1%5]:443", true},
      {"[fe80::1%5]:443", "[fe80::1%6]:443", false},
      {"[fe80::1%5]:443", "[fe80::1]:443", false},
      {"[::ffff:192.0.2.1]:51820", "192.0.2.1:51820", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Sprintf("%s %s", c.a, c.b));
    auto x = endpoint(c.a), y = endpoint(c.b);
    EXPECT_EQ(x->DstEquals(*y), c.equal);
    EXPECT_EQ(y->DstEquals(*x), c.equal);
  }
  // Flow information is not part of the destination.
  auto v6 = endpoint("[2001:db8::1]:443");
  auto raw = static_cast<const conn::WinRingEndpoint&>(*v6).raw();
  raw.data[2] = 0x12;
  EXPECT_TRUE(conn::WinRingEndpoint(raw).DstEquals(*v6));
}

// A batch larger than the free send slots: what fits is started before the wait (else its
// completions, which end the wait, never come), the rest follows, all in order.
TEST_F(RingBindTest, SendBatchBeyondTheFreeSlotsWaitsAndKeepsOrder) {
  open(0);
  PlainSocket sink(AF_INET), peer(AF_INET);
  auto toSink = endpoint(sink.text());
  auto toPeer = endpoint(peer.text());
  standin().HoldSends(true);
  constexpr uint32_t kInFlight = conn::kRingSlots - 24;
  ASSERT_FALSE(sendAll(bind_, *toSink, std::vector<std::vector<uint8_t>>(kInFlight, {0})));
  EXPECT_EQ(standin().calls().sendCommits, 1u);  // one start for the whole batch

  std::vector<std::vector<uint8_t>> batch;
  for (uint32_t i = 0; i < conn::kRingBatchSize; ++i) batch.push_back(numbered(i));
  std::atomic<bool> returned{false};
  base::Error err;
  std::thread sender([&] {
    err = sendAll(bind_, *toPeer, batch);
    returned = true;
  });
  ASSERT_TRUE(waitFor([&] { return standin().armedQueues() == 1; }));
  EXPECT_FALSE(returned.load());
  auto q = standin().requests();
  EXPECT_EQ(q.sends, conn::kRingSlots);
  EXPECT_EQ(q.deferred, 0u);
  standin().HoldSends(false);
  sender.join();
  EXPECT_FALSE(err) << err.Message();
  for (uint32_t i = 0; i < conn::kRingBatchSize; ++i) {
    ASSERT_EQ(peer.Recv(), numbered(i)) << "datagram " << i;
  }
}

// Close with sends of a batch in flight, a sender waiting in the middle of its batch, received
// datagrams not taken yet and a receive waiting: every caller leaves with the closed error and
// nothing stays registered.
TEST_F(RingBindTest, CloseWithBatchesInFlightReturnsEverything) {
  auto r = open(0);
  PlainSocket peer(AF_INET6), from(AF_INET);
  auto to = endpoint(peer.text());
  standin().HoldSends(true);
  ASSERT_FALSE(sendAll(bind_, *to, std::vector<std::vector<uint8_t>>(conn::kRingBatchSize, {1})));
  const uint64_t arrived = standin().completedReceives();
  for (uint8_t i = 0; i < 10; ++i) from.SendTo(r.port, {i});
  ASSERT_TRUE(waitFor([&] { return standin().completedReceives() >= arrived + 10; }));

  base::Error sendErr;
  std::thread sender([&] { sendErr = sendAll(bind_, *to, std::vector<std::vector<uint8_t>>(1000, {2})); });
  ASSERT_TRUE(waitFor([&] { return standin().armedQueues() == 1; }));
  Batch received;
  std::thread receiver([&] { received = receiveBatch(r.fns[1], 128); });
  ASSERT_TRUE(waitFor([&] { return standin().armedQueues() == 2; }));

  EXPECT_FALSE(bind_.Close());
  auto live = standin().live();
  EXPECT_EQ(live.buffers, 0u);
  EXPECT_EQ(live.completionQueues, 0u);
  sender.join();
  receiver.join();
  EXPECT_TRUE(sendErr.Is(conn::ErrNetClosed())) << sendErr.Message();
  EXPECT_TRUE(received.err.Is(conn::ErrNetClosed())) << received.err.Message();
  EXPECT_TRUE(waitFor([&] { return standin().live().requestQueues == 0; }));
  EXPECT_EQ(standin().requests().deferred, 0u);
}

TEST_F(RingBindTest, ParseEndpointTakesNumericHostsOnly) {
  const struct {
    const char* text;
    const char* str;  // nullptr: refused
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", {0xC0, 0x00, 0x02, 0x01, 0x6C, 0xCA}},
      {"[2001:db8::1]:443",
       "[2001:db8::1]:443",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xBB, 0x01}},
      {"[fe80::1%5]:443", "[fe80::1%5]:443", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xBB, 0x01}},
      {"localhost:51820", nullptr, {}},
      {"example.invalid:53", nullptr, {}},
      {"192.0.2.1", nullptr, {}},
      {"2001:db8::1:443", nullptr, {}},
      {"[2001:db8::1:443", nullptr, {}},
      {"[2001:db8::1]443", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [ep, err] = bind_.ParseEndpoint(c.text);
    if (!c.str) {
      EXPECT_TRUE(err);
      EXPECT_FALSE(ep);
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(ep->DstToString(), c.str);
    EXPECT_EQ(ep->DstToBytes(), c.bytes);
  }
  auto v4 = bind_.ParseEndpoint("192.0.2.1:51820").value;
  EXPECT_EQ(v4->DstIP(), base::Addr::Parse("192.0.2.1").value);
  auto v6 = bind_.ParseEndpoint("[fe80::1%5]:443").value;
  EXPECT_EQ(v6->DstIP(), base::Addr::Parse("fe80::1").value);  // without the scope
}

}  // namespace

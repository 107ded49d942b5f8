// StdNetBind over the platform's real UDP sockets on loopback.
#include "conn/bind_std.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <poll.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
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

// One call of a receive function with a 2016-byte buffer, as the device makes it.
struct Received {
  base::Result<int64_t> r;
  int64_t size = -1;
  EndpointPtr ep;
  std::vector<uint8_t> data;
};

Received receiveOnce(const conn::ReceiveFunc& f) {
  std::vector<uint8_t> buf(2016);
  std::span<uint8_t> bufs[1] = {buf};
  int64_t sizes[1] = {-1};
  EndpointPtr eps[1];
  Received out;
  out.r = f.fn(bufs, sizes, eps);
  out.size = sizes[0];
  out.ep = eps[0];
  if (out.size > 0) out.data.assign(buf.begin(), buf.begin() + out.size);
  return out;
}

// Whether a receive function's ready handle is ready within `ms`: a descriptor that polls
// readable, or an event that is set.
bool readyWithin(intptr_t handle, int ms) {
#if defined(_WIN32)
  return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
#else
  pollfd p{static_cast<int>(handle), POLLIN, 0};
  return poll(&p, 1, ms) == 1 && (p.revents & POLLIN);
#endif
}

TEST(StdNetBind, OpenOnePortBothFamiliesAndCarryDatagrams) {
  StdNetBind a, b;
  auto ra = a.Open(0);
  ASSERT_FALSE(ra.err) << ra.err.Message();
  ASSERT_EQ(ra.fns.size(), 2u);
  EXPECT_NE(ra.port, 0);
  EXPECT_EQ(conn::PrettyName(ra.fns[0]), "v4");
  EXPECT_EQ(conn::PrettyName(ra.fns[1]), "v6");
  EXPECT_EQ(a.BatchSize(), conn::kSocketBatchSize);
  EXPECT_FALSE(a.SetMark(0x1234));

  auto again = a.Open(0);
  EXPECT_TRUE(again.err.Is(conn::ErrBindAlreadyOpen()));
  EXPECT_TRUE(again.fns.empty());

  auto rb = b.Open(0);
  ASSERT_FALSE(rb.err) << rb.err.Message();

  // The failed second Open left a's sockets working.
  ASSERT_FALSE(sendText(b, base::Sprintf("127.0.0.1:%d", ra.port), "over v4"));
  Received got = receiveOnce(ra.fns[0]);
  ASSERT_FALSE(got.r.err) << got.r.err.Message();
  EXPECT_EQ(got.r.value, 1);
  EXPECT_EQ(got.data, bytesOf("over v4"));
  ASSERT_TRUE(got.ep);
  EXPECT_EQ(got.ep->DstToString(), base::Sprintf("127.0.0.1:%d", rb.port));

  ASSERT_FALSE(sendText(b, base::Sprintf("[::1]:%d", ra.port), "over v6"));
  got = receiveOnce(ra.fns[1]);
  ASSERT_FALSE(got.r.err) << got.r.err.Message();
  EXPECT_EQ(got.data, bytesOf("over v6"));
  ASSERT_TRUE(got.ep);
  EXPECT_EQ(got.ep->DstToString(), base::Sprintf("[::1]:%d", rb.port));

  // The sender's endpoint as received is a valid destination for the reply.
  std::vector<uint8_t> reply = bytesOf("reply");
  std::span<const uint8_t> bufs[1] = {reply};
  ASSERT_FALSE(a.Send(bufs, *got.ep));
  Received back = receiveOnce(rb.fns[1]);
  EXPECT_EQ(back.data, reply);
}

TEST(StdNetBind, EmptyAndOversizedDatagrams) {
  StdNetBind a, b;
  auto ra = a.Open(0);
  ASSERT_FALSE(ra.err);
  ASSERT_FALSE(b.Open(0).err);
  const std::string to = base::Sprintf("127.0.0.1:%d", ra.port);

  ASSERT_FALSE(sendText(b, to, ""));
  Received empty = receiveOnce(ra.fns[0]);
  ASSERT_FALSE(empty.r.err);
  EXPECT_EQ(empty.r.value, 1);
  EXPECT_EQ(empty.size, 0);
  EXPECT_FALSE(empty.ep);

  // Larger than the receive buffer: never handed on cut short; the next datagram is.
  ASSERT_FALSE(sendText(b, to, std::string(3000, 'x')));
  ASSERT_FALSE(sendText(b, to, std::string(2016, 'y')));
  ASSERT_FALSE(sendText(b, to, "after"));
  Received full = receiveOnce(ra.fns[0]);
  ASSERT_FALSE(full.r.err);
  EXPECT_EQ(full.size, 2016);
  EXPECT_EQ(full.data, bytesOf(std::string(2016, 'y')));
  Received next = receiveOnce(ra.fns[0]);
  EXPECT_EQ(next.data, bytesOf("after"));
}

// One call takes every datagram already queued, up to the slots given, and returns at once
// when the queue runs dry after the first; a datagram too long for its slot is dropped and
// the slots behind it close up.
// Two binds on loopback, b sending to a, and receive slots of 2016 bytes as the device has them.
class StdNetBindBatch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (conn::kSocketBatchSize == 1) GTEST_SKIP() << "this platform's sockets receive one datagram per call";
    ra = a.Open(0);
    ASSERT_FALSE(ra.err);
    ASSERT_FALSE(b.Open(0).err);
    auto [d, err] = b.ParseEndpoint(base::Sprintf("127.0.0.1:%d", ra.port));
    ASSERT_FALSE(err);
    dst = d;
  }
  void Slots(size_t n) {
    store.assign(n, std::vector<uint8_t>(2016));
    bufs.assign(store.begin(), store.end());
    sizes.assign(n, -1);
    eps.assign(n, nullptr);
  }
  // One receive call; the datagrams it put in the slots.
  std::vector<std::vector<uint8_t>> ReceiveOnce() {
    auto got = ra.fns[0].fn(bufs, sizes, eps);
    EXPECT_FALSE(got.err) << got.err.Message();
    std::vector<std::vector<uint8_t>> out;
    for (int64_t i = 0; i < got.value; ++i) {
      const auto& slot = store[static_cast<size_t>(i)];
      out.emplace_back(slot.begin(), slot.begin() + sizes[static_cast<size_t>(i)]);
    }
    return out;
  }
  // One call of the receive function that does not wait; the datagrams it put in the slots.
  std::vector<std::vector<uint8_t>> ReceiveQueued() {
    auto got = ra.fns[0].tryFn(bufs, sizes, eps);
    EXPECT_FALSE(got.err) << got.err.Message();
    std::vector<std::vector<uint8_t>> out;
    for (int64_t i = 0; i < got.value; ++i) {
      const auto& slot = store[static_cast<size_t>(i)];
      out.emplace_back(slot.begin(), slot.begin() + sizes[static_cast<size_t>(i)]);
    }
    return out;
  }
  // Receives until as many datagrams as were sent came; each call brings at least one.
  std::vector<std::vector<uint8_t>> ReceiveAll(size_t want) {
    std::vector<std::vector<uint8_t>> received;
    for (int calls = 0; received.size() < want && calls < 1000; ++calls) {
      auto got = ReceiveOnce();
      EXPECT_GE(got.size(), 1u);
      if (got.empty()) break;
      received.insert(received.end(), got.begin(), got.end());
    }
    return received;
  }
  // One send of datagrams of these sizes, each numbered in its first bytes.
  void SendSizes(const std::vector<size_t>& lengths, std::vector<std::vector<uint8_t>>& sent) {
    std::vector<std::vector<uint8_t>> run;
    for (size_t size : lengths) {
      std::vector<uint8_t> d(size);
      for (size_t k = 0; k < size; ++k) d[k] = static_cast<uint8_t>(numbered * 31 + k);
      if (size >= 4) std::memcpy(d.data(), &numbered, 4);
      ++numbered;
      run.push_back(d);
    }
    const std::vector<std::span<const uint8_t>> spans(run.begin(), run.end());
    ASSERT_FALSE(b.Send(spans, *dst));
    sent.insert(sent.end(), run.begin(), run.end());
  }
  void SendRun(size_t count, size_t size, std::vector<std::vector<uint8_t>>& sent) {
    SendSizes(std::vector<size_t>(count, size), sent);
  }

  StdNetBind a, b;
  conn::OpenResult ra;
  EndpointPtr dst;
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int64_t> sizes;
  std::vector<EndpointPtr> eps;
  uint32_t numbered = 0;
};

TEST_F(StdNetBindBatch, BatchedReceive) {
  constexpr size_t kSlots = 8;
  Slots(kSlots);
  const std::vector<uint8_t> first = bytesOf("first"), tooLong(3000, 'x'), third = bytesOf("third!");
  const std::span<const uint8_t> three[] = {first, tooLong, third};
  ASSERT_FALSE(b.Send(three, *dst));
  auto got = ReceiveOnce();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(got[1], third);
  ASSERT_TRUE(eps[0] && eps[1]);
  EXPECT_TRUE(eps[0]->DstEquals(*eps[1]));
  EXPECT_EQ(eps[0]->DstIP(), base::Addr::V4({127, 0, 0, 1}));

  // A full batch and one more: the slots fill, the rest waits for the next call.
  std::vector<std::vector<uint8_t>> many;
  for (size_t i = 0; i <= kSlots; ++i) many.push_back(std::vector<uint8_t>(40 + i, static_cast<uint8_t>(i)));
  const std::vector<std::span<const uint8_t>> manySpans(many.begin(), many.end());
  ASSERT_FALSE(b.Send(manySpans, *dst));
  got = ReceiveOnce();
  ASSERT_EQ(got.size(), kSlots);
  for (size_t i = 0; i < kSlots; ++i) EXPECT_EQ(got[i], many[i]) << i;
  got = ReceiveOnce();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], many[kSlots]);

  // Equal sizes and a short last one, which the stack may send and deliver segmented: every
  // datagram arrives whole, in order, however many calls it takes.
  std::vector<size_t> lengths(20, 1200);
  lengths.push_back(500);
  std::vector<std::vector<uint8_t>> equal;
  SendSizes(lengths, equal);
  EXPECT_EQ(ReceiveAll(equal.size()), equal);
}

// Runs of equal datagrams that change their size, single ones longer and shorter than the run
// before, more than a call's slots: whether the stack coalesces them and whether they are
// received in place or gathered, every datagram arrives whole and in order.
TEST_F(StdNetBindBatch, ReceiveAcrossChangingSegmentSizes) {
  Slots(128);
  // One send each: `count` datagrams of `size` bytes, then as many of the second size.
  struct Run {
    size_t count, size, count2 = 0, size2 = 0;
  };
  const Run runs[] = {{30, 1200, 1, 500}, {31, 1200},     {150, 1200},     {40, 1200, 70, 900}, {12, 800, 1, 100},
                      {1, 1500},          {50, 1200, 1, 7}, {1, 2000},     {3, 90},             {64, 1000},
                      {1, 0},             {20, 1200, 100, 1200}};
  for (const Run& run : runs) {
    std::vector<size_t> lengths(run.count, run.size);
    lengths.insert(lengths.end(), run.count2, run.size2);
    std::vector<std::vector<uint8_t>> sent;
    SendSizes(lengths, sent);
    const auto received = ReceiveAll(sent.size());
    ASSERT_EQ(received.size(), sent.size()) << "run of " << run.count << " x " << run.size;
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(received[i], sent[i]) << "run of " << run.count << " x " << run.size << ", datagram " << i;
    }
  }
}

// Coalesced datagrams received in place that end beyond the slots: the part that did not fit
// comes first in the next call, and the receives in place go on behind it.
TEST_F(StdNetBindBatch, CoalescedDatagramAcrossTheEndOfTheSlots) {
  Slots(128);
  // The first run sets the shape that later ones are received in place with.
  std::vector<std::vector<uint8_t>> sent;
  SendRun(10, 1000, sent);
  EXPECT_EQ(ReceiveAll(sent.size()), sent);
  // 94 go as 64 and 30 segments; behind them and 10 more, 24 slots are left for the next 64.
  for (int round = 0; round < 3; ++round) {
    sent.clear();
    for (size_t count : {94, 10, 64, 30, 94, 10, 64}) SendRun(count, 1000, sent);
    ASSERT_EQ(ReceiveAll(sent.size()), sent) << "round " << round;
  }
}

// A try that leaves slots free has handed out everything it took from the socket: a coalesced
// datagram of another shape, met behind ones received in place, comes in the same call rather
// than waiting out of sight of the ready handle for the next.
TEST_F(StdNetBindBatch, AnotherShapeBehindInPlaceComesInTheSameCall) {
  Slots(128);
  ASSERT_TRUE(ra.fns[0].tryFn);
  std::vector<std::vector<uint8_t>> sent;
  SendRun(10, 1000, sent);  // sets the shape received in place
  ASSERT_EQ(ReceiveAll(sent.size()), sent);
  sent.clear();
  SendRun(10, 1000, sent);
  SendRun(5, 700, sent);
  auto got = ReceiveQueued();
  auto more = ReceiveQueued();
  got.insert(got.end(), more.begin(), more.end());
  EXPECT_EQ(got, sent);
  EXPECT_TRUE(more.empty()) << more.size() << " datagrams came only with a second try";
}

// Whatever waits is taken by as few calls as the slots allow, in order, and nothing is left
// behind; a datagram too long for its slot is dropped alone, the ones around it arriving whole.
TEST_F(StdNetBindBatch, ReceiveDrainsWhatWaits) {
  constexpr size_t kSlots = 8;
  Slots(kSlots);
  ASSERT_TRUE(ra.fns[0].tryFn);
  struct Case {
    const char* name;
    size_t count;
    size_t tooLongAt;             // index of a 3000-byte datagram among them, or count for none
    std::vector<size_t> perCall;  // datagrams each call brings; left empty where a dropped
                                  // datagram's slot may or may not go to a later one
  } cases[] = {
      {"one", 1, 1, {1}},
      {"exactly the slots", kSlots, kSlots, {kSlots}},
      {"one more than the slots", kSlots + 1, kSlots + 1, {kSlots, 1}},
      {"two and a half batches", 2 * kSlots + 4, 2 * kSlots + 4, {kSlots, kSlots, 4}},
      {"too long first", 3, 0, {}},
      {"too long in the middle of a full batch", kSlots + 1, 3, {}},
      {"too long last of a batch", kSlots + 2, kSlots - 1, {}},
  };
  for (const Case& c : cases) {
    std::vector<size_t> lengths(c.count);
    for (size_t i = 0; i < c.count; ++i) lengths[i] = i == c.tooLongAt ? 3000 : 60 + i;
    std::vector<std::vector<uint8_t>> sent;
    SendSizes(lengths, sent);
    if (c.tooLongAt < c.count) sent.erase(sent.begin() + static_cast<std::ptrdiff_t>(c.tooLongAt));
    std::vector<std::vector<uint8_t>> received;
    if (c.perCall.empty()) {
      received = ReceiveAll(sent.size());
    } else {
      for (size_t want : c.perCall) {
        auto got = ReceiveOnce();
        EXPECT_EQ(got.size(), want) << c.name;
        received.insert(received.end(), got.begin(), got.end());
      }
    }
    EXPECT_EQ(received, sent) << c.name;
    EXPECT_TRUE(ReceiveQueued().empty()) << c.name;
  }
}

// The ready handle is what a shared wait watches: after a call that found nothing it is not
// ready, a datagram makes it ready, and so does one left queued behind a full batch.
TEST_F(StdNetBindBatch, ReadyHandleFollowsTheQueue) {
  constexpr size_t kSlots = 8;
  constexpr int kArrivalMs = 5000;  // the wait for an arrival; a wait that must not end takes 0
  Slots(kSlots);
  const intptr_t handle = ra.fns[0].readyHandle;
  ASSERT_TRUE(ra.fns[0].tryFn);
  ASSERT_GE(handle, 0);

  EXPECT_TRUE(ReceiveQueued().empty());
  EXPECT_FALSE(readyWithin(handle, 0));

  std::vector<std::vector<uint8_t>> sent;
  SendRun(1, 100, sent);
  EXPECT_TRUE(readyWithin(handle, kArrivalMs));
  EXPECT_EQ(ReceiveQueued(), sent);
  EXPECT_TRUE(ReceiveQueued().empty());
  EXPECT_FALSE(readyWithin(handle, 0));

  // Sizes that differ: the stack keeps each a datagram of its own in the socket's queue.
  sent.clear();
  std::vector<size_t> lengths(kSlots + 1);
  for (size_t i = 0; i < lengths.size(); ++i) lengths[i] = 100 + i;
  SendSizes(lengths, sent);
  ASSERT_TRUE(readyWithin(handle, kArrivalMs));
  auto got = ReceiveQueued();
  ASSERT_EQ(got.size(), kSlots);
  EXPECT_TRUE(readyWithin(handle, kArrivalMs)) << "the datagram left queued does not show";
  got = ReceiveQueued();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], sent[kSlots]);
  EXPECT_TRUE(ReceiveQueued().empty());
  EXPECT_FALSE(readyWithin(handle, 0));

  // A blocking receive leaves the same state behind.
  sent.clear();
  SendRun(3, 100, sent);
  EXPECT_EQ(ReceiveAll(3), sent);
  EXPECT_TRUE(ReceiveQueued().empty());
  EXPECT_FALSE(readyWithin(handle, 0));

  ASSERT_FALSE(a.Close());
  EXPECT_TRUE(ra.fns[0].tryFn(bufs, sizes, eps).err.Is(conn::ErrNetClosed()));
#if defined(_WIN32)
  // The event outlives the socket and stays set, so a wait on it ends and finds the close.
  EXPECT_TRUE(readyWithin(handle, 0));
#endif
}

// One send call of many datagrams, more than a socket batch and of every size up to a full
// packet, empty ones among them: each arrives whole, once, in order.
TEST_F(StdNetBindBatch, SendOfManyArrivesWholeAndInOrder) {
  Slots(128);
  std::vector<size_t> lengths(300);
  for (size_t i = 0; i < lengths.size(); ++i) lengths[i] = i % 50 == 7 ? 0 : (i * 37) % 1420 + 4;
  std::vector<std::vector<uint8_t>> sent;
  SendSizes(lengths, sent);
  EXPECT_EQ(ReceiveAll(sent.size()), sent);
  EXPECT_TRUE(ReceiveQueued().empty());
}

TEST(StdNetBind, CloseWakesBlockedReceivesAndAllowsReopen) {
  StdNetBind b;
  auto r = b.Open(0);
  ASSERT_FALSE(r.err);
  std::vector<Received> results(r.fns.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < r.fns.size(); ++i) {
    threads.emplace_back([&, i] { results[i] = receiveOnce(r.fns[i]); });
  }
  // Give the receives time to block; either way they must end closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(b.Close());
  for (auto& t : threads) t.join();
  for (const auto& res : results) {
    EXPECT_TRUE(res.r.err.Is(conn::ErrNetClosed())) << res.r.err.Message();
    EXPECT_EQ(res.r.value, 0);
  }
  EXPECT_FALSE(b.Close());  // idempotent

  std::vector<uint8_t> data = bytesOf("x");
  std::span<const uint8_t> bufs[1] = {data};
  auto ep = b.ParseEndpoint("127.0.0.1:9").value;
  EXPECT_TRUE(b.Send(bufs, *ep).Is(conn::ErrAFNoSupport()));

  // Reopened on the same port: the old receive functions stay closed and do not read the
  // new sockets' traffic.
  auto r2 = b.Open(r.port);
  ASSERT_FALSE(r2.err) << r2.err.Message();
  EXPECT_EQ(r2.port, r.port);
  EXPECT_TRUE(receiveOnce(r.fns[0]).r.err.Is(conn::ErrNetClosed()));
  StdNetBind other;
  ASSERT_FALSE(other.Open(0).err);
  ASSERT_FALSE(sendText(other, base::Sprintf("127.0.0.1:%d", r.port), "new"));
  EXPECT_EQ(receiveOnce(r2.fns[0]).data, bytesOf("new"));
}

// Close while several threads send batches: it returns, and each sender ends on the closed
// error (its socket closed under it) or on the missing family (it came after), never on another
// error of a socket released while in use.
TEST(StdNetBind, CloseDuringSends) {
  StdNetBind a, b;
  auto ra = a.Open(0);
  ASSERT_FALSE(ra.err);
  ASSERT_FALSE(b.Open(0).err);
  auto dst = b.ParseEndpoint(base::Sprintf("127.0.0.1:%d", ra.port)).value;
  std::vector<std::vector<uint8_t>> payloads(32, std::vector<uint8_t>(200, 0x5A));
  const std::vector<std::span<const uint8_t>> batch(payloads.begin(), payloads.end());
  constexpr int kSenders = 4;
  std::atomic<int> started{0};
  std::vector<base::Error> ended(kSenders);
  std::vector<std::thread> senders;
  for (int i = 0; i < kSenders; ++i) {
    senders.emplace_back([&, i] {
      started.fetch_add(1);
      for (int round = 0; round < 10'000'000; ++round) {
        if (base::Error err = b.Send(batch, *dst)) {
          ended[i] = err;
          return;
        }
      }
    });
  }
  for (int spins = 0; started.load() < kSenders && spins < 5000; ++spins) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(b.Close());
  for (auto& t : senders) t.join();
  for (const auto& err : ended) {
    EXPECT_TRUE(err.Is(conn::ErrNetClosed()) || err.Is(conn::ErrAFNoSupport())) << err.Message();
  }
}

TEST(StdNetBind, FixedPortTakenOnOneFamilyOpensNothing) {
  conn::ListenResult held = conn::ListenUDP(true, 0);
  ASSERT_FALSE(held.err) << held.err.Message();
  StdNetBind b;
  auto r = b.Open(held.port);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(base::ConditionOf(r.err), base::SysCondition::kAddrInUse) << r.err.Message();
  EXPECT_TRUE(r.fns.empty());
  // The IPv4 socket opened on the way was closed again.
  conn::ListenResult v4 = conn::ListenUDP(false, held.port);
  EXPECT_FALSE(v4.err) << v4.err.Message();
  v4.sock->Close();
  held.sock->Close();
  auto again = b.Open(held.port);
  EXPECT_FALSE(again.err) << again.err.Message();
}

}  // namespace

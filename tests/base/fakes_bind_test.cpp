#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/syserror.h"
#include "fakes/mem_bind.h"

namespace {

using namespace std::chrono_literals;
using fakes::BindPair;
using fakes::Datagram;
using fakes::MemBind;
using fakes::MemEndpoint;
using fakes::MemNetwork;

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

// What one receive call gave. data and from stay empty when the call failed, so a test may compare
// data without looking at the error first.
struct Received {
  base::Result<int64_t> r;
  std::string data;
  std::string from;
};

// Calls the function with a batch of one and copies the datagram out, since the buffer dies on
// return. It blocks while the socket is open and its queue is empty.
Received ReceiveOnce(const conn::ReceiveFunc& f, size_t buf_size = 2016) {
  std::vector<uint8_t> buf(buf_size);
  std::span<uint8_t> bufs[1] = {buf};
  int64_t sizes[1] = {-1};
  conn::EndpointPtr eps[1];
  Received out;
  out.r = f.fn(bufs, sizes, eps);
  // On failure the size is still -1 and the endpoint null, so neither may be touched.
  if (out.r.value > 0) {
    out.data.assign(buf.begin(), buf.begin() + sizes[0]);
    out.from = eps[0]->DstToString();
  }
  return out;
}

// Sends one datagram as a batch of one and passes the error on. A datagram lost on the way is not
// an error here, only a send that could not be made.
base::Error SendText(MemBind& from, const base::AddrPort& to, std::string_view text) {
  auto data = Bytes(text);
  std::span<const uint8_t> bufs[1] = {data};
  return from.Send(bufs, MemEndpoint(to));
}

TEST(MemEndpoint, TextAndBytes) {
  // The bytes are the address in network order followed by the port with its low byte first: 51820
  // is 0xCA6C and ends as 6C CA, 443 is 0x01BB and ends as BB 01. The zone shows in the text but
  // not in the bytes.
  struct Case {
    const char* in;
    const char* text;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"192.0.2.1:51820", "192.0.2.1:51820", {0xC0, 0x00, 0x02, 0x01, 0x6C, 0xCA}},
      {"[fe80::1%5]:443", "[fe80::1%5]:443", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xBB, 0x01}},
      {"[2001:db8::2]:1", "[2001:db8::2]:1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1, 0}},
  };
  BindPair pair;
  for (const auto& c : cases) {
    auto [ep, err] = pair.a->ParseEndpoint(c.in);
    ASSERT_FALSE(err) << c.in;
    EXPECT_EQ(ep->DstToString(), c.text);
    EXPECT_EQ(ep->DstToBytes(), c.bytes) << c.in;
    EXPECT_EQ(base::AddrPort(ep->DstIP(), 0).addr().String(), base::AddrPort::Parse(c.in).value.addr().String());
  }
  // Host names are refused, as an endpoint must be a literal address and port.
  EXPECT_TRUE(pair.a->ParseEndpoint("example.com:80").err);
}

TEST(MemBind, PairExchangesOnBothFamilies) {
  BindPair pair;
  auto oa = pair.a->Open(0);
  auto ob = pair.b->Open(0);
  ASSERT_FALSE(oa.err);
  ASSERT_FALSE(ob.err);
  ASSERT_EQ(ob.fns.size(), 2u);
  EXPECT_EQ(conn::PrettyName(ob.fns[0]), "v4");
  EXPECT_EQ(conn::PrettyName(ob.fns[1]), "v6");
  EXPECT_NE(ob.port, 0);
  EXPECT_EQ(pair.b->Port(), ob.port);

  // The destination address picks the family, and with it which of b's two functions gets the
  // datagram.
  ASSERT_FALSE(SendText(*pair.a, pair.b->Local4(), "hello4"));
  ASSERT_FALSE(SendText(*pair.a, pair.b->Local6(), "hello6"));
  auto r4 = ReceiveOnce(ob.fns[0]);
  auto r6 = ReceiveOnce(ob.fns[1]);
  EXPECT_EQ(r4.r.value, 1);
  EXPECT_EQ(r4.data, "hello4");
  EXPECT_EQ(r4.from, "198.18.0.1:" + std::to_string(oa.port));
  EXPECT_EQ(r6.data, "hello6");
  EXPECT_EQ(r6.from, "[2001:db8::1]:" + std::to_string(oa.port));

  // The sender's endpoint as received is good for the reply.
  auto back = pair.b->ParseEndpoint(r4.from).value;
  auto reply = Bytes("reply");
  std::span<const uint8_t> bufs[1] = {reply};
  ASSERT_FALSE(pair.b->Send(bufs, *back));
  EXPECT_EQ(ReceiveOnce(oa.fns[0]).data, "reply");

  // An explicit port is honoured.
  pair.b->Close();
  auto again = pair.b->Open(51820);
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.port, 51820);
}

TEST(MemBind, OpenTwiceCloseAndReopen) {
  BindPair pair;
  auto first = pair.b->Open(0);
  ASSERT_FALSE(first.err);
  ASSERT_FALSE(pair.a->Open(0).err);
  auto second = pair.b->Open(0);
  // The refused call must hand out no functions and leave the first opening usable, which the next
  // send proves.
  EXPECT_TRUE(second.err.Is(conn::ErrBindAlreadyOpen()));
  EXPECT_EQ(second.err.Message(), "bind is already open");
  EXPECT_TRUE(second.fns.empty());
  // The open sockets are untouched.
  ASSERT_FALSE(SendText(*pair.a, pair.b->Local4(), "still"));
  EXPECT_EQ(ReceiveOnce(first.fns[0]).data, "still");

  EXPECT_FALSE(pair.b->Close());
  // Closing a closed bind is no error, so cleanup code may close without asking.
  EXPECT_FALSE(pair.b->Close());
  EXPECT_FALSE(pair.b->IsOpen());
  auto stale = ReceiveOnce(first.fns[0]);
  EXPECT_TRUE(stale.r.err.Is(conn::ErrNetClosed())) << stale.r.err.Message();
  EXPECT_TRUE(SendText(*pair.b, pair.a->Local4(), "x").Is(conn::ErrNetClosed()));

  auto third = pair.b->Open(0);
  ASSERT_FALSE(third.err);
  // The refused second Open is not counted: first and third make 2.
  EXPECT_EQ(pair.b->OpenCount(), 2);
  ASSERT_FALSE(SendText(*pair.a, pair.b->Local6(), "new"));
  EXPECT_EQ(ReceiveOnce(third.fns[1]).data, "new");
  // A receive function of the earlier opening stays closed.
  EXPECT_TRUE(ReceiveOnce(first.fns[1]).r.err.Is(conn::ErrNetClosed()));
}

TEST(MemBind, CloseWakesBlockedReceivers) {
  BindPair pair;
  auto o = pair.a->Open(0);
  ASSERT_FALSE(o.err);
  std::vector<std::thread> receivers;
  std::atomic<int> closed_errors{0};
  for (const auto& f : o.fns) {
    // f is copied because the loop variable is gone by the time the thread may use it; the counter
    // is shared by reference and hence atomic.
    receivers.emplace_back([&, f] {
      if (ReceiveOnce(f).r.err.Is(conn::ErrNetClosed())) ++closed_errors;
    });
  }
  // Gives both threads time to block. If one is slower, it meets a bind already closed and still
  // gets the same error, so the final count does not depend on this delay.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(closed_errors.load(), 0);
  pair.a->Close();
  for (auto& t : receivers) t.join();
  // One Close has to wake the receivers of both families, not just one waiter.
  EXPECT_EQ(closed_errors.load(), 2);
}

TEST(MemBind, OversizeDatagramIsDroppedNotTruncated) {
  BindPair pair;
  pair.a->Open(0);
  auto ob = pair.b->Open(0);
  ASSERT_FALSE(SendText(*pair.a, pair.b->Local4(), std::string(3000, 'x')));
  ASSERT_FALSE(SendText(*pair.a, pair.b->Local4(), "fits"));
  // One call skips the 3000-byte datagram, which does not fit in 2016 bytes, and goes on to the
  // next. The skipped one counts as oversize and not as received.
  auto r = ReceiveOnce(ob.fns[0], 2016);
  EXPECT_EQ(r.data, "fits");
  EXPECT_EQ(pair.net->Stats().oversize, 1u);
  EXPECT_EQ(pair.net->Stats().received, 1u);
}

TEST(MemBind, OpenFailuresAndSingleFamily) {
  auto net = MemNetwork::Create();
  // The invalid address means no IPv6 socket, so Open gives a single function. Both binds share an
  // IPv4 address on purpose, to make their ports collide.
  MemBind a(net, fakes::TestAddr4(1), base::Addr());
  MemBind twin(net, fakes::TestAddr4(1), base::Addr());
  base::Error denied = base::Error::New("permission denied");
  a.SetOpenError(denied);
  EXPECT_TRUE(a.Open(0).err.Is(denied));
  EXPECT_FALSE(a.IsOpen());
  // An empty error takes the planted failure away again. The failed Open left the bind closed, so
  // it can be opened now.
  a.SetOpenError({});
  auto o = a.Open(4000);
  ASSERT_FALSE(o.err);
  ASSERT_EQ(o.fns.size(), 1u);
  EXPECT_EQ(o.fns[0].qualified_name, "v4");
  auto clash = twin.Open(4000);
  EXPECT_TRUE(clash.err);
  EXPECT_NE(clash.err.Message().find("address already in use"), std::string::npos);
  // Callers can tell the cause by its condition, without matching the message text.
  EXPECT_EQ(base::ConditionOf(clash.err), base::SysCondition::kAddrInUse);
  EXPECT_FALSE(twin.Open(0).err);  // another port is free

  // No IPv6 socket: a send to an IPv6 destination fails; one to nobody is lost silently, as UDP is.
  EXPECT_TRUE(SendText(a, base::AddrPort::Parse("[2001:db8::9]:1").value, "x"));
  EXPECT_FALSE(SendText(a, base::AddrPort::Parse("198.18.0.99:1").value, "x"));
  EXPECT_EQ(net->Stats().no_listener, 1u);
}

TEST(MemNetwork, HookSeesChangesAndDropsEveryDatagram) {
  BindPair pair;
  pair.a->Open(0);
  auto ob = pair.b->Open(0);
  std::atomic<int> seen{0};
  // The hook gets the datagram by reference, so a change made here is what the receiver sees. It
  // runs before delivery, and its verdict decides whether delivery happens.
  pair.net->SetHook([&](Datagram& d) {
    ++seen;
    EXPECT_EQ(d.src.addr(), fakes::TestAddr4(1));
    if (d.data == Bytes("drop")) return MemNetwork::Verdict::kDrop;
    // The guard keeps an empty datagram from being indexed.
    if (!d.data.empty()) d.data[0] = 'X';
    return MemNetwork::Verdict::kPass;
  });
  pair.net->StartCapture();
  SendText(*pair.a, pair.b->Local4(), "drop");
  SendText(*pair.a, pair.b->Local4(), "keep");
  EXPECT_EQ(ReceiveOnce(ob.fns[0]).data, "Xeep");
  EXPECT_EQ(seen.load(), 2);
  auto cap = pair.net->Captured();
  // Capture sits behind the hook: it holds the changed "Xeep" and leaves out the dropped datagram.
  ASSERT_EQ(cap.size(), 1u);
  EXPECT_EQ(cap[0].data, Bytes("Xeep"));
  EXPECT_EQ(cap[0].dst, pair.b->Local4());
  EXPECT_EQ(pair.net->Stats().hook_dropped, 1u);

  // A hand-made datagram from a spoofed source arrives as if sent.
  pair.net->SetHook(nullptr);
  pair.net->Inject(Datagram{base::AddrPort::Parse("198.18.0.77:9").value, pair.b->Local4(), Bytes("spoof")});
  auto r = ReceiveOnce(ob.fns[0]);
  EXPECT_EQ(r.data, "spoof");
  EXPECT_EQ(r.from, "198.18.0.77:9");
}

// Sends 0..n-1 as text and returns what b's IPv4 function receives, in order.
std::vector<int> Deliveries(MemNetwork::Options opts, int n) {
  BindPair pair(opts);
  pair.a->Open(0);
  auto ob = pair.b->Open(0);
  for (int i = 0; i < n; ++i) SendText(*pair.a, pair.b->Local4(), std::to_string(i));
  // A datagram held back for reordering waits for a successor. Without the flush the last one
  // could stay held and be absent from the result.
  pair.net->Flush();
  std::vector<int> got;
  // The count is read once and bounds the loop, because one receive too many would block for good.
  for (uint64_t left = pair.net->Stats().delivered; left > 0; --left) got.push_back(std::stoi(ReceiveOnce(ob.fns[0]).data));
  return got;
}

TEST(MemNetwork, ImpairmentsAreSeededAndCounted) {
  // With certain reordering each held datagram goes out after its successor: 0 waits for 1, then 2
  // waits for 3.
  EXPECT_EQ(Deliveries({.reorder = 1.0}, 6), (std::vector<int>{1, 0, 3, 2, 5, 4}));
  EXPECT_EQ(Deliveries({.duplicate = 1.0}, 3), (std::vector<int>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(Deliveries({.reorder = 1.0}, 3), (std::vector<int>{1, 0, 2}));  // Flush releases the held one

  // About 1000 * 0.7 * 1.1 = 770 deliveries are to be expected, so the bounds of 600 and 850 below
  // leave ample room for another seed.
  MemNetwork::Options lossy{.loss = 0.3, .duplicate = 0.1, .reorder = 0.1, .seed = 42};
  auto one = Deliveries(lossy, 1000);
  EXPECT_EQ(one, Deliveries(lossy, 1000)) << "same seed, same fate";
  lossy.seed = 43;
  EXPECT_NE(one, Deliveries(lossy, 1000));
  EXPECT_GT(one.size(), 600u);
  EXPECT_LT(one.size(), 850u);

  BindPair pair({.loss = 0.5, .seed = 7});
  pair.a->Open(0);
  pair.b->Open(0);
  for (int i = 0; i < 200; ++i) SendText(*pair.a, pair.b->Local4(), "x");
  auto s = pair.net->Stats();
  EXPECT_EQ(s.sent, 200u);
  // Without duplicates, and with a queue that holds them all, each datagram is either lost or
  // delivered. The mean loss is 100 with a deviation of about 7, well inside the limits below.
  EXPECT_EQ(s.lost + s.delivered, 200u);
  EXPECT_GT(s.lost, 60u);
  EXPECT_LT(s.lost, 140u);
}

TEST(MemNetwork, FullSocketQueueDrops) {
  BindPair pair({.socket_queue = 4});
  pair.a->Open(0);
  pair.b->Open(0);
  // Nobody receives, so the first 4 fill the queue and the other 6 are discarded; the newest are
  // dropped, not the oldest replaced, as delivered stays at 4.
  for (int i = 0; i < 10; ++i) SendText(*pair.a, pair.b->Local4(), "x");
  EXPECT_EQ(pair.net->Stats().delivered, 4u);
  EXPECT_EQ(pair.net->Stats().queue_full, 6u);
}

TEST(MemBind, ConcurrentSendersReceiverAndClose) {
  constexpr int kSenders = 4, kEach = 500;
  // The queue can take all 2000 datagrams. With a smaller one a slow receiver would cause drops
  // and then wait forever for the full count.
  BindPair pair({.socket_queue = kSenders * kEach});
  pair.a->Open(0);
  auto ob = pair.b->Open(0);
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_FALSE(SendText(*pair.a, pair.b->Local4(), std::to_string(s * kEach + i)));
      }
    });
  }
  // Highest value seen per sender. Dividing a value by kEach gives its sender: 1203 / 500 is 2,
  // and it is that sender's item 203. Order between senders is left open.
  std::vector<int> last(kSenders, -1);
  int got = 0;
  std::thread receiver([&] {
    for (;;) {
      auto r = ReceiveOnce(ob.fns[0]);
      if (r.r.err) {
        EXPECT_TRUE(r.r.err.Is(conn::ErrNetClosed()));
        return;
      }
      int v = std::stoi(r.data);
      EXPECT_GT(v, last[v / kEach]) << "one sender's datagrams keep their order";
      last[v / kEach] = v;
      if (++got == kSenders * kEach) break;
    }
  });
  for (auto& t : senders) t.join();
  // got and last are plain variables: the receiver thread alone touches them until this join,
  // after which got may be read.
  receiver.join();
  EXPECT_EQ(got, kSenders * kEach);

  // Sends racing a Close either go out or fail with the closed error; nothing else.
  std::atomic<bool> stop{false};
  std::thread racer([&] {
    // Nobody reads from b any more, so its queue may fill up; that must not show as a send error,
    // since any error here has to be the closed one.
    while (!stop) {
      base::Error e = SendText(*pair.a, pair.b->Local4(), "r");
      if (e) {
        EXPECT_TRUE(e.Is(conn::ErrNetClosed())) << e.Message();
        return;
      }
    }
  });
  std::thread closer([&] { pair.a->Close(); });
  closer.join();
  // Ends the loop even if no send has failed; normally the first send after the close has already
  // done so.
  stop = true;
  racer.join();
}

TEST(MemBind, AloneKeepsItsSendsAndRecordsEveryCall) {
  // Built without a network, the bind has nobody to deliver to and keeps its sends for inspection
  // instead.
  MemBind b;
  const base::AddrPort peer = base::AddrPort::Parse("192.0.2.1:51820").value;
  ASSERT_FALSE(SendText(b, peer, "before"));  // closed, and kept all the same
  // Scripted errors come out of the receive functions before anything else, so the first receive
  // below returns at once and does not block.
  b.ScriptReceiveErrors({base::Error::New("try again")});
  auto o = b.Open(0);
  ASSERT_FALSE(o.err);
  // Asked for any port, a bind standing alone reports a fixed one, so tests can rely on the
  // number.
  EXPECT_EQ(o.port, 51820);
  ASSERT_EQ(o.fns.size(), 2u);
  EXPECT_TRUE(b.Open(7).err.Is(conn::ErrBindAlreadyOpen()));
  ASSERT_FALSE(SendText(b, peer, "after"));
  auto sent = b.Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].dst, peer);
  EXPECT_EQ(sent[1].src, b.Local4());
  EXPECT_EQ(sent[1].data, Bytes("after"));

  EXPECT_EQ(ReceiveOnce(o.fns[0]).r.err.Message(), "try again");
  // Has to come before the next receives: the script is used up and nothing can arrive, so they
  // would block.
  EXPECT_FALSE(b.Close());
  EXPECT_TRUE(ReceiveOnce(o.fns[0]).r.err.Is(conn::ErrNetClosed()));
  EXPECT_TRUE(ReceiveOnce(o.fns[1]).r.err.Is(conn::ErrNetClosed()));
  EXPECT_EQ(b.ReceiveCalls(), 2);

  const base::Error markErr = base::Error::New("operation not permitted");
  const base::Error closeErr = base::Error::New("close failed");
  EXPECT_FALSE(b.SetMark(3));
  b.SetMarkError(markErr);
  EXPECT_TRUE(b.SetMark(4).Is(markErr));
  b.SetCloseError(closeErr);
  EXPECT_TRUE(b.Close().Is(closeErr));
  // Opens lists the requested ports, the refused 7 included, while OpenCount counts successes.
  // Marks likewise keeps the value whose call failed.
  EXPECT_EQ(b.Opens(), (std::vector<uint16_t>{0, 7}));
  EXPECT_EQ(b.OpenCount(), 1);
  EXPECT_EQ(b.Marks(), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(b.Closes(), 2);  // the second on a closed bind
}

TEST(MemBind, AnyPortAndNoReceiveFunctionsOnANetwork) {
  auto net = MemNetwork::Create();
  // any_port is what Open(0) hands out. Without receive functions the bind can still send, and its
  // datagrams carry that port as their source.
  MemBind a(net, fakes::TestAddr4(1), base::Addr(), {.any_port = 40000, .receive_functions = false});
  MemBind b(net, fakes::TestAddr4(2), base::Addr());
  auto oa = a.Open(0);
  ASSERT_FALSE(oa.err);
  EXPECT_EQ(oa.port, 40000);
  EXPECT_TRUE(oa.fns.empty());
  auto ob = b.Open(0);
  ASSERT_FALSE(ob.err);
  ASSERT_FALSE(SendText(a, b.Local4(), "hi"));
  EXPECT_EQ(ReceiveOnce(ob.fns[0]).from, "198.18.0.1:40000");
  EXPECT_TRUE(a.Sent().empty());  // only a bind standing alone keeps what it sends
}

TEST(MemBind, ShareForwards) {
  BindPair pair;
  // The wrapper can be given to code that wants sole ownership of a bind, while the test keeps
  // pair.a to look at the state behind it.
  std::unique_ptr<conn::Bind> shared = fakes::Share(pair.a);
  auto o = shared->Open(0);
  ASSERT_FALSE(o.err);
  EXPECT_TRUE(pair.a->IsOpen());
  EXPECT_FALSE(shared->SetMark(7));
  EXPECT_EQ(pair.a->Mark(), 7u);
  shared->Close();
  EXPECT_FALSE(pair.a->IsOpen());
}

}  // namespace

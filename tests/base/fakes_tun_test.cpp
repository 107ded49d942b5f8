/*
 * Exercises the in-memory tunnel device, with the test playing the operating system on its far
 * side. Packets and errors injected by the test come out of Read in order, packets passed to Write
 * are collected for the test, and events go through a queue of their own. Read blocks while
 * nothing is queued, so tests either inject first or read on a second thread. Close ends reading,
 * writing, injecting and new events, but events already queued can still be taken.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fakes/mem_tun.h"

namespace {

using namespace std::chrono_literals;
using fakes::MemTun;

// Each byte is seed plus its index modulo 256, so a shifted or misplaced copy shows up as a
// mismatch.
std::vector<uint8_t> Packet(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i);
  return p;
}

// Reads with a batch of one. size is written even on failure and then holds whatever Read left
// there, -1 if untouched.
base::Result<int> ReadOne(MemTun& t, std::vector<uint8_t>& buf, int& size, int offset) {
  std::span<uint8_t> bufs[1] = {buf};
  int sizes[1] = {-1};
  auto r = t.Read(bufs, sizes, offset);
  size = sizes[0];
  return r;
}

TEST(MemTun, ReadPlacesPacketAtOffsetAndTruncatesToRoom) {
  // The size is the smaller of the packet and the room behind the offset: 2001 bytes meet 2016 -
  // 16 = 2000 and lose one. With no room at all the packet is still consumed, with size 0, and
  // counts as truncated.
  struct Case {
    size_t packet, buffer;
    int offset;
    int want_size;
    bool truncated;
  } cases[] = {
      {100, 2016, 16, 100, false},
      {2000, 2016, 16, 2000, false},
      {2001, 2016, 16, 2000, true},
      {1984, 2016, 48, 1968, true},
      {0, 2016, 16, 0, false},
      {10, 16, 16, 0, true},
  };
  for (const auto& c : cases) {
    MemTun t;
    auto pkt = Packet(c.packet, 7);
    ASSERT_TRUE(t.Inject(pkt));
    // The filler makes a write before the offset visible; callers keep that space for a header of
    // their own.
    std::vector<uint8_t> buf(c.buffer, 0xEE);
    int size = -1;
    auto [n, err] = ReadOne(t, buf, size, c.offset);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(size, c.want_size) << c.packet << "/" << c.buffer << "/" << c.offset;
    EXPECT_EQ(t.Truncated(), c.truncated ? 1u : 0u);
    for (int i = 0; i < c.offset && i < static_cast<int>(buf.size()); ++i) ASSERT_EQ(buf[i], 0xEE) << "wrote before offset";
    EXPECT_TRUE(std::equal(pkt.begin(), pkt.begin() + size, buf.begin() + c.offset));
  }
}

TEST(MemTun, BatchReadTakesWhatIsQueuedAndErrorsKeepTheirPlace) {
  MemTun t;
  t.SetBatchSize(4);
  EXPECT_EQ(t.BatchSize(), 4);
  base::Error failed = base::Error::New("adapter failed");
  t.Inject(Packet(10, 1));
  t.Inject(Packet(20, 2));
  t.InjectReadError(failed);
  t.Inject(Packet(30, 3));

  std::vector<std::vector<uint8_t>> store(4, std::vector<uint8_t>(2016));
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<int> sizes(4, -1);
  // There is room for four, but the batch stops at the queued error, so the two packets before it
  // are not lost with it.
  auto r1 = t.Read(bufs, sizes, 0);
  EXPECT_FALSE(r1.err);
  EXPECT_EQ(r1.value, 2);
  EXPECT_EQ(sizes[0], 10);
  EXPECT_EQ(sizes[1], 20);
  // The error comes alone with a count of 0 and is used up, and the packet behind it is next.
  auto r2 = t.Read(bufs, sizes, 0);
  EXPECT_TRUE(r2.err.Is(failed));
  EXPECT_EQ(r2.value, 0);
  auto r3 = t.Read(bufs, sizes, 0);
  EXPECT_EQ(r3.value, 1);
  EXPECT_EQ(sizes[0], 30);
  // Packets count, the error does not.
  EXPECT_EQ(t.PacketsRead(), 3u);
}

TEST(MemTun, CloseUnblocksReadAndEndsEverything) {
  MemTun t;
  // Sent before Close on purpose, to see below that closing does not discard it.
  ASSERT_TRUE(t.SendEvent(tun::EventRequestUp));
  std::atomic<bool> returned{false};
  // Not atomic: the reader writes it and the test reads it after the join.
  base::Error got;
  std::thread reader([&] {
    std::vector<uint8_t> buf(2016);
    int size;
    got = ReadOne(t, buf, size, 16).err;
    returned = true;
  });
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(returned.load()) << "Read must block while nothing is queued";
  EXPECT_FALSE(t.Close());
  reader.join();
  EXPECT_TRUE(got.Is(tun::ErrClosedFile()));

  EXPECT_FALSE(t.Close());  // idempotent
  std::vector<uint8_t> buf(2016);
  int size;
  EXPECT_TRUE(ReadOne(t, buf, size, 16).err.Is(tun::ErrClosedFile()));
  std::span<uint8_t> bufs[1] = {buf};
  auto w = t.Write(bufs, 16);
  EXPECT_TRUE(w.err.Is(tun::ErrClosedFile()));
  EXPECT_EQ(w.value, 0);
  EXPECT_FALSE(t.Inject(Packet(1, 1)));
  EXPECT_FALSE(t.SendEvent(tun::EventRequestDown));
  // The event sent before Close still drains, then the queue reports closed.
  EXPECT_EQ(t.Events().Pop(), tun::EventRequestUp);
  // An empty result means closed and drained, which is how an event loop learns to stop.
  EXPECT_FALSE(t.Events().Pop().has_value());
}

TEST(MemTun, ReadErrorWakesBlockedReader) {
  MemTun t;
  base::Error failed = base::Error::New("adapter failed");
  std::thread reader([&] {
    std::vector<uint8_t> buf(2016);
    int size;
    EXPECT_TRUE(ReadOne(t, buf, size, 0).err.Is(failed));
  });
  // Works whichever thread comes first: a reader already waiting is woken, and one that starts
  // later finds the error set.
  t.SetReadError(failed);
  reader.join();
  // Must be cleared before reading again, as this error belongs to the device and not to a place
  // in the queue.
  t.SetReadError({});
  t.Inject(Packet(5, 0));
  std::vector<uint8_t> buf(2016);
  int size;
  EXPECT_EQ(ReadOne(t, buf, size, 0).value, 1);
}

TEST(MemTun, WriteCollectsCopiesFromOffset) {
  MemTun t;
  std::thread writer([&] {
    for (int i = 0; i < 3; ++i) {
      // Lengths are 40, 41 and 42; Write leaves out the first 16 bytes, so 24, 25 and 26 are kept.
      std::vector<uint8_t> buf = Packet(40 + i, static_cast<uint8_t>(i));
      std::span<uint8_t> bufs[1] = {buf};
      auto r = t.Write(bufs, 16);
      EXPECT_EQ(r.value, 1);
      EXPECT_FALSE(r.err);
      buf.assign(buf.size(), 0);  // the fake kept its own copy
    }
  });
  // Waits for the count with a generous limit, which is spent only when something is broken.
  ASSERT_TRUE(t.WaitWritten(3, 10s));
  writer.join();
  auto w = t.Written();
  ASSERT_EQ(w.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    auto full = Packet(40 + i, static_cast<uint8_t>(i));
    EXPECT_EQ(w[i], std::vector<uint8_t>(full.begin() + 16, full.end()));
  }
  EXPECT_FALSE(t.WaitWritten(4, 1ms));
  // Taking empties the list, but the total of packets written stays at 3.
  EXPECT_EQ(t.TakeWritten().size(), 3u);
  EXPECT_TRUE(t.Written().empty());
  EXPECT_EQ(t.PacketsWritten(), 3u);

  base::Error full = base::Error::New("no buffer space");
  t.SetWriteError(full);
  std::vector<uint8_t> buf(64);
  std::span<uint8_t> bufs[1] = {buf};
  EXPECT_TRUE(t.Write(bufs, 16).err.Is(full));
  // A refused write does not count.
  EXPECT_EQ(t.PacketsWritten(), 3u);
}

TEST(MemTun, MtuNameAndSharing) {
  auto t = std::make_shared<MemTun>("osk-a", 1400);
  EXPECT_EQ(t->MTU().value, 1400);
  t->SetMTU(1280);
  EXPECT_EQ(t->MTU().value, 1280);
  base::Error bad = base::Error::New("mtu query failed");
  t->SetMTUError(bad);
  EXPECT_TRUE(t->MTU().err.Is(bad));
  EXPECT_EQ(t->Name().value, "osk-a");

  std::unique_ptr<tun::Device> shared = fakes::Share(t);
  t->Inject(Packet(3, 9));
  std::vector<uint8_t> buf(100);
  std::span<uint8_t> bufs[1] = {buf};
  int sizes[1];
  EXPECT_EQ(shared->Read(bufs, sizes, 0).value, 1);
  // The same queue object, not a copy: an event sent on t reaches whoever listens through the
  // wrapper.
  EXPECT_EQ(&shared->Events(), &t->Events());
  shared->Close();
  EXPECT_TRUE(t->IsClosed());
}

}  // namespace

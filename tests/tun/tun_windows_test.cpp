// NativeTun over the wintun.dll stand-in, which sits beside this test program (never beside the
// engine); packets travel through the stand-in's UDP test channel.
#if defined(_WIN32)
#include "tun/tun_windows.h"

#include "wintun_standin/standin_channel.h"  // winsock2.h before windows.h

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "device/log_capture.h"

namespace {

using namespace std::chrono_literals;

// Size of a whole buffer, offset included; a packet can use what remains, such as 2016 - 16 = 2000
// bytes.
constexpr size_t kBufferSize = 2016;

// Fills byte i with seed + 7i modulo 256, so shifted, cut or swapped packets show up in a
// comparison; packet(3, 1) is 0x45, 8, 15. The first byte is overwritten to look like an IPv4
// header, so one-byte packets are equal whatever their seed.
std::vector<uint8_t> packet(size_t n, uint8_t seed) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(seed + i * 7);
  if (n > 0) p[0] = 0x45;
  return p;
}

// Channel payloads are compared as strings; building from iterators keeps zero bytes, which a C
// string would stop at.
std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// Packet `i` of a sequence: its own length and its number in the identification field, so that a
// lost, repeated or reordered packet shows.
std::vector<uint8_t> numbered(size_t i) {
  auto p = packet(40 + (i * 37) % 1400, static_cast<uint8_t>(i));
  p[4] = static_cast<uint8_t>(i >> 8);
  p[5] = static_cast<uint8_t>(i);
  return p;
}

std::vector<std::vector<uint8_t>> numberedRange(size_t from, size_t to) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = from; i < to; ++i) out.push_back(numbered(i));
  return out;
}

bool signalled(intptr_t handle) { return WaitForSingleObject(reinterpret_cast<HANDLE>(handle), 0) == WAIT_OBJECT_0; }

// Sets an environment variable of this process for one scope.
class ScopedEnv {
 public:
  // Keeps the pointer and not a copy of the name, so the name must outlive the object, as a string
  // literal does.
  ScopedEnv(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name_, value.c_str());
  }
  // Removes the variable; a value it had before the scope is not put back.
  ~ScopedEnv() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
};

// Joins `t`; a fault that leaves it blocked ends the test program within `limit` instead of
// stalling the suite until its timeout.
void joinWithin(std::thread& t, const char* what, std::chrono::seconds limit = std::chrono::seconds(10)) {
  std::atomic<bool> joined{false};
  std::thread watchdog([&] {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!joined.load()) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
        std::fflush(stderr);
        // _Exit skips destructors and exit handlers, which could themselves wait on the stuck
        // thread. Nothing else would flush the message, hence the explicit fflush.
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  t.join();
  // Set after the join has returned, so the watchdog leaves its loop within one 10 ms sleep and
  // can be joined in turn.
  joined = true;
  watchdog.join();
}

class NativeTunTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(channel.Ok()); }

  // Takes the 'A' and 'S' reports of a successful creation off the channel, so a test starts with
  // those already consumed. On failure it returns null after recording the error, and callers
  // assert on the pointer.
  std::unique_ptr<tun::Device> create(int mtu = 0, const tun::AdapterGUID* guid = nullptr) {
    auto [dev, err] = tun::CreateTUNWithRequestedGUID(name, guid, mtu, verbose.Writer());
    EXPECT_FALSE(err) << err.Message();
    if (dev) {
      EXPECT_TRUE(channel.Next('A'));
      EXPECT_TRUE(channel.Next('S'));
    }
    return std::move(dev);
  }

  // One Read into a fresh buffer: the packet read (empty on error) and the error.
  std::pair<std::vector<uint8_t>, base::Error> readOne(tun::Device& dev, int offset) {
    std::vector<uint8_t> buf(kBufferSize, 0xEE);
    std::span<uint8_t> bufs[1] = {buf};
    int sizes[1] = {-1};
    auto [n, err] = dev.Read(bufs, sizes, offset);
    // A Read that reports no error but a count other than 1 comes back as an empty packet with an
    // empty error, so callers compare the packet as well as the error.
    if (err || n != 1) return {{}, err};
    return {std::vector<uint8_t>(buf.begin() + offset, buf.begin() + offset + sizes[0]), {}};
  }

  // One Read (or ReadQueued, `wait` false) into `slots` fresh buffers, bounded by a watchdog: the
  // packets in slot order (empty on error) and the error.
  std::pair<std::vector<std::vector<uint8_t>>, base::Error> readBatch(tun::Device& dev, size_t slots, int offset,
                                                                     bool wait = true) {
    std::vector<std::vector<uint8_t>> bufs(slots, std::vector<uint8_t>(kBufferSize, 0xEE));
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    std::vector<int> sizes(slots, -1);
    base::Result<int> r;
    std::thread reader([&] { r = wait ? dev.Read(spans, sizes, offset) : dev.ReadQueued(spans, sizes, offset); });
    joinWithin(reader, wait ? "Read" : "ReadQueued");
    std::vector<std::vector<uint8_t>> got;
    if (r.err) return {got, r.err};
    EXPECT_GE(r.value, 0);
    EXPECT_LE(static_cast<size_t>(r.value), slots);
    for (size_t i = 0; i < static_cast<size_t>(std::max(r.value, 0)) && i < slots; ++i) {
      EXPECT_GE(sizes[i], 0) << "slot " << i;
      if (sizes[i] < 0) break;
      got.emplace_back(bufs[i].begin() + offset, bufs[i].begin() + offset + sizes[i]);
    }
    return {got, {}};
  }

  // Puts the packets into the receive ring, in order; they are all there when it returns. The
  // stand-in confirms every few, so that its socket never holds more than it can take.
  void injectAll(const std::vector<std::vector<uint8_t>>& packets) {
    for (size_t i = 0; i < packets.size(); ++i) {
      channel.Inject(packets[i]);
      if (i % 32 == 31) {
        ASSERT_TRUE(channel.Control('Y'));
      }
    }
    ASSERT_TRUE(channel.Control('Y'));
  }

  // Places each packet behind `offset` bytes of 0xAA, so a 60-byte packet at offset 16 sits in a
  // 76-byte buffer. If the device sent from the wrong position, the filler would appear in the
  // payload.
  base::Result<int> write(tun::Device& dev, const std::vector<std::vector<uint8_t>>& packets, int offset) {
    std::vector<std::vector<uint8_t>> bufs;
    for (const auto& p : packets) {
      std::vector<uint8_t> b(static_cast<size_t>(offset) + p.size(), 0xAA);
      std::copy(p.begin(), p.end(), b.begin() + offset);
      bufs.push_back(std::move(b));
    }
    // The spans point into bufs, which therefore has to stay alive and unchanged until Write
    // returns.
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    return dev.Write(spans, offset);
  }

  standin::Channel channel;
  devicetest::LogCapture verbose;
  std::string name = "osk-wintun-test";
};

TEST_F(NativeTunTest, CreationAsksForTessaronAndTheRingAndReportsTheMTU) {
  struct Case {
    int mtu;
    int want;
  };
  for (Case c : {Case{0, 1420}, Case{-1, 1420}, Case{1280, 1280}, Case{9000, 9000}}) {
    SCOPED_TRACE(c.mtu);
    auto [dev, err] = tun::CreateTUNWithRequestedGUID(name, nullptr, c.mtu);
    ASSERT_FALSE(err) << err.Message();
    auto a = channel.Next('A');
    ASSERT_TRUE(a);
    EXPECT_EQ(a->payload, name + "\nTessaron\n");
    auto s = channel.Next('S');
    ASSERT_TRUE(s);
    EXPECT_EQ(s->payload, "8388608");
    EXPECT_EQ(dev->MTU().value, c.want);
    EXPECT_EQ(dev->Name().value, name);
    EXPECT_EQ(dev->BatchSize(), 128);
    EXPECT_FALSE(dev->Close());
    EXPECT_TRUE(channel.Next('E'));
    EXPECT_TRUE(channel.Next('C'));
    // The stored answers outlive the adapter.
    EXPECT_EQ(dev->MTU().value, c.want);
    EXPECT_EQ(dev->Name().value, name);
  }
}

TEST_F(NativeTunTest, RequestedGUIDReachesTheLibrary) {
  // The bytes within each field differ, so a field written in the wrong byte order would change
  // the text. In that text the first two of the eight trailing bytes form a group of their own.
  const tun::AdapterGUID guid{0x01234567, 0x89AB, 0xCDEF, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
  auto [dev, err] = tun::CreateTUNWithRequestedGUID("osk-wintun-guid", &guid, 0);
  ASSERT_FALSE(err) << err.Message();
  auto a = channel.Next('A');
  ASSERT_TRUE(a);
  EXPECT_EQ(a->payload, "osk-wintun-guid\nTessaron\n{01234567-89AB-CDEF-0123-456789ABCDEF}");
}

TEST_F(NativeTunTest, DroppingTheDeviceRemovesTheAdapter) {
  auto dev = create();
  ASSERT_TRUE(dev);
  // No Close was called, so the destructor has to produce the same two reports that Close does.
  dev.reset();
  EXPECT_TRUE(channel.Next('E'));
  EXPECT_TRUE(channel.Next('C'));
}

TEST_F(NativeTunTest, PacketsTravelBothWaysWhole) {
  auto dev = create();
  ASSERT_TRUE(dev);
  const int offset = 16 + 32;  // header room and a transport padding of 32
  // The sizes run from a single byte to 2016 - 48 = 1968, which fills the room after the offset
  // exactly. That last one must still pass whole, and the drop counter checked at the end must
  // stay at 0.
  for (size_t n : {size_t{1}, size_t{20}, size_t{1420}, kBufferSize - 48}) {
    SCOPED_TRACE(n);
    auto p = packet(n, static_cast<uint8_t>(n));
    channel.Inject(p);
    auto [got, err] = readOne(*dev, offset);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(got, p);
  }
  const std::vector<std::vector<uint8_t>> out = {packet(60, 1), packet(1984, 2), packet(84, 3)};
  auto [n, err] = write(*dev, out, 16);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(n, 3);
  for (const auto& p : out) {
    auto d = channel.Next('P');
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, text(p));
  }
  EXPECT_EQ(dynamic_cast<tun::NativeTun&>(*dev).DroppedOversize(), 0u);
}

// A packet past the room after the offset would reach the tunnel cut short as if it were whole.
TEST_F(NativeTunTest, PacketLongerThanTheRoomIsDroppedCountedAndLogged) {
  auto dev = create();
  ASSERT_TRUE(dev);
  const int offset = 32;
  // With 2016 - 32 = 1984 bytes of room, 1985 is the smallest size that is dropped and 1984 the
  // largest that passes.
  const size_t room = kBufferSize - offset;
  const auto tooLong = packet(room + 1, 9);
  const auto fits = packet(room, 10);
  channel.Inject(tooLong);
  channel.Inject(packet(60000, 11));
  channel.Inject(fits);
  // One Read passes over both oversized packets and returns the third, so the caller sees neither
  // an error nor an empty result for the drops.
  auto [got, err] = readOne(*dev, offset);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(got, fits);
  EXPECT_EQ(dynamic_cast<tun::NativeTun&>(*dev).DroppedOversize(), 2u);
  auto lines = verbose.Lines();
  // There is one line for each dropped packet; the first has to name both the packet's size and
  // the room it had.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(std::to_string(room + 1)), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(std::to_string(room)), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("60000"), std::string::npos) << lines[1];
}

TEST_F(NativeTunTest, FullSendRingDropsPacketsAndWriteStillSucceeds) {
  // Room for two 1000-byte packets (4 bytes of slot header each, 4-byte aligned).
  ScopedEnv cap(L"OSKAVEL_WINTUN_RING_CAPACITY", L"2008");
  auto dev = create();
  ASSERT_TRUE(dev);
  // Between 'H' and 'R' sent packets stay in the ring, so two of them fill it. Without the hold
  // the ring could drain between sends, and the third packet would find room.
  ASSERT_TRUE(channel.Control('H'));
  const std::vector<std::vector<uint8_t>> out = {packet(1000, 1), packet(1000, 2), packet(1000, 3)};
  auto [n, err] = write(*dev, out, 16);
  EXPECT_FALSE(err) << err.Message();
  // The count includes the dropped packet: it tells how many packets were dealt with, not how many
  // went out.
  EXPECT_EQ(n, 3);
  ASSERT_TRUE(channel.Control('R'));
  for (int i = 0; i < 2; ++i) {
    auto d = channel.Next('P');
    ASSERT_TRUE(d);
    EXPECT_EQ(d->payload, text(out[static_cast<size_t>(i)]));
  }
  // Absence can be shown only by waiting, so this passes an explicit short limit.
  EXPECT_FALSE(channel.Next('P', 200ms)) << "the third packet was dropped";
  // With the ring drained there is room again.
  auto [n2, err2] = write(*dev, {packet(1000, 4)}, 16);
  EXPECT_FALSE(err2);
  EXPECT_EQ(n2, 1);
  auto d = channel.Next('P');
  ASSERT_TRUE(d);
  EXPECT_EQ(d->payload, text(packet(1000, 4)));
}

// Whatever sleeps on a quiet adapter wakes when it closes: a Read of a full batch, WaitReadable,
// and a wait on the ready handle as one shared wait would do it (the handle outlives the session).
TEST_F(NativeTunTest, CloseWakesWhatSleepsAndEverythingAfterIsClosed) {
  enum Sleeper { kRead, kWaitReadable, kReadyHandle };
  for (Sleeper sleeper : {kRead, kWaitReadable, kReadyHandle}) {
    SCOPED_TRACE(sleeper);
    auto dev = create();
    ASSERT_TRUE(dev);
    const intptr_t ready = dev->ReadyHandle();
    std::atomic<bool> returned{false};
    base::Error sleepErr;
    DWORD waited = WAIT_FAILED;
    std::thread sleeping([&] {
      switch (sleeper) {
        case kRead:
          sleepErr = readBatch(*dev, 128, 16).second;
          break;
        case kWaitReadable:
          sleepErr = dev->WaitReadable();
          break;
        case kReadyHandle:
          waited = WaitForSingleObject(reinterpret_cast<HANDLE>(ready), INFINITE);
          break;
      }
      returned = true;
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(returned.load());
    std::thread closer([&] { EXPECT_FALSE(dev->Close()); });
    joinWithin(closer, "Close with a waiter asleep");
    joinWithin(sleeping, "the sleeping waiter");
    if (sleeper == kReadyHandle) {
      EXPECT_EQ(waited, WAIT_OBJECT_0);
    } else {
      EXPECT_TRUE(sleepErr.Is(tun::ErrClosedFile())) << sleepErr.Message();
    }
    EXPECT_TRUE(channel.Next('E'));
    EXPECT_TRUE(channel.Next('C'));

    EXPECT_FALSE(dev->Close());
    EXPECT_TRUE(readOne(*dev, 16).second.Is(tun::ErrClosedFile()));
    EXPECT_TRUE(readBatch(*dev, 128, 16, false).second.Is(tun::ErrClosedFile()));
    EXPECT_TRUE(dev->WaitReadable().Is(tun::ErrClosedFile()));
    auto [n, err] = write(*dev, {packet(40, 1)}, 16);
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(err.Is(tun::ErrClosedFile()));
    EXPECT_EQ(err.Message(), "file already closed");
    // Still the same live handle, and readable for good: a shared wait comes to read the closed error.
    EXPECT_EQ(dev->ReadyHandle(), ready);
    EXPECT_TRUE(signalled(ready));
  }
}

TEST_F(NativeTunTest, EventsYieldNothingUntilCloseThenReportClosed) {
  auto dev = create();
  ASSERT_TRUE(dev);
  tun::EventQueue& events = dev->Events();
  EXPECT_EQ(&events, &dev->Events());
  EXPECT_FALSE(events.TryPop());
  EXPECT_FALSE(events.Closed());
  // Starts out holding a value, so an empty result proves that Pop returned nothing.
  std::optional<tun::Event> got = tun::Event{-1};
  // Pop may begin before or after the Close below; in both cases it has to come back empty.
  std::thread eventReader([&] { got = events.Pop(); });
  dev->Close();
  eventReader.join();
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(events.Closed());
}

// A read takes what already waits, up to its slots, and leaves the rest for the next; it never
// waits for more once it has one (a read that did would stall on the ring left empty).
TEST_F(NativeTunTest, ReadTakesWhatWaitsUpToItsSlots) {
  struct Case {
    size_t waiting;
    size_t slots;
    std::vector<size_t> reads;  // packets each read returns
  };
  const Case cases[] = {
      {1, 128, {1}},
      {127, 128, {127}},
      {128, 128, {128}},
      {300, 128, {128, 128, 44}},
      {3, 1, {1, 1, 1}},
  };
  auto dev = create();
  ASSERT_TRUE(dev);
  const int offset = 16 + 32;
  size_t next = 0;  // packets keep their numbers across the cases
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.waiting << " waiting, " << c.slots << " slots");
    const auto waiting = numberedRange(next, next + c.waiting);
    injectAll(waiting);
    size_t at = 0;
    for (size_t want : c.reads) {
      auto [got, err] = readBatch(*dev, c.slots, offset);
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(got.size(), want);
      for (size_t i = 0; i < want; ++i) EXPECT_EQ(got[i], waiting[at + i]) << "packet " << at + i;
      at += want;
    }
    auto [rest, err] = readBatch(*dev, c.slots, offset, false);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_TRUE(rest.empty()) << rest.size() << " more than were put in";
    next += c.waiting;
  }
  EXPECT_EQ(dynamic_cast<tun::NativeTun&>(*dev).DroppedOversize(), 0u);
}

// A packet too long for its slot is dropped and logged where it lies in the batch; the next packet
// takes that slot, so the batch has no hole and keeps its order.
TEST_F(NativeTunTest, PacketTooLongInTheMidstOfABatchIsDroppedAndTheRestDelivered) {
  const int offset = 32;
  const size_t room = kBufferSize - offset;
  constexpr size_t kTooLong = ~size_t{0};
  constexpr size_t kHuge = ~size_t{1};
  struct Case {
    const char* name;
    std::vector<size_t> ring;                // numbered packets, kTooLong (room + 1) or kHuge (60000 bytes)
    size_t slots;
    std::vector<std::vector<size_t>> reads;  // the numbered packets each read returns
  };
  const Case cases[] = {
      {"two in the midst", {0, 1, kTooLong, 2, kHuge, 3}, 128, {{0, 1, 2, 3}}},
      {"the batch fills past it", {0, kTooLong, 1, 2, 3}, 3, {{0, 1, 2}, {3}}},
      {"first and last", {kTooLong, 0, 1, kHuge}, 128, {{0, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    verbose.Clear();
    auto dev = create();
    ASSERT_TRUE(dev);
    std::vector<std::vector<uint8_t>> ring;
    std::vector<std::string> dropped;  // the size each log line names
    for (size_t r : c.ring) {
      const size_t n = r == kTooLong ? room + 1 : r == kHuge ? 60000 : 0;
      ring.push_back(n ? packet(n, 9) : numbered(r));
      if (n) dropped.push_back(std::to_string(n));
    }
    injectAll(ring);
    for (const auto& want : c.reads) {
      auto [got, err] = readBatch(*dev, c.slots, offset);
      ASSERT_FALSE(err) << err.Message();
      ASSERT_EQ(got.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], numbered(want[i])) << "slot " << i;
    }
    EXPECT_TRUE(readBatch(*dev, c.slots, offset, false).first.empty());
    EXPECT_EQ(dynamic_cast<tun::NativeTun&>(*dev).DroppedOversize(), dropped.size());
    auto lines = verbose.Lines();
    ASSERT_EQ(lines.size(), dropped.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_NE(lines[i].find(dropped[i]), std::string::npos) << lines[i];
      EXPECT_NE(lines[i].find(std::to_string(room)), std::string::npos) << lines[i];
    }
  }
}

// The ring failing after a read took some packets: those are delivered, and the failure reaches
// every later read (also after the library recovers), so neither the packets nor the failure is
// lost, and no failure reads as success.
TEST_F(NativeTunTest, RingFailureInTheMidstOfABatchComesWithTheNextRead) {
  struct Case {
    uint32_t code;
    std::string prefix;  // empty: closed file
  };
  const Case cases[] = {
      {ERROR_HANDLE_EOF, ""},
      {ERROR_INVALID_DATA, "Send ring corrupt"},
      {ERROR_GEN_FAILURE, "Read failed: "},
  };
  auto expectFailure = [](const base::Error& err, const Case& c) {
    ASSERT_TRUE(err);
    if (c.prefix.empty()) {
      EXPECT_TRUE(err.Is(tun::ErrClosedFile())) << err.Message();
    } else {
      EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto dev = create();
    ASSERT_TRUE(dev);
    const auto ring = numberedRange(0, 5);
    injectAll(ring);
    ASSERT_TRUE(channel.Control('F', c.code, 2));
    auto [got, err] = readBatch(*dev, 128, 16);
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], ring[0]);
    EXPECT_EQ(got[1], ring[1]);
    // A waiter is sent to read it.
    EXPECT_TRUE(signalled(dev->ReadyHandle()));
    EXPECT_FALSE(dev->WaitReadable());
    expectFailure(readBatch(*dev, 128, 16, false).second, c);
    ASSERT_TRUE(channel.Control('F', 0));
    expectFailure(readBatch(*dev, 128, 16).second, c);
    dev->Close();
    EXPECT_TRUE(channel.Next('C'));
  }
}

// Close while a read drains the ring: Close waits for it, the read returns what it took, and the
// packets behind stay in the ring.
TEST_F(NativeTunTest, CloseInTheMidstOfADrainReturnsWhatWasTaken) {
  const int offset = 16;
  const auto p = packet(100, 5);
  std::unique_ptr<tun::Device> dev;
  std::thread closer;
  std::atomic<bool> closed{false};
  bool closeReturnedEarly = false;
  // The drop's log line is written in the midst of the drain: there the test closes the device and
  // lets the drain go on once Close has begun (its signal of the ready handle, reset here first).
  auto midDrain = [&](std::string_view) {
    const auto ready = reinterpret_cast<HANDLE>(dev->ReadyHandle());
    ResetEvent(ready);
    closer = std::thread([&] {
      dev->Close();
      closed = true;
    });
    EXPECT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    std::this_thread::sleep_for(50ms);
    closeReturnedEarly = closed.load();
  };
  {
    auto [d, err] = tun::CreateTUNWithRequestedGUID(name, nullptr, 0, midDrain);
    ASSERT_FALSE(err) << err.Message();
    dev = std::move(d);
    ASSERT_TRUE(channel.Next('S'));
  }
  ASSERT_TRUE(channel.Burst(p, 3));
  channel.Inject(packet(kBufferSize, 6));
  ASSERT_TRUE(channel.Burst(p, 10));
  auto [got, err] = readBatch(*dev, 128, offset);
  ASSERT_TRUE(closer.joinable());
  joinWithin(closer, "Close after the drain");
  EXPECT_FALSE(closeReturnedEarly) << "Close returned while a read was in the ring";
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& g : got) EXPECT_EQ(g, p);
  EXPECT_TRUE(readBatch(*dev, 128, offset).second.Is(tun::ErrClosedFile()));
  EXPECT_TRUE(channel.Next('E'));
  EXPECT_TRUE(channel.Next('C'));
}

// The ready handle as a shared wait sees it: unsignalled after a read found the ring empty,
// signalled when a packet arrives, still signalled when a read left packets in the ring.
TEST_F(NativeTunTest, ReadyHandleFollowsTheRing) {
  auto dev = create();
  ASSERT_TRUE(dev);
  ASSERT_TRUE(dev->SplitsRead());
  const intptr_t ready = dev->ReadyHandle();
  ASSERT_NE(ready, -1);
  ASSERT_NE(ready, 0);
  const auto p = packet(80, 3);

  // Nothing waits: no packet, no error, at once.
  auto [none, noneErr] = readBatch(*dev, 128, 16, false);
  EXPECT_FALSE(noneErr) << noneErr.Message();
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(signalled(ready));

  injectAll({p});
  EXPECT_TRUE(signalled(ready));
  EXPECT_EQ(readBatch(*dev, 128, 16, false).first.size(), 1u);
  EXPECT_FALSE(signalled(ready)) << "the read found the ring empty behind the packet";
  EXPECT_TRUE(readBatch(*dev, 128, 16, false).first.empty());
  EXPECT_FALSE(signalled(ready));

  ASSERT_TRUE(channel.Burst(p, 300));
  EXPECT_TRUE(signalled(ready));
  EXPECT_EQ(readBatch(*dev, 128, 16, false).first.size(), 128u);
  EXPECT_TRUE(signalled(ready)) << "packets left behind";
  EXPECT_FALSE(dev->WaitReadable());
  EXPECT_EQ(readBatch(*dev, 128, 16, false).first.size(), 128u);
  EXPECT_TRUE(signalled(ready)) << "packets left behind";
  EXPECT_EQ(readBatch(*dev, 128, 16, false).first.size(), 44u);
  EXPECT_FALSE(signalled(ready));

  // WaitReadable asleep on a quiet ring wakes for a packet.
  std::atomic<bool> woke{false};
  base::Error waitErr;
  std::thread waiter([&] {
    waitErr = dev->WaitReadable();
    woke = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(woke.load());
  channel.Inject(p);
  joinWithin(waiter, "WaitReadable with a packet arriving");
  EXPECT_FALSE(waitErr) << waitErr.Message();
  EXPECT_EQ(readBatch(*dev, 128, 16, false).first.size(), 1u);
}

TEST_F(NativeTunTest, WriteOfABatchArrivesInOrder) {
  auto dev = create();
  ASSERT_TRUE(dev);
  // Small packets, taken as they come: the channel's socket holds a burst of 128 of them.
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < 128; ++i) {
    auto q = packet(40 + i % 60, static_cast<uint8_t>(i));
    q[4] = static_cast<uint8_t>(i);
    out.push_back(std::move(q));
  }
  base::Result<int> r;
  std::thread writer([&] { r = write(*dev, out, 16); });
  for (size_t i = 0; i < out.size(); ++i) {
    auto d = channel.Next('P');
    ASSERT_TRUE(d) << "packet " << i;
    EXPECT_EQ(d->payload, text(out[i])) << "packet " << i;
  }
  joinWithin(writer, "Write of a batch");
  EXPECT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.value, 128);
}

// Close while writers keep going: it returns, and each writer ends with the closed-file error.
TEST_F(NativeTunTest, CloseRacingWritersEndsThemAll) {
  auto dev = create();
  ASSERT_TRUE(dev);
  std::atomic<int> closedSeen{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      // The bound lets a writer end even if it meets no error. It then doesn't add to closedSeen,
      // and the final count falls short of 4.
      for (int i = 0; i < 100000; ++i) {
        auto [n, err] = write(*dev, {packet(100, static_cast<uint8_t>(t))}, 16);
        if (err) {
          if (err.Is(tun::ErrClosedFile()) && n == 0) closedSeen++;
          return;
        }
      }
    });
  }
  // Waits for a first packet to get through, so that Close meets writers already at work.
  EXPECT_TRUE(channel.Next('P'));
  std::thread closer([&] { dev->Close(); });
  joinWithin(closer, "Close racing writers");
  for (auto& w : writers) joinWithin(w, "a writer after Close");
  EXPECT_EQ(closedSeen.load(), 4);
}

// Failures the library reports, by Win32 code: the adapter going away reads as the closed file,
// a corrupt ring and other codes as their errors; a full ring is not an error.
TEST_F(NativeTunTest, LibraryFailuresMapToTheirErrors) {
  struct Case {
    uint32_t code;
    std::string readPrefix;   // empty: closed file
    std::string writePrefix;  // empty: closed file; "-": success
    uint32_t wrappedCode;
  };
  // The same overflow code differs by direction: when sending it means a full ring, so both
  // packets are dropped yet counted as written, while from a Read it is an ordinary failure.
  const Case cases[] = {
      {ERROR_HANDLE_EOF, "", "", 0},
      {ERROR_INVALID_DATA, "Send ring corrupt", "Write failed: ", ERROR_INVALID_DATA},
      {ERROR_GEN_FAILURE, "Read failed: ", "Write failed: ", ERROR_GEN_FAILURE},
      {ERROR_BUFFER_OVERFLOW, "Read failed: ", "-", ERROR_BUFFER_OVERFLOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto dev = create();
    ASSERT_TRUE(dev);
    base::Error readErr;
    std::thread reader([&] { readErr = readOne(*dev, 16).second; });
    std::this_thread::sleep_for(20ms);  // usually asleep by now; either way the failure reaches it
    EXPECT_TRUE(channel.Control('F', c.code));
    joinWithin(reader, "Read after the library failed");
    if (c.readPrefix.empty()) {
      EXPECT_TRUE(readErr.Is(tun::ErrClosedFile())) << readErr.Message();
    } else {
      // Searching backwards from position 0 can match only at the start, so this tests for a
      // prefix.
      EXPECT_EQ(readErr.Message().rfind(c.readPrefix, 0), 0u) << readErr.Message();
      // The corrupt-ring Read error is checked by its text alone; the code in that row applies to
      // the Write error.
      if (c.readPrefix != "Send ring corrupt") {
        EXPECT_EQ(tun::WindowsErrorCode(readErr), c.wrappedCode);
      }
    }
    auto [n, err] = write(*dev, {packet(40, 1), packet(40, 2)}, 16);
    if (c.writePrefix.empty()) {
      EXPECT_EQ(n, 0);
      EXPECT_TRUE(err.Is(tun::ErrClosedFile())) << err.Message();
    } else if (c.writePrefix == "-") {
      EXPECT_EQ(n, 2);
      EXPECT_FALSE(err) << err.Message();
    } else {
      // The first packet already fails, so none of the two counts as written.
      EXPECT_EQ(n, 0);
      EXPECT_EQ(err.Message().rfind(c.writePrefix, 0), 0u) << err.Message();
      EXPECT_EQ(tun::WindowsErrorCode(err), c.wrappedCode);
    }
    dev->Close();
    EXPECT_TRUE(channel.Next('C'));
  }
}

TEST_F(NativeTunTest, CreationFailuresNestTheirCauses) {
  struct Case {
    std::string library;
    const wchar_t* env;  // a stand-in failure switch, or null
    std::vector<std::string> messages;  // outermost first, down to the Windows error
    uint32_t code;
    bool adapterMade;  // and so removed again
  };
  std::vector<Case> cases = {
      {"wintun_absent.dll", nullptr,
       {"Error creating interface: ", "Error loading wintun_absent.dll DLL: ", "Unable to load library: "},
       ERROR_MOD_NOT_FOUND, false},
      {"wintun.dll", L"OSKAVEL_WINTUN_FAIL_CREATE", {"Error creating interface: "}, ERROR_ACCESS_DENIED, false},
      {"wintun.dll", L"OSKAVEL_WINTUN_FAIL_SESSION", {"Error starting session: "}, ERROR_ACCESS_DENIED, true},
  };
  // A library lacking any function the device uses is refused before an adapter is made, whether
  // the function would be needed at creation, in the session or only at Close.
  for (const char* fn : {"WintunCreateAdapter", "WintunCloseAdapter", "WintunStartSession", "WintunEndSession",
                         "WintunGetReadWaitEvent", "WintunReceivePacket", "WintunReleaseReceivePacket",
                         "WintunAllocateSendPacket", "WintunSendPacket", "WintunSetLogger"}) {
    cases.push_back({std::string("wintun_no_") + fn + ".dll", nullptr,
                     {"Error creating interface: ", std::string("Error getting ") + fn + " address: "},
                     ERROR_PROC_NOT_FOUND, false});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library);
    std::unique_ptr<ScopedEnv> env;
    if (c.env) env = std::make_unique<ScopedEnv>(c.env, std::to_wstring(ERROR_ACCESS_DENIED));
    // Twice: a library refused once is refused the same way again, not taken as loaded.
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt);
      auto [dev, err] = tun::CreateTUNFromLibrary(c.library, name, nullptr, 0);
      EXPECT_FALSE(dev);
      ASSERT_TRUE(err);
      base::Error e = err;
      for (const std::string& m : c.messages) {
        ASSERT_TRUE(e);
        EXPECT_EQ(e.Message().rfind(m, 0), 0u) << e.Message();
        e = e.Unwrap();
      }
      // Below the last text is the Windows error itself; its wording is the system's own.
      ASSERT_TRUE(e);
      EXPECT_EQ(tun::WindowsErrorCode(e), c.code);
      EXPECT_EQ(tun::WindowsErrorCode(err), c.code);
      if (c.adapterMade) {
        EXPECT_TRUE(channel.Next('A'));
        EXPECT_TRUE(channel.Next('C'));
      }
      // The stand-in reports an adapter before its creation returns: nothing made is left behind.
      EXPECT_FALSE(channel.Next('A', 300ms));
      EXPECT_FALSE(channel.Next('C', 0ms));
    }
  }
}

// The library is taken only from the program's and the system directory: a copy planted in the
// working directory is never loaded.
TEST_F(NativeTunTest, LibraryInTheWorkingDirectoryIsNotLoaded) {
  wchar_t self[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
  std::wstring dir(self);
  dir.resize(dir.find_last_of(L"\\/") + 1);
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring plant = std::wstring(temp) + L"osk-wintun-cwd";
  CreateDirectoryW(plant.c_str(), nullptr);
  const std::wstring planted = plant + L"\\wintun_planted.dll";
  // The planted file is a copy of the library that loads in the other tests, so where it lies is
  // what decides the outcome.
  ASSERT_TRUE(CopyFileW((dir + L"wintun.dll").c_str(), planted.c_str(), FALSE)) << GetLastError();
  wchar_t cwd[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, cwd), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(plant.c_str()));
  auto [dev, err] = tun::CreateTUNFromLibrary("wintun_planted.dll", name, nullptr, 0);
  // The old directory is restored before the checks and the cleanup, because Windows won't remove
  // a directory that is a process's current one.
  SetCurrentDirectoryW(cwd);
  DeleteFileW(planted.c_str());
  RemoveDirectoryW(plant.c_str());
  EXPECT_FALSE(dev);
  // The code shows that the library was not found, as opposed to loaded and then failing later.
  EXPECT_EQ(tun::WindowsErrorCode(err), static_cast<uint32_t>(ERROR_MOD_NOT_FOUND)) << err.Message();
}

TEST_F(NativeTunTest, DriverMessagesGoToTheStandardLog) {
  testing::internal::CaptureStderr();
  auto dev = create();
  // The capture is ended before the assertion, so a failed creation doesn't leave stderr
  // redirected for later tests.
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(dev);
  // Expects a date and time ahead of the message; the optional \r allows for a stream in text
  // mode, which writes line ends as two characters.
  const std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Created adapter osk-wintun-test\r?\n)");
  EXPECT_TRUE(std::regex_search(err, line)) << err;
}

}  // namespace
#endif  // _WIN32

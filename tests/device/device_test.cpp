#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "device/device.h"
#include "device/device_test_peer.h"
#include "device_fakes.h"
#include "fakes/mem_bind.h"

namespace {

using devicetest::FakeTun;
using devicetest::LogCapture;
using Lines = std::vector<std::string>;

// An MTU answer: an error text, or none.
base::Result<int> Mtu(int v, const char* err = nullptr) {
  base::Result<int> r;
  r.value = v;
  if (err) r.err = base::Error::New(err);
  return r;
}

// A device that is still down, with its fakes at hand. Log level 2 lets debug (D) and error (E)
// lines through, 1 only the errors, 0 nothing.
struct Fixture {
  explicit Fixture(int workers = 2, int logLevel = 2) {
    tun = std::make_shared<FakeTun>();
    bind = std::make_shared<fakes::MemBind>();
    device::DeviceOptions opts;
    opts.workers = workers;
    // The device gets a pointer to the fixture's clock, so the clock has to outlive it.
    opts.clock = &clock;
    dev = device::NewDevice(tun, bind, log.Logger(logLevel), opts);
  }
  LogCapture log;
  std::shared_ptr<FakeTun> tun;
  std::shared_ptr<fakes::MemBind> bind;
  base::ManualClock clock{1'000'000'000'000};
  // Declared last and therefore destroyed first, while the log and the clock that the device still
  // uses exist.
  std::shared_ptr<device::Device> dev;
};

TEST(Device, UpAndDownOpenAndCloseTheBind) {
  Fixture f;
  EXPECT_EQ(f.dev->currentState(), device::deviceStateDown);
  EXPECT_FALSE(f.bind->IsOpen());
  // The TUN reader starts with the device's creation, not with Up: nothing has brought the device
  // up yet.
  ASSERT_TRUE(f.log.WaitFor("D Routine: TUN reader - started"));

  EXPECT_FALSE(f.dev->Up());
  EXPECT_TRUE(f.dev->isUp());
  EXPECT_TRUE(f.bind->IsOpen());
  // The first open asks for port 0, which leaves the choice to the bind; the port it reports,
  // 51820, becomes the listen port.
  EXPECT_EQ(f.bind->Opens(), (std::vector<uint16_t>{0}));
  EXPECT_EQ(f.dev->listenPort(), 51820);
  ASSERT_TRUE(f.log.WaitFor("D Routine: receive incoming v4 - started"));
  ASSERT_TRUE(f.log.WaitFor("D Routine: receive incoming v6 - started"));

  EXPECT_FALSE(f.dev->Up());  // already up: nothing happens, nothing is logged
  EXPECT_EQ(f.bind->Opens().size(), 1u);

  EXPECT_FALSE(f.dev->Down());
  EXPECT_FALSE(f.bind->IsOpen());
  // Down waits for the receive workers.
  EXPECT_EQ(f.log.Count("D Routine: receive incoming v4 - stopped"), 1);
  EXPECT_EQ(f.log.Count("D Routine: receive incoming v6 - stopped"), 1);
  // A second Down succeeds as well and adds no line to the list compared at the end.
  EXPECT_FALSE(f.dev->Down());

  // Reopening binds the port that was bound before.
  EXPECT_FALSE(f.dev->Up());
  EXPECT_EQ(f.bind->Opens(), (std::vector<uint16_t>{0, 51820}));

  // Two real Ups give two lines each and the one real Down gives one, five in all; the repeated Up
  // and Down give none.
  EXPECT_EQ(f.log.StateLines(), (Lines{
                                    "D UDP bind has been updated",
                                    "D Interface state was down, requested up, now up",
                                    "D Interface state was up, requested down, now down",
                                    "D UDP bind has been updated",
                                    "D Interface state was down, requested up, now up",
                                }));
}

TEST(Device, NewDeviceSettings) {
  Fixture f;
  const std::shared_ptr<const device::WireProfile> p = device::DeviceTestPeer(*f.dev).profile();
  EXPECT_EQ(p->headers.init, device::UintRange(1, 1));
  EXPECT_EQ(p->headers.response, device::UintRange(2, 2));
  EXPECT_EQ(p->headers.cookie, device::UintRange(3, 3));
  EXPECT_EQ(p->headers.transport, device::UintRange(4, 4));
  EXPECT_EQ(p->paddings.transport, 0u);
  EXPECT_TRUE(p->timings.rekeyTimeoutSec.IsZero());
  EXPECT_TRUE(p->contentPaddingAddition.IsZero());
  EXPECT_TRUE(p->headerProtection.Load().IsZero());
  EXPECT_EQ(p->ipackets.Load(0), nullptr);
  EXPECT_EQ(f.dev->mtu(), 1420);
}

TEST(Device, UpWithFailingBindStaysDown) {
  Fixture f;
  const base::Error inUse = base::Error::New("address in use");
  f.bind->SetOpenError(inUse);
  base::Error err = f.dev->Up();
  // Is looks for the injected error itself, so Up has to hand on the bind's error and not just
  // report a failure.
  EXPECT_TRUE(err.Is(inUse));
  EXPECT_EQ(f.dev->currentState(), device::deviceStateDown);
  EXPECT_EQ(f.dev->listenPort(), 0);
  // The state line is written for a failed request too: it names the state before, the state asked
  // for and the state reached.
  EXPECT_EQ(f.log.StateLines(), (Lines{
                                    "E Unable to update bind: address in use",
                                    "D Interface state was down, requested up, now down",
                                }));
}

TEST(Device, DownReportsBindCloseFailure) {
  Fixture f;
  ASSERT_FALSE(f.dev->Up());
  // Drops the lines of Up, so that the comparison below sees those of Down alone.
  f.log.Clear();
  const base::Error closeFailed = base::Error::New("close failed");
  f.bind->SetCloseError(closeFailed);
  // The close error is returned to the caller, yet the device still ends up down.
  EXPECT_TRUE(f.dev->Down().Is(closeFailed));
  EXPECT_EQ(f.dev->currentState(), device::deviceStateDown);
  EXPECT_EQ(f.log.StateLines(), (Lines{
                                    "E Bind close failed: close failed",
                                    "D Interface state was up, requested down, now down",
                                }));
}

TEST(Device, CloseEndsEveryWorkerAndIsFinal) {
  // The upper bound for each kind of worker. The 3 running workers expected below are one each of
  // encryption, decryption and handshake; that the bound is also 3 is a coincidence.
  constexpr int kWorkers = 3;
  Fixture f(kWorkers);
  ASSERT_FALSE(f.dev->Up());
  // Waiting for these workers to start first makes sure that Close has running threads to end.
  ASSERT_TRUE(f.log.WaitFor("D Routine: event worker - started"));
  ASSERT_TRUE(f.log.WaitFor("D Routine: receive incoming v6 - started"));
  // Idle, one worker of each kind runs, whatever the bound.
  EXPECT_EQ(f.dev->runningQueueWorkers(), 3);
  f.dev->Close();
  // What Wait returns is closed together with the device, so others can block on it until the
  // device is gone.
  EXPECT_TRUE(f.dev->Wait().IsClosed());
  EXPECT_TRUE(f.dev->isClosed());
  EXPECT_EQ(f.tun->closes, 1);
  EXPECT_FALSE(f.bind->IsOpen());
  EXPECT_TRUE(Insides(f.dev).queue().encryption->c.Closed());
  EXPECT_TRUE(Insides(f.dev).queue().decryption->c.Closed());
  EXPECT_TRUE(Insides(f.dev).queue().handshake->c.Closed());

  // Close has returned: every queue worker that started (worker 1 of each kind, more only while
  // work waited), the TUN reader and the receive workers are done.
  for (const char* kind : {"encryption", "decryption", "handshake"}) {
    EXPECT_EQ(f.log.Count(base::Sprintf("D Routine: %s worker 1 - stopped", kind)), 1) << kind;
    for (int i = 2; i <= kWorkers; ++i) {
      // How many extra workers ran depends on timing, so stops are compared with starts: a worker
      // that never ran gives 0 and 0.
      EXPECT_EQ(f.log.Count(base::Sprintf("D Routine: %s worker %d - stopped", kind, i)),
                f.log.Count(base::Sprintf("D Routine: %s worker %d - started", kind, i)))
          << kind << " " << i;
    }
  }
  EXPECT_EQ(f.dev->runningQueueWorkers(), 0);
  EXPECT_EQ(f.log.Count("D Routine: TUN reader - stopped"), 1);
  EXPECT_EQ(f.log.Count("D Routine: receive incoming v4 - stopped"), 1);
  // The event worker ends once the closed TUN device's event queue is drained.
  EXPECT_TRUE(f.log.WaitFor("D Routine: event worker - stopped"));
  // The reader saw the closed-file error of a device being closed: no error line.
  EXPECT_EQ(f.log.Count("E Failed to read packet from TUN device: file already closed"), 0);

  // StateLines leaves out the Routine lines, so the event worker's late stop cannot come between
  // these last two.
  Lines state = f.log.StateLines();
  ASSERT_GE(state.size(), 2u);
  EXPECT_EQ(state[state.size() - 2], "D Device closing");
  EXPECT_EQ(state.back(), "D Device closed");

  // The event worker's stopped line was awaited above; otherwise it could arrive after this Clear
  // and spoil the exact comparison of all lines below.
  f.log.Clear();
  EXPECT_FALSE(f.dev->Up());
  EXPECT_FALSE(f.dev->Down());
  // Closing again is allowed and writes nothing, as the two-line list shows.
  f.dev->Close();
  EXPECT_EQ(f.log.Lines(), (Lines{
                               "D Interface closed, ignored requested state up",
                               "D Interface closed, ignored requested state down",
                           }));
  // Whatever the workers borrowed from the pools is back after shutdown; an element lost on an
  // exit path would leave the count above 0.
  EXPECT_EQ(Insides(f.dev).pool().outboundElements->outstanding(), 0);
  EXPECT_EQ(Insides(f.dev).pool().messageBuffers->outstanding(), 0);
}

TEST(Device, TunReadFailureClosesTheDevice) {
  struct Case {
    base::Error err;
    // Either error closes the device. Only the unexpected one is logged, since a closed file is
    // how a TUN device normally ends.
    Lines errors;
  } cases[] = {
      {base::Error::New("adapter gone"), {"E Failed to read packet from TUN device: adapter gone"}},
      {tun::ErrClosedFile(), {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_FALSE(f.dev->Up());
    f.tun->FailRead(c.err);
    // The test never calls Close here: this blocks until the device has closed itself after the
    // failed read.
    f.dev->Wait().Wait();
    EXPECT_TRUE(f.dev->isClosed());
    EXPECT_FALSE(f.bind->IsOpen());
    Lines errors;
    for (auto& l : f.log.Lines()) {
      // A line begins with its level letter, so this keeps the error lines only.
      if (l[0] == 'E') errors.push_back(l);
    }
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(f.log.Count("D Device closed"), 1);
  }
}

TEST(Device, TooManySegmentsKeepsReading) {
  Fixture f;
  Insides(f.dev).editProfile([](device::WireProfile& p) { p.paddings.transport = 24; });
  f.tun->FailRead(tun::ErrTooManySegments());
  ASSERT_TRUE(f.log.WaitFor("D Dropped some packets from multi-segment read: too many segments"));
  f.tun->FailRead(tun::ErrTooManySegments());
  ASSERT_TRUE(f.log.WaitFor("D Dropped some packets from multi-segment read: too many segments", 2));
  EXPECT_FALSE(f.dev->isClosed());
  f.dev->Close();
  EXPECT_EQ(f.tun->lastOffset, 24 + 16);  // the read offset follows the transport prefix length
}

TEST(Device, MTUAtCreation) {
  struct Case {
    int mtu;
    const char* err;
    int want;
    Lines lines;
  } cases[] = {
      {1280, nullptr, 1280, {}},
      {9000, nullptr, 9000, {}},  // not capped here
      {0, "no such interface", 1420, {"E Trouble determining MTU, assuming default: no such interface"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    auto tun = std::make_shared<FakeTun>();
    // Set before NewDevice, which asks for the MTU while it builds the device.
    tun->mtu = Mtu(c.mtu, c.err);
    device::DeviceOptions opts;
    opts.workers = 1;
    // Level 1 keeps the workers' debug lines out, so the whole log can be compared with the
    // expected errors.
    auto dev = device::NewDevice(tun, std::make_shared<fakes::MemBind>(), log.Logger(1), opts);
    EXPECT_EQ(dev->mtu(), c.want);
    EXPECT_EQ(log.Lines(), c.lines);
  }
}

TEST(Device, MTUEvents) {
  // The steps build on each other: want is the MTU after the step, and a failed or negative answer
  // keeps the one before. The second 9000 is capped to 1984 again, equals the current value and
  // logs nothing.
  struct Step {
    int mtu;
    const char* err;
    int want;
    const char* line;  // nullptr: nothing logged
  } steps[] = {
      {9000, nullptr, 1984, "D MTU updated: 1984 (too large, capped at 1984)"},
      {9000, nullptr, 1984, nullptr},  // unchanged
      {1280, nullptr, 1280, "D MTU updated: 1280"},
      {0, "gone", 1280, "E Failed to load updated MTU of device: gone"},
      {-5, nullptr, 1280, "E MTU not updated to negative value: -5"},
      {1984, nullptr, 1984, "D MTU updated: 1984"},
  };
  Fixture f;
  ASSERT_TRUE(f.log.WaitFor("D Routine: event worker - started"));
  for (const auto& s : steps) {
    // Without this the wait below would be satisfied by the marker line of the step before.
    f.log.Clear();
    f.tun->SetMTU(Mtu(s.mtu, s.err));
    f.tun->Send(tun::EventMTUChanged);
    // A marker event afterwards: once it is handled, the MTU event before it was too.
    f.tun->Send(tun::EventRequestDown);
    ASSERT_TRUE(f.log.WaitFor("D Interface down requested"));
    EXPECT_EQ(f.dev->mtu(), s.want);
    Lines want;
    if (s.line) want.push_back(s.line);
    want.push_back("D Interface down requested");
    // The device is down throughout, so the marker adds its own line but no change of state.
    EXPECT_EQ(f.log.StateLines(), want);
  }
}

TEST(Device, CombinedEventsInOrderMTUUpDown) {
  Fixture f;
  f.tun->SetMTU(Mtu(1300));
  // One value carries several requests as bits, here 4 for the MTU and 1 for up; the MTU is
  // handled first.
  f.tun->Send(tun::EventMTUChanged | tun::EventRequestUp);  // 5
  ASSERT_TRUE(f.log.WaitFor("D Interface state was down, requested up, now up"));
  // Up comes before down within one value. The device is already up, so the first logs just its
  // request and the second takes it down.
  f.tun->Send(tun::EventRequestUp | tun::EventRequestDown);  // 3
  ASSERT_TRUE(f.log.WaitFor("D Interface state was up, requested down, now down"));
  // An MTU error skips the other bits of the same value.
  f.tun->SetMTU(Mtu(0, "gone"));
  f.tun->Send(tun::EventMTUChanged | tun::EventRequestUp);
  f.tun->Send(tun::EventRequestDown);
  // Waits for the second such line, as the first came from the combined event above.
  ASSERT_TRUE(f.log.WaitFor("D Interface down requested", 2));
  EXPECT_EQ(f.log.StateLines(), (Lines{
                                    "D MTU updated: 1300",
                                    "D Interface up requested",
                                    "D UDP bind has been updated",
                                    "D Interface state was down, requested up, now up",
                                    "D Interface up requested",
                                    "D Interface down requested",
                                    "D Interface state was up, requested down, now down",
                                    "E Failed to load updated MTU of device: gone",
                                    "D Interface down requested",
                                }));
  EXPECT_EQ(f.dev->currentState(), device::deviceStateDown);
}

TEST(Device, UnderLoadLastsOneSecondAfterTheQueueDrains) {
  Fixture f;
  // Steps are offsets from this start, since the manual clock does not begin at zero.
  const int64_t t0 = f.clock.Now();
  // From 128 queued the device counts as under load, and for less than one second after the last
  // such sighting. The one at 1.2 s holds until just before 2.2 s; the 3 queued at 2.199999999 s
  // are too few to prolong it. The order matters, because each call may move the remembered time.
  struct Step {
    int64_t at;
    size_t queued;
    bool want;
  } steps[] = {
      {0, 0, false},
      {0, 127, false},
      {0, 128, true},
      {500'000'000, 0, true},
      {999'999'999, 0, true},
      {1'000'000'000, 0, false},
      {1'200'000'000, 1024, true},  // a new sighting starts a new second
      {2'199'999'999, 3, true},
      {2'200'000'000, 3, false},
  };
  for (const auto& s : steps) {
    f.clock.Set(t0 + s.at);
    EXPECT_EQ(f.dev->underLoad(s.queued), s.want) << "at " << s.at << " queued " << s.queued;
  }
  f.clock.Set(t0 + 5'000'000'000);
  EXPECT_FALSE(f.dev->IsUnderLoad());  // the handshake workers keep the real queue short
}

TEST(Device, BindMark) {
  Fixture f;
  EXPECT_FALSE(f.dev->BindSetMark(7));  // down: stored only
  EXPECT_TRUE(f.bind->Marks().empty());
  ASSERT_FALSE(f.dev->Up());
  EXPECT_EQ(f.bind->Marks(), (std::vector<uint32_t>{7}));  // applied when the bind opens
  EXPECT_FALSE(f.dev->BindSetMark(7));                    // unchanged: not applied again
  EXPECT_FALSE(f.dev->BindSetMark(9));
  EXPECT_EQ(f.bind->Marks(), (std::vector<uint32_t>{7, 9}));
  EXPECT_FALSE(f.dev->BindUpdate());
  // BindUpdate opens the bind anew, and a new socket needs the mark again, so 9 is applied a
  // second time although it did not change.
  EXPECT_EQ(f.bind->Marks(), (std::vector<uint32_t>{7, 9, 9}));
  EXPECT_TRUE(f.bind->IsOpen());
}

TEST(Device, BatchSizeIsTheLarger) {
  // The cases cover equal sizes and each side being the larger one.
  struct Case {
    int tunBatch, bindBatch, want;
  } cases[] = {{1, 1, 1}, {4, 1, 4}, {1, 8, 8}, {16, 8, 16}};
  for (const auto& c : cases) {
    auto tun = std::make_shared<FakeTun>();
    auto bind = std::make_shared<fakes::MemBind>();
    tun->batch = c.tunBatch;
    bind->SetBatchSize(c.bindBatch);
    device::DeviceOptions opts;
    opts.workers = 1;
    auto dev = device::NewDevice(tun, bind, device::Logger{}, opts);
    EXPECT_EQ(dev->BatchSize(), c.want);
    auto* container = dev->GetOutboundElementsContainer();
    // The container has room for a full batch from the start; it is the capacity that counts, not
    // the number of elements in it.
    EXPECT_GE(container->elems.capacity(), static_cast<size_t>(c.want));
    // A container taken from the device goes back to it before the device is destroyed.
    dev->PutOutboundElementsContainer(container);
  }
}

TEST(Device, SilentAndErrorLevels) {
  for (int level : {0, 1}) {
    Fixture f(1, level);
    f.bind->SetOpenError(base::Error::New("nope"));
    (void)f.dev->Up();
    // Closing before the comparison brings the shutdown under test as well: it must add no line at
    // either level.
    f.dev->Close();
    Lines want;
    if (level == 1) want.push_back("E Unable to update bind: nope");
    EXPECT_EQ(f.log.Lines(), want) << "level " << level;
  }
}

}  // namespace

// The Registered I/O probe: on the stand-in it builds and releases its queues; where the
// system has no Registered I/O (Wine) it says so once and the standard bind takes over.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "conn/bind_std.h"
#include "conn/bind_windows.h"
#include "conn/winrio/rio_windows.h"
#include "device/log_capture.h"
#include "fakes/rio_standin_windows.h"
#include "fakes/wine.h"

namespace {

using devicetest::LogCapture;

winrio::ProbeHooks Hooks(LogCapture& log, std::function<base::Error(SOCKET, winrio::Table&)> load,
                         uint32_t major = 10) {
  return {std::move(load), log.Writer(), [major] { return major; }};
}

base::Error loadStandin(SOCKET, winrio::Table& t) {
  t = fakes::RioStandin::Get().table();
  return {};
}

TEST(RioProbe, OnTheStandinMakesItsQueuesAndReleasesThem) {
  auto& standin = fakes::RioStandin::Get();
  standin.Reset();
  LogCapture log;
  winrio::Table table = standin.table();
  EXPECT_TRUE(winrio::Probe(table, Hooks(log, loadStandin)));
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(standin.createdQueueSizes(), (std::vector<uint32_t>{2}));
  EXPECT_EQ(table.fns.RIONotify, standin.table().fns.RIONotify);
  auto live = standin.live();
  EXPECT_EQ(live.completionQueues, 0u);
  EXPECT_EQ(live.requestQueues, 0u);
  EXPECT_EQ(live.buffers, 0u);
}

TEST(RioProbe, AFailedStepIsLoggedFromWindows8OnAndReleasesWhatWasMade) {
  auto& standin = fakes::RioStandin::Get();
  const struct {
    const char* fail;
    uint32_t major;
    bool logged;
  } cases[] = {
      {"RIOCreateCompletionQueue", 10, true},
      {"RIOCreateRequestQueue", 8, true},
      {"RIOCreateRequestQueue", 7, false},
      {"RIOCreateCompletionQueue", 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fail) + " on " + std::to_string(c.major));
    standin.Reset();
    standin.FailNext(c.fail);
    LogCapture log;
    winrio::Table table = standin.table();
    EXPECT_FALSE(winrio::Probe(table, Hooks(log, loadStandin, c.major)));
    if (c.logged) {
      ASSERT_EQ(log.Lines().size(), 1u);
      EXPECT_EQ(log.Lines()[0].rfind("Registered I/O is unavailable: ", 0), 0u) << log.Lines()[0];
      EXPECT_GT(log.Lines()[0].size(), std::string("Registered I/O is unavailable: ").size());
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
    EXPECT_EQ(standin.live().completionQueues, 0u);
    EXPECT_EQ(standin.live().requestQueues, 0u);
  }
}

// The system's answer for a queue it cannot trust any more is fatal, not a count.
TEST(RioTableDeathTest, CorruptCompletionQueueIsFatal) {
  const winrio::Table& table = fakes::RioStandin::Get().table();
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
  OVERLAPPED ov{};
  auto [cq, err] = table.CreateIOCPCompletionQueue(4, port, 0, &ov);
  ASSERT_FALSE(err) << err.Message();
  table.CloseCompletionQueue(cq);  // the stand-in answers for a closed queue as for a corrupt one
  winrio::RIORESULT results[1];
  EXPECT_DEATH(table.DequeueCompletion(cq, results, 1), "cq is corrupt");
  CloseHandle(port);
}

// The stand-in's requests as the system documents them: deferred ones wait for a commit (a
// request without the flag, or a commit-only call) of their own direction, which starts all of
// them in order; the queue's outstanding limit counts them too.
class RioStandinQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    standin().Reset();
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    sock_ = table().Socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP).value;
    peer_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(bind(peer_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int len = sizeof peerAddr_;
    getsockname(peer_, reinterpret_cast<sockaddr*>(&peerAddr_), &len);
    DWORD timeout = 2000;
    setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    port_ = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    cq_ = table().CreateIOCPCompletionQueue(16, port_, 0, &ov_).value;
    rq_ = table().CreateRequestQueue(sock_, 2, 1, 4, 1, cq_, cq_, nullptr).value;
    ASSERT_TRUE(rq_);
    id_ = table().RegisterPointer(memory_, sizeof memory_).value;
  }
  void TearDown() override {
    closesocket(sock_);
    closesocket(peer_);
    table().CloseCompletionQueue(cq_);
    table().DeregisterBuffer(id_);
    CloseHandle(port_);
    EXPECT_EQ(standin().live().buffers, 0u);
  }
  static fakes::RioStandin& standin() { return fakes::RioStandin::Get(); }
  static const winrio::Table& table() { return standin().table(); }

  // Datagram i (one byte, its number) from slot i, deferred or not.
  base::Error send(uint8_t i, DWORD flags) {
    std::memcpy(memory_ + 64 * i, &peerAddr_, sizeof peerAddr_);
    memory_[64 * i + 32] = i;
    winrio::RIO_BUF data{id_, 64u * i + 32, 1};
    winrio::RIO_BUF address{id_, 64u * i, 32};
    return table().SendEx(rq_, &data, 1, nullptr, &address, nullptr, nullptr, flags, nullptr);
  }
  base::Error receive(uint8_t i, DWORD flags) {
    winrio::RIO_BUF data{id_, 64u * i + 32, 32};
    return table().ReceiveEx(rq_, &data, 1, nullptr, nullptr, nullptr, nullptr, flags, nullptr);
  }
  // The next datagram at the peer, or -1 within its timeout.
  int recvAtPeer() {
    uint8_t b = 0;
    return recv(peer_, reinterpret_cast<char*>(&b), 1, 0) == 1 ? b : -1;
  }

  SOCKET sock_ = INVALID_SOCKET, peer_ = INVALID_SOCKET;
  sockaddr_in peerAddr_{};
  HANDLE port_ = nullptr;
  OVERLAPPED ov_{};
  winrio::Cq cq_ = winrio::kInvalidCq;
  winrio::Rq rq_ = winrio::kInvalidRq;
  winrio::BufferId id_ = winrio::kInvalidBufferId;
  alignas(16) char memory_[64 * 8]{};
};

TEST_F(RioStandinQueue, DeferredRequestsStartAtTheirDirectionsCommit) {
  ASSERT_FALSE(send(0, winrio::kMsgDefer));
  ASSERT_FALSE(send(1, winrio::kMsgDefer));
  // A receive's commit does not start sends.
  ASSERT_FALSE(receive(4, winrio::kMsgDefer));
  ASSERT_FALSE(table().CommitReceives(rq_));
  EXPECT_EQ(standin().postedSends(), 0u);
  EXPECT_EQ(standin().requests().deferred, 2u);
  // A request without the flag starts the deferred ones before it, in order.
  ASSERT_FALSE(send(2, 0));
  EXPECT_EQ(recvAtPeer(), 0);
  EXPECT_EQ(recvAtPeer(), 1);
  EXPECT_EQ(recvAtPeer(), 2);
  ASSERT_FALSE(send(3, winrio::kMsgDefer));
  ASSERT_FALSE(table().CommitSends(rq_));
  EXPECT_EQ(recvAtPeer(), 3);
  EXPECT_EQ(standin().requests().deferred, 0u);
  const auto calls = standin().calls();
  EXPECT_EQ(calls.sends, 4u);
  EXPECT_EQ(calls.sendCommits, 2u);
  EXPECT_EQ(calls.receiveCommits, 1u);

  // A commit carries nothing of its own.
  winrio::RIO_BUF data{id_, 0, 1};
  EXPECT_TRUE(table().SendEx(rq_, &data, 1, nullptr, nullptr, nullptr, nullptr, winrio::kMsgCommitOnly, nullptr));
  EXPECT_TRUE(table().SendEx(rq_, nullptr, 0, nullptr, nullptr, nullptr, nullptr,
                             winrio::kMsgCommitOnly | winrio::kMsgDefer, nullptr));
}

TEST_F(RioStandinQueue, DeferredRequestsCountAgainstTheOutstandingLimit) {
  ASSERT_FALSE(receive(0, winrio::kMsgDefer));
  ASSERT_FALSE(receive(1, winrio::kMsgDefer));
  EXPECT_DEATH((void)receive(2, winrio::kMsgDefer), "more requests outstanding than the request queue allows");
}

uint32_t ntMajorVersion() {
  using Fn = void(WINAPI*)(DWORD*, DWORD*, DWORD*);
  auto fn = reinterpret_cast<Fn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "RtlGetNtVersionNumbers")));
  DWORD major = 0, minor = 0, build = 0;
  if (fn) fn(&major, &minor, &build);
  return major;
}

// "2009/01/23 01:23:23 " at the start of a standard log line.
bool hasStamp(const std::string& line) {
  if (line.size() < 20) return false;
  for (size_t i = 0; i < 20; ++i) {
    const char want = i == 4 || i == 7 ? '/' : i == 13 || i == 16 ? ':' : i == 10 || i == 19 ? ' ' : '0';
    if (want == '0' ? !(line[i] >= '0' && line[i] <= '9') : line[i] != want) return false;
  }
  return true;
}

// Wine answers the table request with WSAEOPNOTSUPP: the probe fails there, says so once on
// the standard log (from NT major version 8 on), and the bind in use is the standard bind.
TEST(RioProbe, WithoutRegisteredIOTheStandardBindIsUsed) {
  if (!fakes::UnderWine()) GTEST_SKIP() << "this system may have Registered I/O; the fallback is shown under Wine";
  // The system's own steps, with the version of a system that logs.
  LogCapture log;
  winrio::Table table;
  auto hooks = winrio::SystemProbeHooks();
  hooks.log = log.Writer();
  hooks.majorVersion = [] { return 10u; };
  EXPECT_FALSE(winrio::Probe(table, hooks));
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_EQ(log.Lines()[0].rfind("Registered I/O is unavailable: ", 0), 0u) << log.Lines()[0];

  testing::internal::CaptureStderr();
  const bool first = winrio::Initialize();
  const bool second = winrio::Initialize();
  auto bind = conn::NewWinRingBind();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(first);
  EXPECT_FALSE(second);
  EXPECT_NE(dynamic_cast<conn::StdNetBind*>(bind.get()), nullptr);
  if (const uint32_t major = ntMajorVersion(); major > 7) {
    EXPECT_TRUE(hasStamp(err)) << err;
    EXPECT_EQ(err.substr(20, 31), "Registered I/O is unavailable: ") << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // one line, once
  } else {
    EXPECT_EQ(err, "");
    std::printf("this prefix reports NT major version %u, where the line stays silent; its text is checked above\n",
                major);
  }

  // The standard bind carries datagrams in place of the ring bind.
  auto r = bind->Open(0);
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(r.fns.size(), 2u);
  EXPECT_FALSE(bind->Close());
}

}  // namespace

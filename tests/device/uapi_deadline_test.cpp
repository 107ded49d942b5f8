// Clients that stall: a request that stops arriving, a reply nobody reads, a
// connection left idle. None of them holds up another client for long.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "device/uapi_fixture.h"

namespace device {
namespace {

using namespace std::chrono_literals;
using testing::PipeEnd;
using testing::PipePair;
using testing::UapiTest;
using Clock = std::chrono::steady_clock;

constexpr auto kWait = 300ms;

class UapiDeadlineTest : public UapiTest {
 protected:
  // Serves `server` on a thread of its own with the short allowance; the future is ready
  // once the connection was let go.
  std::future<void> Serve(std::unique_ptr<PipeEnd>& server) {
    return std::async(std::launch::async, [this, s = server.get()] { dev->IpcHandle(*s, kWait); });
  }
  // One request on a fresh connection, with its reply and the time it took. Should it
  // still be blocked after 5 s, `unblock` releases whatever holds it up.
  std::pair<std::string, Clock::duration> Timed(const std::string& request, const std::function<void()>& unblock) {
    const auto start = Clock::now();
    auto [client, server] = PipePair();
    auto served = Serve(server);
    client->Send(request);
    client->CloseWrite();
    auto reply = std::async(std::launch::async, [c = client.get()] { return c->ReadAll(); });
    const bool blocked = reply.wait_for(5s) != std::future_status::ready;
    if (blocked) unblock();
    const std::string text = reply.get();
    served.wait();
    return {blocked ? "(blocked)" : text, Clock::now() - start};
  }
};

TEST_F(UapiDeadlineTest, IncompleteSetLosesItsConnectionAndFreesTheLock) {
  BringUp();
  auto [client, server] = PipePair();
  const auto start = Clock::now();
  auto served = Serve(server);
  ASSERT_FALSE(client->Send("set=1\nlisten_port=41820\n"));  // and nothing more
  std::this_thread::sleep_for(50ms);                        // the set holds the configuration lock
  auto [reply, took] = Timed("get=1\n\n", [&] { client->CloseWrite(); });
  EXPECT_TRUE(reply.ends_with("errno=0\n\n")) << reply;
  EXPECT_LT(took, kWait + 1s);
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_GE(Clock::now() - start, kWait);
  // What arrived is applied, as for any read that fails; the reply may be lost with the connection.
  EXPECT_NE(Get().find("listen_port=41820"), std::string::npos);
  EXPECT_EQ(server->closes(), 1);
}

TEST_F(UapiDeadlineTest, TricklingRequestRunsOutOfItsAllowance) {
  auto [client, server] = PipePair();
  const auto start = Clock::now();
  auto served = Serve(server);
  // One byte each 100 ms: every wait is short, together they are not.
  const std::string request = "set=1\njc=4\njmin=10\njmax=20\n\n";
  size_t sent = 0;
  while (sent < request.size() && served.wait_for(100ms) != std::future_status::ready) {
    if (client->Send(request.substr(sent++, 1))) break;
  }
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_LT(sent, request.size());
  EXPECT_LT(Clock::now() - start, kWait + 1s);
}

TEST_F(UapiDeadlineTest, GetReplyNobodyReadsHoldsNoLock) {
  BringUp();
  // A reply larger than any buffer on the way.
  std::string peers;
  for (int i = 1; i <= 40; ++i) peers += base::Sprintf("public_key=%s\nallowed_ip=10.0.%d.0/24\n", testing::HexKey(base::Sprintf("%02x", i).c_str()), i);
  ASSERT_EQ(Set(peers), "errno=0\n\n");
  auto [client, server] = PipePair();
  server->StallWrites(true);
  auto served = Serve(server);
  client->Send("get=1\n\n");
  std::this_thread::sleep_for(50ms);
  // A set needs the configuration lock for writing: the stalled get must not hold it.
  auto [reply, took] = Timed("set=1\njc=3\n\n", [&] { server->StallWrites(false); });
  EXPECT_EQ(reply, "errno=0\n\n");
  // Not waiting out the get's allowance (the stalled reply waits until then).
  EXPECT_LT(took, kWait / 3);
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(server->closes(), 1);
  EXPECT_TRUE(log.Errors().size() >= 1u);
}

// An idle connection waits for as long as nobody asks it to give way; it is asked only while
// it has nothing asked itself, and leaves at the first ask it agrees to.
TEST_F(UapiDeadlineTest, IdleConnectionGivesWayOnlyWhenAskedAndOnlyWhileIdle) {
  auto [client, server] = PipePair();
  // Set before the exchange starts: its first wait takes the check interval as it is then.
  server->SetGiveWay(false, 20ms);
  auto served = Serve(server);
  // Idle for three allowances, asked every 20 ms and declining: still served.
  EXPECT_EQ(served.wait_for(3 * kWait), std::future_status::timeout);
  EXPECT_GT(server->giveWayAsked(), 5);
  // A request in progress is never asked, however willing the connection is.
  ASSERT_FALSE(client->Send("set=1\njc=3\n"));
  std::this_thread::sleep_for(50ms);
  const int askedBefore = server->giveWayAsked();
  server->SetGiveWay(true, 20ms);
  EXPECT_EQ(served.wait_for(kWait / 2), std::future_status::timeout);
  EXPECT_EQ(server->giveWayAsked(), askedBefore);
  ASSERT_FALSE(client->Send("\n"));
  std::string reply;
  uint8_t buf[4096];
  while (!reply.ends_with("\n\n")) {
    auto [n, err] = client->Read(buf);
    ASSERT_FALSE(err);
    reply.append(reinterpret_cast<const char*>(buf), n);
  }
  EXPECT_EQ(reply, "errno=0\n\n");
  // Idle again: the first ask ends it.
  const auto start = Clock::now();
  ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
  EXPECT_LT(Clock::now() - start, kWait);
  EXPECT_EQ(server->closes(), 1);
  EXPECT_EQ(server->idleBegun(), 2);
  EXPECT_EQ(server->idleEnded(), 2);
}

}  // namespace
}  // namespace device

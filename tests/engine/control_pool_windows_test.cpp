// The pool behind a real named pipe: crowds of idle or reconnecting clients.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "device/uapi_io.h"
#include "device/uapi_serve.h"
#include "engine/control_pool.h"
#include "ipc/namedpipe/namedpipe.h"

namespace {

using namespace std::chrono_literals;

// Sends the request and reads its reply; what went wrong otherwise.
std::string ask(device::IpcConn& c, std::string_view request) {
  c.SetDeadline(std::chrono::steady_clock::now() + 5s);
  if (base::Error err = c.Write({reinterpret_cast<const uint8_t*>(request.data()), request.size()})) {
    return "(write: " + err.Message() + ")";
  }
  std::string reply;
  uint8_t buf[256];
  while (!reply.ends_with("\n\n")) {
    auto [n, err] = c.Read(buf);
    if (err) return reply + "(read: " + err.Message() + ")";
    reply.append(reinterpret_cast<const char*>(buf), n);
  }
  return reply;
}

// An engine's control channel with the default pool, serving a get that answers one line
// and a set that takes its lines.
class PoolPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    path_ = base::Sprintf(R"(\\.\pipe\osk-pool-%d-%d)", static_cast<uint64_t>(GetCurrentProcessId()), n++);
    auto [l, err] = namedpipe::ListenConfig{}.Listen(path_);
    ASSERT_FALSE(err) << err.Message();
    listener_ = std::move(l);
    pool_ = engine::ControlPool::New(
        [](std::unique_ptr<device::IpcConn> c) {
          device::ipcServe(
              *c, device::Logger({}, {}),
              [](device::IpcWriter& w) {
                static constexpr std::string_view line = "listen_port=1\n";
                return w.Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
              },
              [](device::IpcReader& r) {
                device::ipcLineScanner scanner(r);
                while (scanner.Scan() && !scanner.Text().empty()) {
                }
                return base::Error();
              });
        },
        device::Logger({}, [this](std::string_view m) {
          std::lock_guard lk(mu_);
          errors_.emplace_back(m);
        }));
    accept_ = std::thread([this] {
      for (;;) {
        auto [c, aerr] = listener_->Accept();
        if (aerr) return;
        pool_->Submit(std::move(c));
      }
    });
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    if (accept_.joinable()) accept_.join();
    if (pool_) pool_->Close();
  }
  std::unique_ptr<namedpipe::Conn> dial() {
    auto [c, err] = namedpipe::Dial(path_, 5000ms);
    EXPECT_FALSE(err) << err.Message();
    return std::move(c);
  }

  std::string path_;
  std::unique_ptr<namedpipe::Listener> listener_;
  std::shared_ptr<engine::ControlPool> pool_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

TEST_F(PoolPipeTest, HundredsOfIdleConnectionsDoNotLockOutAGet) {
  std::vector<std::unique_ptr<namedpipe::Conn>> idle;
  for (int i = 0; i < 200; ++i) {
    idle.push_back(dial());
    ASSERT_TRUE(idle.back()) << i;
  }
  auto c = dial();
  ASSERT_TRUE(c);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(*c, "get=1\n\n"), "listen_port=1\nerrno=0\n\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  c->Close();
  for (auto& i : idle) i->Close();
}

// Clients that each run a session of set and get operations and then reconnect, more of them
// than there are workers: no session is cut in the middle.
TEST_F(PoolPipeTest, ReconnectingClientsUnderLoadAreNeverCutOff) {
  constexpr int kClients = 20, kOpsPerSession = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> sessions{0};
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      while (!stop.load() && failures[i].empty()) {
        auto [c, err] = namedpipe::Dial(path_, 5000ms);
        if (err) {
          failures[i] = "dial: " + err.Message();
          break;
        }
        for (int op = 0; op < kOpsPerSession && failures[i].empty(); ++op) {
          const bool set = op % 2 == 0;
          const std::string reply = ask(*c, set ? "set=1\nlisten_port=2\n\n" : "get=1\n\n");
          if (reply != (set ? "errno=0\n\n" : "listen_port=1\nerrno=0\n\n")) failures[i] = reply;
        }
        c->Close();
        ++sessions;
      }
    });
  }
  std::this_thread::sleep_for(3s);
  stop.store(true);
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  EXPECT_GT(sessions.load(), kClients);
  std::lock_guard lk(mu_);
  EXPECT_EQ(errors_, std::vector<std::string>{});
}

}  // namespace

// The pool behind a real control socket: crowds of idle or reconnecting clients.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/uapi_io.h"
#include "device/uapi_serve.h"
#include "engine/control_pool.h"
#include "ipc/uapi.h"

namespace {

using namespace std::chrono_literals;

// A raw client socket: one descriptor, so hundreds stay cheap.
int dialRaw(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The receive timeout turns a server that never answers into a failed recv after 5 s, which ask
  // reports as text, so no client thread blocks forever.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the request and reads its reply; what went wrong otherwise.
std::string ask(int fd, std::string_view request) {
  // MSG_NOSIGNAL makes a write to a connection the pool has closed return an error; without it
  // SIGPIPE would end the whole test process. A short send counts as a failure too.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return std::string("(send: ") + std::strerror(errno) + ")";
  }
  std::string reply;
  char buf[256];
  // A reply ends with an empty line, so "listen_port=1\nerrno=0\n\n" may arrive in several pieces
  // and is still collected whole.
  while (!reply.ends_with("\n\n")) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // What had arrived stays in front of the reason: a close after the first line gives
    // "listen_port=1\n(closed)", which matches no expected reply.
    if (n <= 0) return reply + (n == 0 ? "(closed)" : std::string("(recv: ") + std::strerror(errno) + ")");
    reply.append(buf, static_cast<size_t>(n));
  }
  return reply;
}

// An engine's control channel with the default pool, serving a get that answers one line
// and a set that takes its lines.
class PoolSocketTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osk-pool-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    base_ = tmpl;
    setenv("OSKAVEL_RUN_DIR", (base_ + "/run").c_str(), 1);
    auto [l, err] = ipc::UAPIListen("tun9");
    ASSERT_FALSE(err) << err.Message();
    listener_ = std::move(l);
    path_ = listener_->Addr();
    pool_ = engine::ControlPool::New(
        [](std::unique_ptr<device::IpcConn> c) {
          device::ipcServe(
              *c, device::Logger({}, {}),
              [](device::IpcWriter& w) {
                static constexpr std::string_view line = "listen_port=1\n";
                return w.Write({reinterpret_cast<const uint8_t*>(line.data()), line.size()});
              },
              [](device::IpcReader& r) {
                // Reads up to the empty line that ends the request and drops the values. A get
                // therefore still answers listen_port=1 after a set of 2.
                device::ipcLineScanner scanner(r);
                while (scanner.Scan() && !scanner.Text().empty()) {
                }
                return base::Error();
              });
        },
        device::Logger({}, [this](std::string_view m) {
          // Messages can come from other threads than the test's, so errors_ is only touched under
          // mu_.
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
    // The order matters: closing the listener makes Accept fail, which ends the accept thread, and
    // only after the join is it certain that no Submit follows the pool's Close. The null checks
    // cover a SetUp that stopped at a failed assertion, since TearDown runs then as well.
    if (listener_) listener_->Close();
    if (accept_.joinable()) accept_.join();
    if (pool_) pool_->Close();
    unsetenv("OSKAVEL_RUN_DIR");
    std::system(("rm -rf " + base_).c_str());
  }

  std::string base_, path_;
  std::unique_ptr<ipc::Listener> listener_;
  std::shared_ptr<engine::ControlPool> pool_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::string> errors_;
};

// The idle clients connect and send nothing. The clock starts once the last client is connected,
// so the 2 s cover only its request and reply.
TEST_F(PoolSocketTest, FiveHundredIdleConnectionsDoNotLockOutAGet) {
  std::vector<int> idle;
  for (int i = 0; i < 500; ++i) {
    int fd = dialRaw(path_);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  int fd = dialRaw(path_);
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ask(fd, "get=1\n\n"), "listen_port=1\nerrno=0\n\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(fd);
  for (int f : idle) ::close(f);
}

// Clients that each run a session of set and get operations and then reconnect, more of them
// than there are workers: no session is cut in the middle.
TEST_F(PoolSocketTest, ReconnectingClientsUnderLoadAreNeverCutOff) {
  constexpr int kClients = 20, kOpsPerSession = 20;
  std::atomic<bool> stop{false};
  std::atomic<int> sessions{0};
  // Sized before the threads start; each client writes only its own slot, and the test reads them
  // after the joins, so no lock is needed.
  std::vector<std::string> failures(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      while (!stop.load() && failures[i].empty()) {
        int fd = dialRaw(path_);
        if (fd < 0) {
          failures[i] = "dial failed";
          break;
        }
        for (int op = 0; op < kOpsPerSession && failures[i].empty(); ++op) {
          const bool set = op % 2 == 0;
          const std::string reply = ask(fd, set ? "set=1\nlisten_port=2\n\n" : "get=1\n\n");
          if (reply != (set ? "errno=0\n\n" : "listen_port=1\nerrno=0\n\n")) failures[i] = reply;
        }
        ::close(fd);
        ++sessions;
      }
    });
  }
  std::this_thread::sleep_for(3s);
  // Clients look at the flag between sessions only, so one under way still completes its 20
  // operations, 10 sets and 10 gets, unless one fails.
  stop.store(true);
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[i], "") << "client " << i;
  std::lock_guard lk(mu_);
  EXPECT_EQ(errors_, std::vector<std::string>{});
  // More sessions than clients, at least 21 for 20, means that at least one client did reconnect.
  EXPECT_GT(sessions.load(), kClients);
}

}  // namespace

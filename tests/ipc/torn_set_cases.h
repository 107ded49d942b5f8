// Sets whose input stops inside their last line, one for each kind of value. The lines before
// the cut are complete and change the device; the cut line is shorter than the client meant
// (a /24 that arrived as /2) and must change nothing. Shared by the transport tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "device/device.h"
#include "fakes/mem_bind.h"
#include "fakes/mem_tun.h"
#include "ipc/uapi.h"

namespace ipctest {

inline const std::string kTornPeer = std::string(62, 'a') + "a1";

// Puts everything the cases touch to known values, so each case starts from the same device.
inline std::string TornBaseline() {
  return "set=1\nreplace_peers=true\n"
         "private_key=" + std::string(64, 'e') + "\n"
         "listen_port=40001\njc=2\njmin=10\njmax=20\n"
         "s1=0\ns2=0\ns3=0\ns4=0\nh1=1\nh2=2\nh3=3\nh4=4\n"
         "header_protection_key=" + std::string(64, '0') + "\n"
         "i1=\ncontent_padding_addition=0\nrekey_after_time=0\nrandom_trailers=false\n"
         "public_key=" + kTornPeer + "\n"
         "preshared_key=" + std::string(64, '0') + "\n"
         "endpoint=198.18.0.2:51820\npersistent_keepalive_interval=0\n"
         "replace_allowed_ips=true\nallowed_ip=198.18.8.0/24\n\n";
}

struct TornSetCase {
  const char* name;
  std::string complete;  // whole lines, each with its line feed
  std::string torn;      // the last line as it arrived, without its line feed
};

inline std::vector<TornSetCase> TornSetCases() {
  const std::string peer = "public_key=" + kTornPeer + "\n";
  return {
      {"allowed_ip cut to a shorter prefix", peer + "allowed_ip=198.18.10.0/24\n", "allowed_ip=198.18.9.0/2"},
      {"endpoint cut inside its port", peer + "persistent_keepalive_interval=5\n", "endpoint=198.18.0.3:5182"},
      {"listen_port", "jc=3\n", "listen_port=5182"},
      {"private_key one digit short", "jc=3\n", "private_key=" + std::string(63, 'd')},
      {"preshared_key one digit short", peer + "allowed_ip=198.18.10.0/24\n", "preshared_key=" + std::string(63, '7')},
      {"public_key one digit short", peer + "allowed_ip=198.18.10.0/24\n", "public_key=" + std::string(63, 'b')},
      {"header_protection_key one digit short", "jc=3\n", "header_protection_key=" + std::string(63, '4')},
      {"h1 range cut inside its upper bound", "jc=3\n", "h1=10-200"},
      {"s1 cut to one digit", "jc=3\n", "s1=4"},
      {"jc cut to one digit", "jmax=30\n", "jc=1"},
      {"jmin cut to one digit", "jc=3\n", "jmin=1"},
      {"i1 cut after a whole tag", "jc=3\n", "i1=<b 0xab>"},
      {"content_padding_addition range", "jc=3\n", "content_padding_addition=1-5"},
      {"rekey_after_time cut to two digits", "jc=3\n", "rekey_after_time=12"},
      {"random_trailers boolean cut to its first letter", "jc=3\n", "random_trailers=t"},
      {"persistent_keepalive_interval", peer + "endpoint=198.18.0.4:51820\n", "persistent_keepalive_interval=2"},
      {"carriage return but no line feed", "jmax=30\n", "jc=12\r"},
      {"cut right after the equals sign", "jc=3\n", "listen_port="},
      {"cut inside the key", "jc=3\n", "listen_po"},
  };
}

// How the client leaves a torn set: it ends its side of the connection, or it stays and sends
// nothing more until the engine's wait for the rest of the line runs out.
enum class TornEnding { kClosed, kStalled };

// A device whose control endpoint serves every connection as the engine does, each on its own
// thread, with a short wait for a client, and counts the connections it has finished.
class TornServedDevice {
 public:
  static constexpr std::chrono::milliseconds kClientWait{300};

  explicit TornServedDevice(ipc::Listener& listener) : listener_(listener) {
    device::DeviceOptions options;
    options.workers = 1;
    dev_ = device::NewDevice(std::make_shared<fakes::MemTun>(), net_.a,
                             device::Logger(
                                 [this](std::string_view m) {
                                   std::lock_guard lk(mu_);
                                   log_.emplace_back(m);
                                 },
                                 [this](std::string_view m) {
                                   std::lock_guard lk(mu_);
                                   log_.emplace_back(m);
                                 }),
                             options);
    acceptor_ = std::thread([this] {
      for (;;) {
        auto [c, err] = listener_.Accept();
        if (err) return;
        std::lock_guard lk(mu_);
        servers_.emplace_back([this, c = std::shared_ptr<ipc::Conn>(std::move(c))] {
          dev_->IpcHandle(*c, kClientWait);
          std::lock_guard lk2(mu_);
          ++served_;
          cv_.notify_all();
        });
      }
    });
  }
  ~TornServedDevice() {
    listener_.Close();
    acceptor_.join();
    for (auto& t : servers_) t.join();
    dev_->Close();
  }

  // Waits until `n` connections have been served to their end.
  bool WaitServed(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return served_ >= n; });
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard lk(mu_);
    return std::exchange(log_, {});
  }

 private:
  ipc::Listener& listener_;
  fakes::BindPair net_;
  std::shared_ptr<device::Device> dev_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> log_;
  std::vector<std::thread> servers_;
  size_t served_ = 0;
  std::thread acceptor_;
};

// The client side of one transport: `exchange` sends a whole request and returns the reply;
// `torn` sends a request cut off inside its last line, leaves it as `ending` says, and returns
// the reply when the transport lets the client still read one after ending its side.
struct TornClient {
  std::function<std::string(const std::string&)> exchange;
  std::function<std::optional<std::string>(const std::string&, TornEnding)> torn;
};

// Every case of the table, left both ways: the device afterwards is the device that took the
// complete lines alone, and the reply, where readable, is the read failure.
inline void CheckTornSets(ipc::Listener& listener, const TornClient& client) {
  TornServedDevice served(listener);
  size_t connections = 0;
  auto exchange = [&](const std::string& request) {
    ++connections;
    return client.exchange(request);
  };
  ASSERT_EQ(exchange(TornBaseline()), "errno=0\n\n");
  const std::string baseline = exchange("get=1\n\n");
  ASSERT_NE(baseline.find("allowed_ip=198.18.8.0/24\n"), std::string::npos) << baseline;
  for (const TornSetCase& c : TornSetCases()) {
    for (TornEnding ending : {TornEnding::kClosed, TornEnding::kStalled}) {
      SCOPED_TRACE(std::string(c.name) + (ending == TornEnding::kClosed ? ", client closed" : ", client stalled"));
      ASSERT_EQ(exchange(TornBaseline()), "errno=0\n\n");
      ASSERT_EQ(exchange("set=1\n" + c.complete + "\n"), "errno=0\n\n");
      const std::string want = exchange("get=1\n\n");
      ASSERT_NE(want, baseline) << "the complete lines of the case change nothing";

      ASSERT_EQ(exchange(TornBaseline()), "errno=0\n\n");
      served.TakeLog();
      ++connections;
      const std::optional<std::string> reply = client.torn("set=1\n" + c.complete + c.torn, ending);
      ASSERT_TRUE(served.WaitServed(connections));
      if (reply) {
        EXPECT_EQ(*reply, "errno=-5\n\n");
      }
      const std::vector<std::string> log = served.TakeLog();
      const std::string cause = ending == TornEnding::kClosed ? "input ended in the middle of a line" : "i/o timeout";
      // The cut keys are key material too: never in the log.
      const size_t eq = c.torn.find('=');
      const std::string value = eq == std::string::npos ? std::string() : c.torn.substr(eq + 1);
      bool named = false;
      for (const std::string& line : log) {
        // A failed wait is worded by the platform; the engine's part of the text is fixed.
        named = named || (line.starts_with("IPC error -5: failed to read input: ") && line.ends_with(cause));
        if (value.size() >= 20) {
          EXPECT_EQ(line.find(value), std::string::npos) << "a cut key reached the log";
        }
      }
      EXPECT_TRUE(named) << "the log does not name the read failure: " << testing::PrintToString(log);
      EXPECT_EQ(exchange("get=1\n\n"), want);
    }
  }
}

}  // namespace ipctest

// What the tool does with the file it is given, before anything reaches the engine: the
// listener here only records what arrives, so "nothing sent" is a count of connections.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ctl/cli.h"
#include "ctl/conf.h"
#include "ipc/uapi.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

const std::string kPriv = "YCZ8zgM3Q2rR3E7bQnQq3nZ0wV6d2lqfKx3Ww8bH1ms=";
const std::string kPeer = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

class CtlFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("osk-ctlf-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
#if defined(_WIN32)
    _putenv_s("OSKAVEL_RUN_DIR", (dir_ / "run").string().c_str());
#else
    setenv("OSKAVEL_RUN_DIR", (dir_ / "run").string().c_str(), 1);
#endif
    name_ = "oskctlf" + std::to_string(std::random_device{}() % 100000);
    auto [l, err] = ipc::UAPIListen(name_);
    ASSERT_FALSE(err) << err.Message();
    listener_ = std::move(l);
    server_ = std::thread([this] {
      for (;;) {
        auto [c, aerr] = listener_->Accept();
        if (aerr) return;
        std::string request;
        uint8_t buf[4096];
        while (!request.ends_with("\n\n")) {
          auto [n, rerr] = c->Read(buf);
          if (rerr) break;
          request.append(reinterpret_cast<const char*>(buf), n);
        }
        {
          // Recorded before the reply, so the tool never returns ahead of the record.
          std::lock_guard lock(mu_);
          requests_.push_back(std::move(request));
        }
        const std::string ok = "errno=0\n\n";
        (void)c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ok.data()), ok.size()));
        c->Close();
      }
    });
  }
  void TearDown() override {
    if (listener_) listener_->Close();
    if (server_.joinable()) server_.join();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  struct Out {
    int rc;
    std::string err;
    std::vector<std::string> requests;  // what reached the listener; holds keys, never printed
  };
  Out run(const std::vector<std::string>& args, const std::string& in = "") {
    {
      std::lock_guard lock(mu_);
      requests_.clear();
    }
    ctl::Io io;
    io.readIn = [in] { return in; };
    int rc = ctl::Run(args, io);
    std::lock_guard lock(mu_);
    return {rc, io.err, requests_};
  }
  std::string file(const std::string& n, const std::string& text) {
    std::ofstream(dir_ / n, std::ios::binary) << text;
    return (dir_ / n).string();
  }

  fs::path dir_;
  std::string name_;
  std::unique_ptr<ipc::Listener> listener_;
  std::thread server_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

TEST_F(CtlFilesTest, WhatIsNotAConfigurationSendsNothing) {
  fs::create_directories(dir_ / "a-directory");
  const std::string dirPath = (dir_ / "a-directory").string();
  const std::string missing = (dir_ / "missing.conf").string();
  const std::string empty = file("empty.conf", "");
  const std::string comments = file("comments.conf", "\xEF\xBB\xBF# nothing here yet\n; nor here\n\n");
  const std::string huge = file("huge.conf", "[device]\n" + std::string(ctl::kMaxConfBytes, '#'));
  const std::string zeroKey = file("zero.conf", "[device]\nprivate_key = " + std::string(64, '0') + "\n");
  const std::string junk = file("junk.conf", "[device]\njc = 3\njmin = 200\njmax = 100\n");
  struct Case {
    std::vector<std::string> args;
    std::string in;
    std::string error;
  } cases[] = {
      {{"setconf", name_, dirPath}, "", dirPath + ": is a directory, not a configuration file"},
      {{"addconf", name_, dirPath}, "", dirPath + ": is a directory"},
      {{"syncconf", name_, dirPath}, "", dirPath + ": is a directory"},
      {{"set", name_, dirPath}, "", dirPath + ": is a directory"},
      {{"setconf", name_, missing}, "", missing + ": cannot be read: "},
      {{"set", name_, missing}, "", missing + ": cannot be read: "},
      {{"setconf", name_, empty}, "", empty + ": nothing to apply: there is no [device] or [peer] section"},
      {{"syncconf", name_, comments}, "", comments + ": nothing to apply"},
      {{"addconf", name_, comments}, "", comments + ": nothing to apply"},
      {{"setconf", name_, huge}, "", huge + ": larger than 16777216 bytes"},
      {{"set", name_, huge}, "", huge + ": larger than 16777216 bytes"},
      {{"set", name_, "-"}, std::string(ctl::kMaxConfBytes + 1, '#'), "standard input: more than 16777216 bytes"},
      {{"setconf", name_, zeroKey}, "", zeroKey + ":2: private_key is all zeros"},
      {{"set", name_, "private_key", std::string(64, '0')}, "", "private_key is all zeros"},
      {{"setconf", name_, junk}, "", junk + ":4: jmin (200) must not be above jmax (100)"},
  };
  for (const Case& c : cases) {
    Out r = run(c.args, c.in);
    const std::string what = c.args[0] + " " + c.args.back().substr(0, 60);
    EXPECT_EQ(r.rc, 1) << what;
    EXPECT_EQ(r.err.rfind("oskavelctl: " + c.error, 0), 0u) << what << "\ngot: " << r.err << "want: " << c.error;
    EXPECT_EQ(r.requests.size(), 0u) << what;
  }
}

TEST_F(CtlFilesTest, WhatIsSentWithItsWarnings) {
  const std::string clear = file("clear.conf", "\xEF\xBB\xBF[device] # start over\n");
  const std::string big = file("big.conf", "[device]\njc = 4\njmin = 1480\njmax = 1480\n");
  struct Case {
    std::vector<std::string> args;
    std::string in;
    std::string sentLine;  // one line the request must hold
    std::string warning;   // empty: none
  } cases[] = {
      {{"setconf", name_, clear}, "", "replace_peers=true\n", ""},
      {{"setconf", name_, big}, "", "jmin=1480\n",
       "oskavelctl: warning: " + big + ":3: junk datagrams of up to 1480 bytes are larger than the 1472 a 1500-byte "
       "path carries\n"},
      {{"set", name_, "-"}, "jc=2\n", "jc=2\n", ""},
  };
  for (const Case& c : cases) {
    Out r = run(c.args, c.in);
    EXPECT_EQ(r.rc, 0) << r.err;
    ASSERT_EQ(r.requests.size(), 1u) << c.args.back();
    EXPECT_NE(r.requests[0].find("\n" + c.sentLine), std::string::npos) << c.sentLine;
    EXPECT_EQ(r.err, c.warning);
  }
}

#if !defined(_WIN32)
// The kinds only a POSIX system has, and a file's mode bits.
TEST_F(CtlFilesTest, DevicesFifosAndWhoMayReadAKey) {
  fs::create_symlink("/dev/zero", dir_ / "zero.conf");
  const std::string zero = (dir_ / "zero.conf").string();
  const std::string fifo = (dir_ / "fifo.conf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string linked = (dir_ / "linked.conf").string();
  fs::create_symlink(file("real.conf", "[peer]\npublic_key = " + kPeer + "\n"), linked);

  struct Case {
    std::vector<std::string> args;
    std::string error;
  } refused[] = {
      {{"setconf", name_, zero}, zero + ": is a device, not a regular file"},
      {{"set", name_, zero}, zero + ": is a device, not a regular file"},
      {{"up", zero}, zero + ": is a device, not a regular file"},
      {{"setconf", name_, fifo}, fifo + ": is a FIFO, not a regular file"},
      {{"set", name_, fifo}, fifo + ": is a FIFO, not a regular file"},
  };
  for (const Case& c : refused) {
    // A FIFO without a writer holds a blocking open forever: give it a few seconds.
    auto pending = std::async(std::launch::async, [&] { return run(c.args); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      int unblock = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << c.args[0] << " " << c.args.back() << " blocked";
      pending.wait();
      if (unblock >= 0) ::close(unblock);
      continue;
    }
    Out r = pending.get();
    EXPECT_EQ(r.rc, 1) << c.args.back();
    EXPECT_EQ(r.err.rfind("oskavelctl: " + c.error, 0), 0u) << "got: " << r.err << "want: " << c.error;
    EXPECT_EQ(r.requests.size(), 0u);
  }
  Out viaLink = run({"setconf", name_, linked});
  EXPECT_EQ(viaLink.rc, 0) << viaLink.err;
  EXPECT_EQ(viaLink.requests.size(), 1u);

  const std::string keyed = file("keyed.conf", "[device]\nprivate_key = " + kPriv + "\n");
  const std::string psk = file("psk.conf", "[peer]\npublic_key = " + kPeer + "\npreshared_key = " + kPriv + "\n");
  const std::string keyless = file("keyless.conf", "[peer]\npublic_key = " + kPeer + "\n");
  const std::string raw = file("raw.txt", "listen_port=1\n header_protection_key = " + kPriv + "\n");
  const std::string rawZero = file("raw-zero.txt", "private_key=" + std::string(64, '0') + "\npublic_key=" + kPeer + "\n");
  struct Mode {
    std::string command;
    std::string path;
    fs::perms perms;
    bool warned;
  } modes[] = {
      {"setconf", keyed, fs::perms(0644), true},   {"setconf", keyed, fs::perms(0604), true},
      {"addconf", psk, fs::perms(0644), true},     {"setconf", keyed, fs::perms(0640), false},
      {"setconf", keyed, fs::perms(0600), false},  {"setconf", keyless, fs::perms(0644), false},
      {"set", raw, fs::perms(0644), true},         {"set", raw, fs::perms(0600), false},
      {"set", rawZero, fs::perms(0644), false},
  };
  for (const Mode& m : modes) {
    fs::permissions(m.path, m.perms);
    Out r = run({m.command, name_, m.path});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.requests.size(), 1u);
    const std::string warning = "oskavelctl: warning: " + m.path +
                                ": anyone on this system may read this file and it holds a key; chmod o-r it\n";
    EXPECT_EQ(r.err, m.warned ? warning : "") << m.command << " " << m.path << " " << static_cast<int>(m.perms);
  }
}
#else
TEST_F(CtlFilesTest, DevicesFifosAndWhoMayReadAKey) {
  GTEST_SKIP() << "Windows has no FIFOs or /dev/zero to link to, and who may read a file is an ACL the tool does "
                  "not judge; mode bits are checked on Linux";
}
#endif

}  // namespace

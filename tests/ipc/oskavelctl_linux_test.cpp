// The control client binary against a scripted engine on a real control socket.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/format.h"
#include "ipc/uapi.h"

namespace {

// Runs the client binary through the shell and checks its exit status and standard output, with a
// one-shot server thread playing the engine where a test needs one. SetUp points OSKAVEL_RUN_DIR
// at a fresh temporary directory, which the listener in this process and the child both see. A
// test calls serveOnce before run, so that the socket is bound when the client connects. The
// server thread fills request_, so it is joined before request_ is read.
class CtlTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osk-ctl-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    dir_ = tmpl;
    setenv("OSKAVEL_RUN_DIR", (dir_ + "/run").c_str(), 1);
  }
  void TearDown() override {
    // A client that never came must not leave the server waiting.
    if (listener_) listener_->Close();
    // Not joinable when the test has joined it already or never started a server.
    if (server_.joinable()) server_.join();
    unsetenv("OSKAVEL_RUN_DIR");
    std::system(("rm -rf " + dir_).c_str());
  }

  struct Run {
    int status;
    std::string out;
  };
  // Blocks until the command ends; status is -1 if it did not exit normally. The temporary stream
  // that writes the input closes at its semicolon, so the data is in the file before the shell
  // opens it.
  Run run(const std::string& args, const std::string& input = "") {
    std::ofstream(dir_ + "/in") << input;
    std::string cmd = base::Sprintf("%s %s <%s/in >%s/out 2>/dev/null", OSKAVELCTL_PATH, args, dir_, dir_);
    int rc = std::system(cmd.c_str());
    std::ifstream f(dir_ + "/out");
    std::stringstream ss;
    ss << f.rdbuf();
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, ss.str()};
  }

  // Serves one connection: records the request up to its blank line, answers `reply`.
  void serveOnce(const std::string& name, std::string reply) {
    auto [l, err] = ipc::UAPIListen(name);
    ASSERT_FALSE(err) << err.Message();
    listener_ = std::move(l);
    server_ = std::thread([this, reply = std::move(reply)] {
      auto [c, aerr] = listener_->Accept();
      if (aerr) return;
      uint8_t buf[1024];
      // One read may bring only part of a request, so bytes pile up until the blank line. A read
      // error also ends the loop, and the reply is still written.
      while (!request_.ends_with("\n\n")) {
        auto [n, rerr] = c->Read(buf);
        if (rerr) break;
        request_.append(reinterpret_cast<const char*>(buf), n);
      }
      c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
      c->Close();
    });
  }

  std::string dir_;
  std::unique_ptr<ipc::Listener> listener_;
  std::thread server_;
  std::string request_;
};

TEST_F(CtlTest, GetPrintsTheReply) {
  serveOnce("tun7", "listen_port=51820\nerrno=0\n\n");
  Run r = run("get tun7");
  server_.join();
  EXPECT_EQ(request_, "get=1\n\n");
  EXPECT_EQ(r.out, "listen_port=51820\nerrno=0\n");
  EXPECT_EQ(r.status, 0);
}

TEST_F(CtlTest, SetSendsLinesAndReportsErrno) {
  serveOnce("tun7", "errno=-22\n\n");
  const std::string key = "d2FzdGVkIGtleSBieXRlcyBmb3IgdGhpcyB0ZXN0ISE=";  // 32 bytes in base64
  const std::string hex = base::HexEncode(base::Base64Decode(key).value);
  Run r = run("set tun7 -",
              "# a comment\n"
              "private_key=" + key + "\n"
              "\n"
              "listen_port=1\r\n"
              "public_key=" + hex + "\n"
              "preshared_key=not-a-key\n");
  server_.join();
  // Comment, empty line and carriage return are gone, the base64 key has become hex, and the hex
  // key and the malformed one pass unchanged.
  EXPECT_EQ(request_, "set=1\nprivate_key=" + hex + "\nlisten_port=1\npublic_key=" + hex +
                          "\npreshared_key=not-a-key\n\n");
  EXPECT_EQ(r.out, "errno=-22\n");
  // A nonzero errno is printed like any reply, but makes the exit status 1.
  EXPECT_EQ(r.status, 1);
}

// A socket that someone else made could be theirs to read: the tool does not talk to it, and so
// never sends what it was asked to (a set would carry keys).
TEST_F(CtlTest, RefusesASocketOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the socket to another user";
  serveOnce("tun7", "errno=0\n\n");
  ASSERT_EQ(chown((dir_ + "/run/tun7.sock").c_str(), 65534, 65534), 0);
  Run r = run("set tun7 -", "private_key=d2FzdGVkIGtleSBieXRlcyBmb3IgdGhpcyB0ZXN0ISE=\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  listener_->Close();
  server_.join();
  EXPECT_EQ(request_, "");
}

TEST_F(CtlTest, NoEngine) {
  EXPECT_EQ(run("get absent").status, 1);
  EXPECT_NE(run("frobnicate").status, 0);
  EXPECT_NE(run("get").status, 0);
}

TEST_F(CtlTest, Keys) {
  // RFC 7748 section 6.1: Alice's private and public keys.
  const auto priv = base::HexDecode("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").value;
  const auto pub = base::HexDecode("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a").value;
  Run p = run("pubkey", base::Base64Encode(priv) + "\n");
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, base::Base64Encode(pub) + "\n");
  EXPECT_NE(run("pubkey", "short\n").status, 0);

  Run k1 = run("genkey"), k2 = run("genkey");
  ASSERT_EQ(k1.status, 0);
  EXPECT_NE(k1.out, k2.out);
  auto key = base::Base64Decode(k1.out.substr(0, k1.out.size() - 1));
  ASSERT_FALSE(key.err);
  ASSERT_EQ(key.value.size(), 32u);
  // X25519 clamping: the low three bits of the first byte are clear, and the top two bits of the
  // last are 01, which leaves 0x40 under the mask 0xC0.
  EXPECT_EQ(key.value[0] & 7, 0);
  EXPECT_EQ(key.value[31] & 0xC0, 0x40);

  Run psk = run("genpsk");
  EXPECT_EQ(base::Base64Decode(psk.out.substr(0, psk.out.size() - 1)).value.size(), 32u);

  Run h = run("hex", base::Base64Encode(pub));
  EXPECT_EQ(h.out, base::HexEncode(pub) + "\n");
  Run b = run("b64", base::HexEncode(pub) + "\n");
  EXPECT_EQ(b.out, base::Base64Encode(pub) + "\n");
}

}  // namespace

#include "ipc/uapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/syserror.h"
#include "conn/conn.h"
#include "torn_set_cases.h"

namespace {

std::string text(std::span<const uint8_t> b) { return {b.begin(), b.end()}; }
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string readAll(ipc::Conn& c) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    auto [n, err] = c.Read(buf);
    if (err) return out;
    out += text({buf, n});
  }
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode;
}

// Each test gets its own run directory (inside a private temporary one).
class UAPITest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/osk-ipc-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    base_ = tmpl;
    dir_ = base_ + "/run";
    setenv("OSKAVEL_RUN_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("OSKAVEL_RUN_DIR");
    std::system(("rm -rf " + base_).c_str());
  }

  std::unique_ptr<ipc::Listener> listen(const std::string& name) {
    auto [l, err] = ipc::UAPIListen(name);
    EXPECT_FALSE(err) << err.Message();
    return std::move(l);
  }

  std::string base_, dir_;
};

TEST_F(UAPITest, ConnectionsArriveInOrderAndCarryBytes) {
  auto l = listen("tun7");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Addr(), dir_ + "/tun7.sock");
  EXPECT_EQ(modeOf(dir_) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(modeOf(dir_ + "/tun7.sock")));
  EXPECT_EQ(modeOf(dir_ + "/tun7.sock") & 07777, 0600u);

  // Two clients, one after the other: two Accepts, in that order.
  auto c1 = ipc::UAPIDial("tun7");
  ASSERT_FALSE(c1.err) << c1.err.Message();
  ASSERT_FALSE(c1.value->Write(bytes("first\n")));
  auto c2 = ipc::UAPIDial("tun7");
  ASSERT_FALSE(c2.err);
  ASSERT_FALSE(c2.value->Write(bytes("second\n")));
  c1.value->Close();
  c2.value->Close();
  for (const char* want : {"first\n", "second\n"}) {
    auto [s, err] = l->Accept();
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(readAll(*s), want);
    auto [n, eof] = s->Read(std::span<uint8_t>());
    EXPECT_TRUE(eof.Is(device::ErrEndOfStream()) || !eof);
  }

  // Both directions, and end of stream once the client is gone.
  auto c3 = ipc::UAPIDial("tun7");
  ASSERT_FALSE(c3.err);
  auto [s3, err3] = l->Accept();
  ASSERT_FALSE(err3);
  const std::string big(200000, 'z');  // more than the socket buffers hold at once
  std::thread writer([&] { EXPECT_FALSE(s3->Write(bytes(big))); });
  std::string got;
  uint8_t buf[4096];
  while (got.size() < big.size()) {
    auto [n, err] = c3.value->Read(buf);
    ASSERT_FALSE(err) << err.Message();
    got += text({buf, n});
  }
  writer.join();
  EXPECT_EQ(got, big);
  c3.value->Close();
  uint8_t one[1];
  EXPECT_EQ(s3->Read(one).err, device::ErrEndOfStream());
}

TEST_F(UAPITest, CloseEndsAcceptAndKeepsHandedOutConnections) {
  auto l = listen("tun8");
  ASSERT_TRUE(l);
  auto c = ipc::UAPIDial("tun8");
  ASSERT_FALSE(c.err);
  auto [kept, kerr] = l->Accept();
  ASSERT_FALSE(kerr);

  base::Result<std::unique_ptr<ipc::Conn>> waiting;
  std::thread acceptor([&] { waiting = l->Accept(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let it wait
  EXPECT_FALSE(l->Close());
  acceptor.join();
  EXPECT_FALSE(waiting.value);
  EXPECT_TRUE(waiting.err.Is(conn::ErrNetClosed())) << waiting.err.Message();
  // The error stays: a later Accept returns it rather than waiting forever.
  EXPECT_TRUE(l->Accept().err.Is(conn::ErrNetClosed()));
  EXPECT_FALSE(l->Close());
  EXPECT_EQ(modeOf(dir_ + "/tun8.sock"), 0u) << "socket file left behind";
  EXPECT_TRUE(ipc::UAPIDial("tun8").err);

  ASSERT_FALSE(c.value->Write(bytes("still here")));
  c.value->Close();
  EXPECT_EQ(readAll(*kept), "still here");

  // A Close of the connection wakes its own blocked Read.
  auto l2 = listen("tun8");
  ASSERT_TRUE(l2);
  auto c2 = ipc::UAPIDial("tun8");
  ASSERT_FALSE(c2.err);
  auto [s2, err2] = l2->Accept();
  ASSERT_FALSE(err2);
  base::Result<size_t> r;
  std::thread reader([&] {
    uint8_t buf[16];
    r = s2->Read(buf);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(s2->Close());
  reader.join();
  EXPECT_TRUE(r.err.Is(conn::ErrNetClosed())) << r.err.Message();
  EXPECT_TRUE(s2->Write(bytes("x")).Is(conn::ErrNetClosed()));
}

TEST_F(UAPITest, NameTakenStaleAndInTheWay) {
  auto l = listen("tun9");
  ASSERT_TRUE(l);
  // A running engine's socket is never taken over.
  auto [second, err] = ipc::UAPIListen("tun9");
  EXPECT_FALSE(second);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("address already in use"), std::string::npos) << err.Message();
  EXPECT_EQ(base::ConditionOf(err), base::SysCondition::kAddrInUse);
  auto c = ipc::UAPIDial("tun9");
  ASSERT_FALSE(c.err) << "the first listener was disturbed";
  c.value->Close();

  // A socket file left by an engine that died is replaced.
  const std::string stale = dir_ + "/dead.sock";
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, stale.data(), stale.size());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(fd);
  ASSERT_TRUE(S_ISSOCK(modeOf(stale)));
  auto revived = listen("dead");
  ASSERT_TRUE(revived);
  auto c2 = ipc::UAPIDial("dead");
  ASSERT_FALSE(c2.err);
  EXPECT_FALSE(revived->Accept().err);

  // Anything else at the path is left alone and fails the listen.
  const std::string file = dir_ + "/plain.sock";
  std::ofstream(file) << "keep me";
  EXPECT_TRUE(ipc::UAPIListen("plain").err);
  std::ifstream in(file);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep me");
}

TEST_F(UAPITest, NamesThatWouldLeaveTheDirectory) {
  const std::string tooLong(120, 'n');
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string("a/b"),
                          std::string("../escape"), std::string("/etc/x"), std::string("back\\slash"),
                          std::string("nul\0x", 5), tooLong}) {
    auto [l, err] = ipc::UAPIListen(bad);
    EXPECT_FALSE(l) << bad;
    EXPECT_TRUE(err) << bad;
    EXPECT_TRUE(ipc::UAPIDial(bad).err) << bad;
  }
  EXPECT_EQ(modeOf(base_ + "/escape.sock"), 0u);
  EXPECT_EQ(modeOf(dir_ + "/a"), 0u);
  for (const char* good : {"tun0", "wg-0.x", ".hidden", "..double"}) {
    auto l = listen(good);
    EXPECT_TRUE(l) << good;
  }
}

TEST_F(UAPITest, ExistingDirectoryIsUsedOrRefusedNeverChanged) {
  struct Case {
    mode_t mode;
    bool used;
  };
  const Case cases[] = {{0700, true}, {0755, true}, {0711, true}, {0770, false}, {0777, false}, {01777, false},
                        {0702, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(base::Sprintf("mode %d (decimal)", static_cast<int64_t>(c.mode)));
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(chmod(dir_.c_str(), c.mode), 0);
    auto [l, err] = ipc::UAPIListen("tun1");
    EXPECT_EQ(static_cast<bool>(l), c.used);
    if (!c.used) {
      EXPECT_NE(err.Message().find("is writable by group or others"), std::string::npos) << err.Message();
    }
    l.reset();
    EXPECT_EQ(modeOf(dir_) & 07777, c.mode);
    ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
  }
  // A missing one is made, owner only.
  auto l = listen("tun1");
  ASSERT_TRUE(l);
  EXPECT_EQ(modeOf(dir_) & 07777, 0700u);
}

TEST_F(UAPITest, DirectoryOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the directory to another user";
  ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
  ASSERT_EQ(chown(dir_.c_str(), 65534, 65534), 0);
  auto [l, err] = ipc::UAPIListen("tun1");
  EXPECT_FALSE(l);
  EXPECT_TRUE(err);
}

// Every directory on the way to the sockets, not only the last: one that someone else could
// write to, or that someone else owns, or a symbolic link, lets that someone swap the sockets.
TEST_F(UAPITest, EveryDirectoryUpTheRunPathIsChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand directories to another user";
  constexpr uid_t kOther = 65534;
  const std::string mid = base_ + "/mid";
  struct Case {
    std::string name;
    std::function<void()> arrange;  // after mid (0755, root) exists
    std::string runDir;             // empty: mid/run
    std::string refusal;            // empty: used
  };
  const Case cases[] = {
      {"plain", [] {}, "", ""},
      {"group-writable above", [&] { chmod(mid.c_str(), 0775); }, "", "is writable by group or others"},
      {"others-writable above", [&] { chmod(mid.c_str(), 0757); }, "", "is writable by group or others"},
      {"root's sticky shared directory above", [&] { chmod(mid.c_str(), 01777); }, "", ""},
      {"someone else's sticky directory above",
       [&] {
         chmod(mid.c_str(), 01777);
         (void)!chown(mid.c_str(), kOther, kOther);
       },
       "", "belongs to uid 65534"},
      {"someone else's directory above", [&] { (void)!chown(mid.c_str(), kOther, kOther); }, "",
       "belongs to uid 65534"},
      {"root's symbolic link above, to a sound directory",
       [&] {
         mkdir((base_ + "/real").c_str(), 0755);
         symlink((base_ + "/real").c_str(), (base_ + "/link").c_str());
       },
       base_ + "/link/run", ""},
      {"someone else's symbolic link above",
       [&] {
         mkdir((base_ + "/real").c_str(), 0755);
         symlink((base_ + "/real").c_str(), (base_ + "/link").c_str());
         (void)!lchown((base_ + "/link").c_str(), kOther, kOther);
       },
       base_ + "/link/run", "is a symbolic link"},
      {"root's symbolic link above, to a directory others may write to",
       [&] {
         mkdir((base_ + "/real").c_str(), 0757);
         chmod((base_ + "/real").c_str(), 0757);
         symlink((base_ + "/real").c_str(), (base_ + "/link").c_str());
       },
       base_ + "/link/run", "is writable by group or others"},
      {"symbolic link as the directory",
       [&] {
         mkdir((mid + "/real").c_str(), 0700);
         symlink((mid + "/real").c_str(), (mid + "/run").c_str());
       },
       "", "is a symbolic link"},
      {"dot-dot on the way", [] {}, mid + "/../mid/run", "is not a plain path"},
      {"relative", [] {}, "mid/run", "is not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(mkdir(mid.c_str(), 0755), 0);
    c.arrange();
    const std::string run = c.runDir.empty() ? mid + "/run" : c.runDir;
    setenv("OSKAVEL_RUN_DIR", run.c_str(), 1);
    auto [l, err] = ipc::UAPIListen("tun1");
    EXPECT_EQ(static_cast<bool>(l), c.refusal.empty()) << (err ? err.Message() : "");
    if (!c.refusal.empty()) {
      EXPECT_NE(err.Message().find(c.refusal), std::string::npos) << err.Message();
      EXPECT_EQ(modeOf(run + "/tun1.sock"), 0u);
    }
    l.reset();
    ASSERT_EQ(std::system(("rm -rf " + mid + " " + base_ + "/real " + base_ + "/link").c_str()), 0);
  }
  setenv("OSKAVEL_RUN_DIR", dir_.c_str(), 1);
}

// The client side: the configuration it sends carries keys, so it talks only to a socket made by,
// and listened on by, root or its own user.
TEST_F(UAPITest, DialRefusesAnEngineOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  auto l = listen("tun4");
  ASSERT_TRUE(l);
  const std::string sock = dir_ + "/tun4.sock";
  ASSERT_EQ(chown(sock.c_str(), 65534, 65534), 0);
  auto refused = ipc::UAPIDial("tun4");
  EXPECT_FALSE(refused.value);
  EXPECT_NE(refused.err.Message().find("belongs to uid 65534"), std::string::npos) << refused.err.Message();
  ASSERT_EQ(chown(sock.c_str(), 0, 0), 0);
  auto ok = ipc::UAPIDial("tun4");
  ASSERT_FALSE(ok.err) << ok.err.Message();
  ok.value->Close();

  // A socket file of root's, but the one listening on it is someone else.
  const std::string other = base_ + "/other";
  ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0777), 0);
  ASSERT_EQ(chmod(other.c_str(), 0777), 0);
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const std::string otherSock = other + "/tun5.sock";
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    close(done[1]);
    char c = 'X';
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, otherSock.data(), otherSock.size());
      if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 4) == 0) c = 'L';
    }
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  close(ready[1]);
  close(done[0]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, 'L');
  ASSERT_EQ(chown(otherSock.c_str(), 0, 0), 0);
  setenv("OSKAVEL_RUN_DIR", other.c_str(), 1);
  auto impostor = ipc::UAPIDial("tun5");
  setenv("OSKAVEL_RUN_DIR", dir_.c_str(), 1);
  close(done[1]);
  close(ready[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_FALSE(impostor.value);
  EXPECT_NE(impostor.err.Message().find("the listener runs as uid 65534"), std::string::npos)
      << impostor.err.Message();
}

// What a client running as `nobody` got: 'D' connect denied, 'E' closed without service
// (end of stream or reset), 'S' served data, 'T' held open without an answer, 'X' setup failure.
char connectAsNobody(const std::string& path) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return 'X';
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    char verdict = 'X';
    if (setgid(65534) == 0 && setuid(65534) == 0) {
      int fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      std::memcpy(sa.sun_path, path.data(), path.size());
      if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        verdict = 'D';
      } else {
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        const char req[] = "get=1\n\n";
        // The server may have closed already: no SIGPIPE for that.
        (void)!send(fd, req, sizeof req - 1, MSG_NOSIGNAL);
        char c;
        ssize_t n = read(fd, &c, 1);
        // Closed with the request unread shows as a reset.
        verdict = n > 0 ? 'S' : (n == 0 || errno == ECONNRESET) ? 'E' : 'T';
      }
    }
    (void)!write(pipefd[1], &verdict, 1);
    _exit(0);
  }
  close(pipefd[1]);
  char verdict = 'X';
  if (read(pipefd[0], &verdict, 1) != 1) verdict = 'X';
  close(pipefd[0]);
  int status;
  waitpid(pid, &status, 0);
  return verdict;
}

TEST_F(UAPITest, OtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  auto l = listen("tun2");
  ASSERT_TRUE(l);
  // The directory alone keeps them out.
  EXPECT_EQ(connectAsNobody(dir_ + "/tun2.sock"), 'D');

  // With the file barriers opened by hand, the peer check still refuses them.
  ASSERT_EQ(chmod(base_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  ASSERT_EQ(chmod((dir_ + "/tun2.sock").c_str(), 0777), 0);
  EXPECT_EQ(connectAsNobody(dir_ + "/tun2.sock"), 'E');

  // The refused client never reached Accept: the next connection delivered is root's.
  auto c = ipc::UAPIDial("tun2");
  ASSERT_FALSE(c.err);
  ASSERT_FALSE(c.value->Write(bytes("root")));
  c.value->Close();
  auto [s, err] = l->Accept();
  ASSERT_FALSE(err);
  EXPECT_EQ(readAll(*s), "root");
}

}  // namespace

namespace {

// What the control pool sees of a connection it holds without reading it: nothing, a request
// waiting (and still there to be read), the client gone; none of it consumes a byte.
TEST_F(UAPITest, PeekInputLeavesTheBytes) {
  using Input = device::IpcConn::Input;
  auto l = listen("tun6");
  ASSERT_TRUE(l);
  auto [c, derr] = ipc::UAPIDial("tun6");
  ASSERT_FALSE(derr) << derr.Message();
  auto [s, aerr] = l->Accept();
  ASSERT_FALSE(aerr) << aerr.Message();
  EXPECT_EQ(s->PeekInput(), Input::kNothing);
  ASSERT_FALSE(c->Write(bytes("get=1\n\n")));
  EXPECT_EQ(s->PeekInput(), Input::kPending);
  EXPECT_EQ(s->PeekInput(), Input::kPending);
  c->Close();
  EXPECT_EQ(readAll(*s), "get=1\n\n");
  EXPECT_EQ(s->PeekInput(), Input::kEnded);
  s->Close();
  EXPECT_EQ(s->PeekInput(), Input::kEnded);
}

TEST_F(UAPITest, DeadlinesBoundReadsAndWrites) {
  auto l = listen("tun3");
  ASSERT_TRUE(l);
  auto c = ipc::UAPIDial("tun3");
  ASSERT_FALSE(c.err);
  auto [s, err] = l->Accept();
  ASSERT_FALSE(err);
  using Clock = std::chrono::steady_clock;
  uint8_t b[16];
  // A read with nothing to read gives up at its deadline, and works again without one.
  auto start = Clock::now();
  s->SetDeadline(start + std::chrono::milliseconds(150));
  auto r = s->Read(b);
  EXPECT_TRUE(r.err.Is(device::ErrDeadlineExceeded())) << r.err.Message();
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  s->SetDeadline(Clock::time_point::max());
  ASSERT_FALSE(c.value->Write(bytes("x")));
  r = s->Read(b);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.value, 1u);
  // A client that reads nothing: the write stops at the deadline instead of waiting for ever.
  const std::string big(8 << 20, 'y');
  start = Clock::now();
  s->SetDeadline(start + std::chrono::milliseconds(200));
  base::Error werr = s->Write(bytes(big));
  EXPECT_TRUE(werr.Is(device::ErrDeadlineExceeded())) << werr.Message();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// A client on a socket of its own, so that it can end its sending side and still read.
class RawClient {
 public:
  explicit RawClient(const std::string& path) : fd_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), std::min(path.size(), sizeof sa.sun_path - 1));
    connected_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool Send(const std::string& s) {
    if (!connected_) return false;
    size_t at = 0;
    while (at < s.size()) {
      const ssize_t n = send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  void EndSending() { shutdown(fd_, SHUT_WR); }
  // Up to and including the empty line that ends a reply, or what came before the end.
  std::string ReadReply() {
    std::string out;
    char buf[512];
    while (connected_ && out.find("\n\n") == std::string::npos) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A set cut off inside its last line, over the real socket: the cut line changes nothing,
// the complete lines before it stay, and the client is told of the read failure.
TEST_F(UAPITest, TornLastLineIsNeverApplied) {
  auto l = listen("tun5");
  ASSERT_TRUE(l);
  const std::string path = l->Addr();
  ipctest::TornClient client;
  client.exchange = [&](const std::string& request) {
    RawClient c(path);
    EXPECT_TRUE(c.Send(request));
    return c.ReadReply();
  };
  client.torn = [&](const std::string& request, ipctest::TornEnding ending) -> std::optional<std::string> {
    RawClient c(path);
    EXPECT_TRUE(c.Send(request));
    if (ending == ipctest::TornEnding::kClosed) c.EndSending();
    return c.ReadReply();
  };
  ipctest::CheckTornSets(*l, client);
}

}  // namespace

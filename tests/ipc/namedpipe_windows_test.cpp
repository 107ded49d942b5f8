// The overlapped named-pipe server on real pipes.
#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <any>
#include <future>
#include <mutex>
#include <vector>
#include <string>
#include <thread>

#include "base/format.h"
#include "conn/conn.h"
#include "fakes/wine.h"
#include "ipc/namedpipe/namedpipe.h"

extern "C" NTSTATUS NTAPI RtlDefaultNpAcl(PACL* Acl);

namespace {

using namespace std::chrono_literals;
using namedpipe::Conn;
using ConnResult = base::Result<std::unique_ptr<Conn>>;

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A pipe name of this test process alone.
std::string uniquePath(const char* tag) {
  static std::atomic<int> n{0};
  return base::Sprintf(R"(\\.\pipe\osk-pipe-%s-%d-%d)", tag, static_cast<uint64_t>(GetCurrentProcessId()), n++);
}

HANDLE openPath(const std::string& path, DWORD access = GENERIC_READ | GENERIC_WRITE) {
  return CreateFileW(wide(path).c_str(), access, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

template <class T>
bool ready(const std::shared_future<T>& f, std::chrono::milliseconds within = 5000ms) {
  return f.wait_for(within) == std::future_status::ready;
}

// Reads until `want` bytes arrived or an error.
std::string readN(Conn& c, size_t want) {
  std::string out;
  uint8_t buf[64];
  while (out.size() < want) {
    auto [n, err] = c.Read(buf);
    if (err) break;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

// Connections and tasks belong to the fixture: a failed assertion closes every connection and
// the listener first, so no task is left blocked when the test ends.
class NamedPipeTest : public testing::Test {
 protected:
  struct Accepted {
    Conn* conn = nullptr;
    base::Error err;
  };

  void TearDown() override {
    namedpipe::internal::beforeConnectForTest.store(nullptr);
    for (auto& l : listeners_) l->Close();
    std::lock_guard lk(mu_);
    for (auto& c : conns_) c->Close();
  }

  void listen(namedpipe::ListenConfig config = {}) {
    path_ = uniquePath("np");
    auto [l, err] = config.Listen(path_);
    ASSERT_FALSE(err) << err.Message();
    l_ = l.get();
    listeners_.push_back(std::move(l));
  }

  Conn* adopt(std::unique_ptr<Conn> c) {
    std::lock_guard lk(mu_);
    conns_.push_back(std::move(c));
    return conns_.back().get();
  }

  template <class F>
  auto run(F f) {
    auto task = std::async(std::launch::async, std::move(f)).share();
    tasks_.emplace_back(task);
    return task;
  }

  std::shared_future<Accepted> acceptAsync() {
    return run([l = l_, this] {
      auto [c, err] = l->Accept();
      return Accepted{c ? adopt(std::move(c)) : nullptr, err};
    });
  }

  Conn* dial() {
    auto [c, err] = namedpipe::Dial(path_, 5000ms);
    EXPECT_FALSE(err) << err.Message();
    return c ? adopt(std::move(c)) : nullptr;
  }

  // A server connection and a client (Dial) connection to it.
  void pair(Conn*& server, Conn*& client) {
    auto a = acceptAsync();
    client = dial();
    ASSERT_TRUE(client);
    ASSERT_TRUE(ready(a));
    ASSERT_FALSE(a.get().err) << a.get().err.Message();
    server = a.get().conn;
  }

  // A raw client handle, waiting while the listener has no instance ready.
  HANDLE openRaw(DWORD access = GENERIC_READ | GENERIC_WRITE) {
    auto until = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      HANDLE h = openPath(path_, access);
      if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY || std::chrono::steady_clock::now() > until) {
        return h;
      }
      WaitNamedPipeW(wide(path_).c_str(), 100);
    }
  }

  // Runs in the death-test child: exits while a connection that a late static closes has a
  // Read pending.
  [[noreturn]] void exitClosingLate() {
    struct holder {
      Conn* conn = nullptr;
      ~holder() {
        if (conn) conn->Close();
      }
    };
    // Made before the first pipe of this process, so destroyed after the port's static.
    static holder late;
    std::thread([] {
      Sleep(5000);
      _exit(3);  // the exit hung
    }).detach();
    listen();
    Conn *s = nullptr, *c = nullptr;
    pair(s, c);
    if (!s) _exit(4);
    late.conn = s;
    std::thread([s] {
      uint8_t buf[4];
      s->Read(buf);
    }).detach();
    Sleep(50);
    std::exit(0);
  }

  std::string path_;
  namedpipe::Listener* l_ = nullptr;

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> conns_;
  std::vector<std::unique_ptr<namedpipe::Listener>> listeners_;
  std::vector<std::any> tasks_;  // ended after TearDown closed what they wait on
};

TEST_F(NamedPipeTest, BytesBothWaysAndAddress) {
  ASSERT_NO_FATAL_FAILURE(listen());
  Conn *s, *c;
  ASSERT_NO_FATAL_FAILURE(pair(s, c));
  EXPECT_EQ(s->LocalAddr().String(), path_);
  EXPECT_EQ(s->LocalAddr().Network(), "pipe");
  EXPECT_EQ(l_->Addr().String(), path_);

  // More than one completion's worth each way: the writer waits for the reader.
  const std::string big(100000, 'q');
  auto w = run([c, big] { return c->Write(bytes(big)); });
  EXPECT_EQ(readN(*s, big.size()), big);
  ASSERT_TRUE(ready(w));
  EXPECT_FALSE(w.get());
  auto w2 = run([s] { return s->Write(bytes("reply")); });
  EXPECT_EQ(readN(*c, 5), "reply");
  EXPECT_FALSE(w2.get());
}

// The client connects and leaves before the instance is connected: the listener makes a new
// instance, and Accept returns the next real client.
TEST_F(NamedPipeTest, ConnectAndLeaveIsAbsorbed) {
  static std::atomic<int> visits{0};
  visits = 0;
  namedpipe::internal::beforeConnectForTest.store([](const std::string& path) {
    if (visits++ != 0) return;
    HANDLE h = openPath(path);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  });
  ASSERT_NO_FATAL_FAILURE(listen());
  auto a = acceptAsync();
  // The instance the leaver used is replaced, and nothing is handed out for it.
  for (int i = 0; i < 500 && visits.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(visits.load(), 2) << "no second instance was made for the leaver";
  EXPECT_EQ(a.wait_for(50ms), std::future_status::timeout);

  Conn* c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(ready(a));
  ASSERT_FALSE(a.get().err) << a.get().err.Message();
  auto w = run([c] { return c->Write(bytes("real")); });
  EXPECT_EQ(readN(*a.get().conn, 4), "real");
  EXPECT_FALSE(w.get());
}

TEST_F(NamedPipeTest, CloseWakesBlockedReadAndFailsLaterCalls) {
  ASSERT_NO_FATAL_FAILURE(listen());
  for (bool serverSide : {true, false}) {
    Conn *s, *c;
    ASSERT_NO_FATAL_FAILURE(pair(s, c));
    Conn* conn = serverSide ? s : c;
    auto r = run([conn] {
      uint8_t buf[16];
      return conn->Read(buf);
    });
    ASSERT_EQ(r.wait_for(50ms), std::future_status::timeout) << "Read did not block";
    EXPECT_FALSE(conn->Close());
    ASSERT_TRUE(ready(r));
    base::Error err = r.get().err;
    EXPECT_TRUE(err.Is(namedpipe::ErrFileClosed())) << err.Message();
    EXPECT_TRUE(err.Is(conn::ErrNetClosed()));
    EXPECT_EQ(err.Message(), "file already closed");

    uint8_t buf[1];
    EXPECT_TRUE(conn->Read(buf).err.Is(namedpipe::ErrFileClosed()));
    EXPECT_TRUE(conn->Write(bytes("x")).Is(namedpipe::ErrFileClosed()));
    EXPECT_FALSE(conn->Close());
  }
}

// A Close racing a Read that is just starting: the Read either fails at once or is cancelled,
// never left pending on a handle about to be closed (Close would then wait for it forever).
TEST_F(NamedPipeTest, CloseRacingReadsNeverHangs) {
  ASSERT_NO_FATAL_FAILURE(listen());
  for (int i = 0; i < 40; ++i) {
    Conn *s, *c;
    ASSERT_NO_FATAL_FAILURE(pair(s, c));
    std::vector<std::shared_future<base::Result<size_t>>> reads;
    for (int k = 0; k < 4; ++k) {
      reads.push_back(run([s] {
        uint8_t buf[8];
        return s->Read(buf);
      }));
    }
    auto closed = run([s] { return s->Close(); });
    ASSERT_TRUE(ready(closed)) << "Close hung, round " << i;
    for (auto& r : reads) {
      ASSERT_TRUE(ready(r)) << "a Read hung, round " << i;
      EXPECT_TRUE(r.get().err.Is(namedpipe::ErrFileClosed())) << r.get().err.Message();
    }
  }
}

TEST_F(NamedPipeTest, Deadlines) {
  ASSERT_NO_FATAL_FAILURE(listen());
  Conn *s, *c;
  ASSERT_NO_FATAL_FAILURE(pair(s, c));
  uint8_t buf[16];

  // In the past: fails at once, both ways, and keeps failing.
  s->SetDeadline(std::chrono::steady_clock::now() - 1s);
  for (int i = 0; i < 2; ++i) {
    base::Error rerr = s->Read(buf).err;
    EXPECT_TRUE(rerr.Is(device::ErrDeadlineExceeded())) << rerr.Message();
    EXPECT_NE(rerr.Message().find("i/o timeout"), std::string::npos) << rerr.Message();
    EXPECT_TRUE(s->Write(bytes("x")).Is(device::ErrDeadlineExceeded()));
  }

  // Cleared: reads block again and get what comes.
  s->SetDeadline({});
  auto r = run([s] { return readN(*s, 3); });
  EXPECT_EQ(r.wait_for(100ms), std::future_status::timeout) << "Read did not block after clearing";
  auto w = run([c] { return c->Write(bytes("abc")); });
  ASSERT_TRUE(ready(r));
  EXPECT_EQ(r.get(), "abc");
  EXPECT_FALSE(w.get());

  // A deadline that passes while a Read waits cancels it; the connection stays usable.
  auto t0 = std::chrono::steady_clock::now();
  auto late = run([s] {
    uint8_t b[16];
    return s->Read(b);
  });
  std::this_thread::sleep_for(20ms);
  s->SetDeadline(std::chrono::steady_clock::now() + 50ms);
  ASSERT_TRUE(ready(late));
  EXPECT_TRUE(late.get().err.Is(device::ErrDeadlineExceeded())) << late.get().err.Message();
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 60ms);
  s->SetDeadline({});
  auto w2 = run([c] { return c->Write(bytes("def")); });
  EXPECT_EQ(readN(*s, 3), "def");
  EXPECT_FALSE(w2.get());

  // Clearing an armed deadline reaches a Read already waiting: it is not cancelled.
  s->SetDeadline(std::chrono::steady_clock::now() + 60ms);
  auto kept = run([s] { return readN(*s, 3); });
  std::this_thread::sleep_for(10ms);
  s->SetDeadline({});
  EXPECT_EQ(kept.wait_for(150ms), std::future_status::timeout) << "the cleared deadline still fired";
  auto w3 = run([c] { return c->Write(bytes("ghi")); });
  ASSERT_TRUE(ready(kept));
  EXPECT_EQ(kept.get(), "ghi");
  EXPECT_FALSE(w3.get());
}

TEST_F(NamedPipeTest, EndOfStreamBothWays) {
  ASSERT_NO_FATAL_FAILURE(listen());
  {
    Conn *s, *c;
    ASSERT_NO_FATAL_FAILURE(pair(s, c));
    // An empty read that completes is no end of stream.
    auto w = run([c] { return c->Write(bytes("z")); });
    auto [n0, err0] = s->Read(std::span<uint8_t>());
    EXPECT_EQ(n0, 0u);
    EXPECT_FALSE(err0) << err0.Message();
    EXPECT_EQ(readN(*s, 1), "z");
    EXPECT_FALSE(w.get());
    // The client leaves while the server reads.
    auto r = run([s] {
      uint8_t buf[8];
      return s->Read(buf);
    });
    ASSERT_EQ(r.wait_for(50ms), std::future_status::timeout);
    c->Close();
    ASSERT_TRUE(ready(r));
    EXPECT_EQ(r.get().value, 0u);
    EXPECT_EQ(r.get().err, device::ErrEndOfStream()) << r.get().err.Message();
  }
  {
    // The server closes while the client reads.
    Conn *s, *c;
    ASSERT_NO_FATAL_FAILURE(pair(s, c));
    auto r = run([c] {
      uint8_t buf[8];
      return c->Read(buf);
    });
    ASSERT_EQ(r.wait_for(50ms), std::future_status::timeout);
    s->Close();
    ASSERT_TRUE(ready(r));
    EXPECT_EQ(r.get().err, device::ErrEndOfStream()) << r.get().err.Message();
  }
}

// What the control pool sees of a connection it holds without reading it: nothing, a request
// waiting (and still there to be read), the client gone; none of it consumes a byte.
TEST_F(NamedPipeTest, PeekInputLeavesTheBytes) {
  using Input = device::IpcConn::Input;
  ASSERT_NO_FATAL_FAILURE(listen());
  Conn *s, *c;
  ASSERT_NO_FATAL_FAILURE(pair(s, c));
  EXPECT_EQ(s->PeekInput(), Input::kNothing);
  // A write into a pipe without buffer quota may complete only once it is read.
  auto w = run([c] { return c->Write(bytes("get=1\n\n")); });
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (s->PeekInput() != Input::kPending && std::chrono::steady_clock::now() < until) Sleep(5);
  EXPECT_EQ(s->PeekInput(), Input::kPending);
  EXPECT_EQ(readN(*s, 7), "get=1\n\n");
  ASSERT_TRUE(ready(w));
  EXPECT_FALSE(w.get());
  EXPECT_EQ(s->PeekInput(), Input::kNothing);
  c->Close();
  while (s->PeekInput() != Input::kEnded && std::chrono::steady_clock::now() < until) Sleep(5);
  EXPECT_EQ(s->PeekInput(), Input::kEnded);
  s->Close();
  EXPECT_EQ(s->PeekInput(), Input::kEnded);
}

TEST_F(NamedPipeTest, ListenerClose) {
  ASSERT_NO_FATAL_FAILURE(listen());
  Conn *s, *c;
  ASSERT_NO_FATAL_FAILURE(pair(s, c));

  auto a = acceptAsync();
  ASSERT_EQ(a.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(l_->Close());
  ASSERT_TRUE(ready(a));
  base::Error err = a.get().err;
  EXPECT_TRUE(err.Is(conn::ErrNetClosed())) << err.Message();
  EXPECT_NE(err.Message().find("use of closed network connection"), std::string::npos);
  EXPECT_TRUE(l_->Accept().err.Is(conn::ErrNetClosed()));
  EXPECT_FALSE(l_->Close());

  // No instance listens any more; the connection handed out still works, and holds the name
  // until it closes.
  HANDLE h = openPath(path_);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PIPE_BUSY));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  auto w = run([c] { return c->Write(bytes("after")); });
  EXPECT_EQ(readN(*s, 5), "after");
  EXPECT_FALSE(w.get());
  s->Close();
  c->Close();
  h = openPath(path_);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);

  // Closing with no Accept waiting returns once the listener thread stopped.
  ASSERT_NO_FATAL_FAILURE(listen());
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(l_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(l_->Accept().err.Is(conn::ErrNetClosed()));
}

// Each server Write is one message; the client, reading messages, sees their boundaries.
TEST_F(NamedPipeTest, MessageModeBoundaries) {
  namedpipe::ListenConfig config;
  config.MessageMode = true;
  ASSERT_NO_FATAL_FAILURE(listen(config));
  auto a = acceptAsync();
  HANDLE h = openRaw();
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  DWORD mode = PIPE_READMODE_MESSAGE;
  ASSERT_TRUE(SetNamedPipeHandleState(h, &mode, nullptr, nullptr)) << GetLastError();
  ASSERT_TRUE(ready(a));
  ASSERT_FALSE(a.get().err) << a.get().err.Message();
  Conn* s = a.get().conn;

  auto w = run([s] {
    base::Error e;
    for (const char* m : {"abc", "", "defgh"}) {
      if ((e = s->Write(bytes(m)))) break;
    }
    return e;
  });
  struct piece {
    std::string data;
    DWORD err;
  };
  // A two-byte buffer: a longer message arrives in parts, the last part ends it; the empty
  // Write sent nothing.
  const piece want[] = {{"ab", ERROR_MORE_DATA}, {"c", 0}, {"de", ERROR_MORE_DATA}, {"fg", ERROR_MORE_DATA}, {"h", 0}};
  for (const piece& p : want) {
    char buf[2];
    DWORD n = 0;
    BOOL ok = ReadFile(h, buf, sizeof buf, &n, nullptr);
    EXPECT_EQ(ok ? 0 : GetLastError(), p.err) << p.data;
    EXPECT_EQ(std::string(buf, n), p.data);
  }
  ASSERT_TRUE(ready(w));
  EXPECT_FALSE(w.get());

  // The server's reads are byte reads; after the end of stream it stays ended.
  auto cw = run([h] {
    DWORD n = 0;
    return WriteFile(h, "12345", 5, &n, nullptr) && n == 5;
  });
  EXPECT_EQ(readN(*s, 5), "12345");
  EXPECT_TRUE(cw.get());
  CloseHandle(h);
  uint8_t buf[4];
  EXPECT_EQ(s->Read(buf).err, device::ErrEndOfStream());
  EXPECT_EQ(s->Read(buf).err, device::ErrEndOfStream());
}

// Without a descriptor of the caller's the pipe carries the system's default pipe ACL.
TEST_F(NamedPipeTest, DefaultPipeAcl) {
  ASSERT_NO_FATAL_FAILURE(listen());
  auto a = acceptAsync();
  HANDLE h = openRaw(GENERIC_READ | READ_CONTROL);
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  // Taken before it leaves: a client gone before its instance was connected would be absorbed.
  ASSERT_TRUE(ready(a));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  PACL want = nullptr;
  ASSERT_GE(RtlDefaultNpAcl(&want), 0);
  if (!want) std::printf("note: this system's default pipe ACL is empty (no DACL)\n");
  EXPECT_EQ(dacl == nullptr, want == nullptr);
  if (dacl && want) {
    ASSERT_EQ(dacl->AclSize, want->AclSize);
    EXPECT_EQ(std::memcmp(dacl, want, want->AclSize), 0);
  }
  LocalFree(want);
  LocalFree(sd);
  CloseHandle(h);
}

// The instance as a client sees it: type, instance limit and quotas as configured.
TEST_F(NamedPipeTest, InstanceSettings) {
  struct setting {
    bool message;
    int32_t in, out;
  };
  for (setting want : {setting{false, 0, 0}, setting{true, 4096, 8192}}) {
    namedpipe::ListenConfig config;
    config.MessageMode = want.message;
    config.InputBufferSize = want.in;
    config.OutputBufferSize = want.out;
    ASSERT_NO_FATAL_FAILURE(listen(config));
    auto a = acceptAsync();
    HANDLE h = openRaw();
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    ASSERT_TRUE(ready(a));
    DWORD flags = 0, outSize = 0, inSize = 0, instances = 0;
    ASSERT_TRUE(GetNamedPipeInfo(h, &flags, &outSize, &inSize, &instances)) << GetLastError();
    CloseHandle(h);
    EXPECT_TRUE(instances == PIPE_UNLIMITED_INSTANCES || instances == 0xFFFFFFFF) << instances;
    // Sizes may be rounded up by the system, never down; in and out are not swapped.
    EXPECT_GE(inSize, static_cast<DWORD>(want.in));
    EXPECT_GE(outSize, static_cast<DWORD>(want.out));
    if (!want.message && fakes::UnderWine()) {
      std::printf("note: Wine makes a pipe created with the remote-clients flag a message pipe; "
                  "the byte-stream type is checked on Windows only\n");
    } else {
      EXPECT_EQ((flags & PIPE_TYPE_MESSAGE) != 0, want.message);
    }
    l_->Close();
  }
}

// Something destroyed at exit after the completion port's own static still closes a connection
// with a Read pending: the process ends instead of waiting for a completion nobody delivers.
TEST_F(NamedPipeTest, ExitWithAConnectionClosedLate) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(exitClosingLate(), testing::ExitedWithCode(0), "");
}

TEST_F(NamedPipeTest, CreationErrorsNameThePath) {
  // Not a pipe path: the system refuses the name.
  const std::string bad = R"(\\.\nosuchdevice\osk-pipe)";
  auto [l, err] = namedpipe::ListenConfig{}.Listen(bad);
  EXPECT_FALSE(l);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("open " + bad + ": ", 0), 0u) << err.Message();
  EXPECT_NE(namedpipe::Win32Code(err), 0u);

  auto [c, derr] = namedpipe::Dial(uniquePath("absent"), 100ms);
  EXPECT_FALSE(c);
  EXPECT_EQ(namedpipe::Win32Code(derr), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND)) << derr.Message();
}

TEST_F(NamedPipeTest, FirstInstanceRule) {
  if (fakes::UnderWine()) {
    GTEST_SKIP() << "Wine lets a second pipe of the same name be created with FILE_CREATE; only Windows refuses it";
  }
  ASSERT_NO_FATAL_FAILURE(listen());
  auto [second, err] = namedpipe::ListenConfig{}.Listen(path_);
  EXPECT_FALSE(second);
  EXPECT_EQ(namedpipe::Win32Code(err), static_cast<uint32_t>(ERROR_ACCESS_DENIED)) << err.Message();
}

}  // namespace

#endif

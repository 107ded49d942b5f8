#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/device_fakes.h"
#include "fakes/mem_bind.h"
#include "engine/engine.h"
#include "base/version.h"

namespace {

using devicetest::FakeTun;

TEST(Args, Scan) {
  struct Case {
    std::vector<std::string> argv;
    std::string name;
    int level;
    int64_t parent;
  } cases[] = {
      {{"e", "tun7"}, "tun7", 1, 0},
      {{"e", "--log"}, "--log", 1, 0},  // the first argument is the name, whatever it looks like
      {{"e", "tun7", "--log", "INFO"}, "tun7", 2, 0},
      {{"e", "tun7", "--log", "verbose"}, "tun7", 2, 0},
      {{"e", "tun7", "--log", "Silent"}, "tun7", 0, 0},
      {{"e", "tun7", "--log", "off"}, "tun7", 0, 0},
      {{"e", "tun7", "--log", "error"}, "tun7", 1, 0},
      {{"e", "tun7", "--log", "warn"}, "tun7", 1, 0},
      {{"e", "tun7", "--log"}, "tun7", 1, 0},  // option without a value: ignored
      {{"e", "tun7", "--LOG", "info"}, "tun7", 1, 0},  // option names are exact
      {{"e", "tun7", "--log", "--parent", "42"}, "tun7", 1, 42},
      {{"e", "tun7", "--parent", "42", "--log", "info"}, "tun7", 2, 42},
      {{"e", "tun7", "--parent", "+17"}, "tun7", 1, 17},
      {{"e", "tun7", "--parent", "-3"}, "tun7", 1, -3},
      {{"e", "tun7", "--parent", "abc"}, "tun7", 1, 0},
      {{"e", "tun7", "--parent", "42", "--parent", "x"}, "tun7", 1, 0},  // later wins, even unparsable
      {{"e", "tun7", "--parent", "99999999999999999999"}, "tun7", 1, INT64_MAX},
      {{"e", "tun7", "--parent", "-99999999999999999999"}, "tun7", 1, INT64_MIN},
      {{"e", "tun7", "--parent", " 5"}, "tun7", 1, 0},
      {{"e", "tun7", "stray", "--log", "info", "more"}, "tun7", 2, 0},
      {{"e", "tun7", "--log", "info", "--log", "silent"}, "tun7", 0, 0},
  };
  for (const auto& c : cases) {
    auto args = engine::ParseArgs(c.argv);
    ASSERT_TRUE(args.has_value());
    std::string where;
    for (auto& a : c.argv) where += a + " ";
    EXPECT_EQ(args->name, c.name) << where;
    EXPECT_EQ(args->logLevel, c.level) << where;
    EXPECT_EQ(args->parent, c.parent) << where;
    EXPECT_EQ(args->action, engine::Action::kRun) << where;
  }
  EXPECT_FALSE(engine::ParseArgs(std::vector<std::string>{"e"}).has_value());
  EXPECT_FALSE(engine::ParseArgs(std::vector<std::string>{}).has_value());
}

// A connection nobody reads from; records that it was closed.
class NullConn : public device::IpcConn {
 public:
  base::Result<size_t> Read(std::span<uint8_t>) override { return {0, device::ErrEndOfStream()}; }
  base::Error Write(std::span<const uint8_t>) override { return {}; }
  base::Error Close() override { return {}; }
};

// A listener whose Accept blocks until the test queues a connection, sets a failure or the engine
// closes it. One mutex guards the state, so the test thread and the accepting thread can use it
// together.
class FakeListener : public ipc::Listener {
 public:
  base::Result<std::unique_ptr<device::IpcConn>> Accept() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || failure_ || pending_ > 0; });
    // Queued connections go out before a failure or a close is reported, so a Connect followed by
    // Fail still yields one connection and then the error.
    if (pending_ > 0) {
      --pending_;
      return {std::make_unique<NullConn>(), {}};
    }
    if (failure_) return {nullptr, failure_};
    // Wraps the standard closed error, so that the caller can tell an ordinary close from a broken
    // listener.
    return {nullptr, base::Errorf("accept: %w", conn::ErrNetClosed())};
  }
  std::string Addr() const override { return "fake"; }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    ++closes;
    cv_.notify_all();
    return {};
  }
  // The failure stays set: each later Accept returns it too once no connection is pending.
  void Fail(base::Error e) {
    std::lock_guard lk(mu_);
    failure_ = std::move(e);
    cv_.notify_all();
  }
  void Connect() {
    std::lock_guard lk(mu_);
    ++pending_;
    cv_.notify_all();
  }
  int Closes() {
    std::lock_guard lk(mu_);
    return closes;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  base::Error failure_;
  int pending_ = 0;
  int closes = 0;
};

// Stands for the parent process: Wait blocks until End, and once ended_ is set later calls return
// at once, so it does not matter which comes first.
class FakeParent : public engine::ParentWatch {
 public:
  void Wait() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return ended_; });
  }
  void End() {
    std::lock_guard lk(mu_);
    ended_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ended_ = false;
};

// A text is asked for only by one of three exact words standing alone; anything else names an adapter.
TEST(Args, HelpAndVersionOnlyAlone) {
  using engine::Action;
  struct Case {
    std::vector<std::string> argv;
    Action action;
    std::string name;  // for kRun
    int level;
    int64_t parent;
  } cases[] = {
      {{"e", "--help"}, Action::kHelp, "", 1, 0},
      {{"e", "-h"}, Action::kHelp, "", 1, 0},
      {{"e", "--version"}, Action::kVersion, "", 1, 0},
      {{"e", "--help", "--log", "info"}, Action::kRun, "--help", 2, 0},
      {{"e", "-h", "--parent", "5"}, Action::kRun, "-h", 1, 5},
      {{"e", "--version", "x"}, Action::kRun, "--version", 1, 0},
      {{"e", "--help", ""}, Action::kRun, "--help", 1, 0},
      {{"e", "--version", "--version"}, Action::kRun, "--version", 1, 0},
      {{"e", "tun7", "--version"}, Action::kRun, "tun7", 1, 0},
      {{"e", "tun7", "--help"}, Action::kRun, "tun7", 1, 0},
      {{"e", "--HELP"}, Action::kRun, "--HELP", 1, 0},
      {{"e", "-H"}, Action::kRun, "-H", 1, 0},
      {{"e", "-help"}, Action::kRun, "-help", 1, 0},
      {{"e", "--help="}, Action::kRun, "--help=", 1, 0},
      {{"e", "--versions"}, Action::kRun, "--versions", 1, 0},
      {{"e", "-v"}, Action::kRun, "-v", 1, 0},
      {{"e", "-V"}, Action::kRun, "-V", 1, 0},
      {{"e", "version"}, Action::kRun, "version", 1, 0},
      {{"e", "help"}, Action::kRun, "help", 1, 0},
      {{"e", "--"}, Action::kRun, "--", 1, 0},
      {{"e", "--log"}, Action::kRun, "--log", 1, 0},
      {{"e", " --help"}, Action::kRun, " --help", 1, 0},
      {{"e", "--help "}, Action::kRun, "--help ", 1, 0},
  };
  for (const auto& c : cases) {
    std::string where;
    for (auto& a : c.argv) where += "[" + a + "]";
    auto args = engine::ParseArgs(c.argv);
    ASSERT_TRUE(args.has_value()) << where;
    EXPECT_EQ(args->action, c.action) << where;
    EXPECT_EQ(args->name, c.name) << where;
    EXPECT_EQ(args->logLevel, c.level) << where;
    EXPECT_EQ(args->parent, c.parent) << where;
  }
}

// The platform as the engine sees it, with every mechanism faked and recorded.
struct World {
  World() {
    tun = std::make_shared<FakeTun>();
    bind = std::make_shared<fakes::MemBind>();
    listener = std::make_shared<FakeListener>();
    parent = std::make_shared<FakeParent>();
    p.createTun = [this](const std::string& name,
                         const device::Logger&) -> base::Result<std::shared_ptr<tun::Device>> {
      tunName = name;
      if (tunErr) return {nullptr, tunErr};
      return {tun, {}};
    };
    p.createBind = [this] { return bind; };
    p.secureControlChannel = [this] {
      ++secured;
      securedBeforeListen = listenName.empty();
      return sddlErr;
    };
    p.listen = [this](const std::string& name) -> base::Result<std::unique_ptr<ipc::Listener>> {
      listenName = name;
      if (listenErr) return {nullptr, listenErr};
      // The engine owns what it gets; the test keeps its own handle on the same listener.
      struct Handle : ipc::Listener {
        std::shared_ptr<FakeListener> l;
        base::Result<std::unique_ptr<device::IpcConn>> Accept() override { return l->Accept(); }
        base::Error Close() override { return l->Close(); }
        std::string Addr() const override { return l->Addr(); }
      };
      auto h = std::make_unique<Handle>();
      h->l = listener;
      return {std::move(h), {}};
    };
    p.serveConn = [this](device::Device&, std::unique_ptr<device::IpcConn> c) {
      (void)c->Close();
      ++served;
      Say("<served>");
    };
    p.openParent = [this](uint32_t pid) -> base::Result<std::unique_ptr<engine::ParentWatch>> {
      parentPid = pid;
      if (parentErr) return {nullptr, parentErr};
      // The engine owns what it gets; the test keeps its own handle on the same watch.
      struct Handle : engine::ParentWatch {
        std::shared_ptr<FakeParent> p;
        void Wait() override { p->Wait(); }
      };
      auto h = std::make_unique<Handle>();
      h->p = parent;
      return {std::move(h), {}};
    };
    p.subscribeSignals = [this](std::function<void(int)> deliver) {
      std::lock_guard lk(mu);
      signal = std::move(deliver);
      cv.notify_all();
    };
    p.writeStderr = [this](std::string_view s) { Say(std::string(s)); };
    p.writeStdout = [this](std::string_view s) {
      std::lock_guard lk(mu);
      stdoutText.emplace_back(s);
    };
    p.logWriter = [this](std::string_view line) {
      std::lock_guard lk(mu);
      log.emplace_back(line);
    };
    p.deviceOptions.workers = 1;
    // Configuration workers the test owns: joined once the engine has closed its pool.
    p.spawnThread = [this](std::function<void()> fn) -> base::Error {
      std::lock_guard lk(mu);
      workers.emplace_back(std::move(fn));
      return {};
    };
  }
  ~World() {
    parent->End();  // a watchdog still waiting ends with the test
    std::vector<std::thread> all;
    {
      std::lock_guard lk(mu);
      all.swap(workers);
    }
    for (auto& t : all) {
      if (status.load() != -1) {
        t.join();
      } else {
        t.detach();  // the engine never returned: its pool was not closed
      }
    }
  }

  void Say(std::string s) {
    std::lock_guard lk(mu);
    stderrText.push_back(std::move(s));
    cv.notify_all();
  }
  // Waits until the ready line (or anything else) has been written `n` texts deep.
  bool WaitStderr(const std::string& text) {
    // Looks for an exact whole text anywhere in the output so far. After ten seconds it returns
    // false, so a missing line fails the test instead of hanging it.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] {
      for (auto& s : stderrText) {
        if (s == text) return true;
      }
      return false;
    });
  }
  void Signal(int sig) {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return static_cast<bool>(signal); });
    auto s = signal;
    // The handler is called without mu, because the engine's reaction may write a line or a log
    // entry, and both callbacks lock mu.
    lk.unlock();
    s(sig);
  }
  std::vector<std::string> Stderr() {
    std::lock_guard lk(mu);
    return stderrText;
  }
  int RunWith(std::vector<std::string> argv) { return engine::Run(argv, p); }
  // Runs the engine on its own thread, since Run returns only at shutdown. The caller must join
  // the thread before it reads status or the fields the callbacks fill without a lock.
  std::thread Start(std::vector<std::string> argv) {
    return std::thread([this, argv] { status = RunWith(argv); });
  }

  engine::Platform p;
  std::shared_ptr<FakeTun> tun;
  std::shared_ptr<fakes::MemBind> bind;
  std::shared_ptr<FakeListener> listener;
  std::shared_ptr<FakeParent> parent;
  base::Error tunErr, sddlErr, listenErr, parentErr;
  std::string tunName, listenName;
  int secured = 0;
  bool securedBeforeListen = false;
  uint32_t parentPid = 0;
  std::atomic<int> served{0};
  // Stays -1 until the thread from Start has stored the engine's result; the destructor uses this
  // to choose between joining and detaching the workers.
  std::atomic<int> status{-1};

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> stderrText;
  std::vector<std::string> stdoutText;
  std::vector<std::string> log;
  std::function<void(int)> signal;
  std::vector<std::thread> workers;
};

// Compared whole, newline included. The name in it is the one the adapter reports, fake0, not the
// tun7 of the command line.
const std::string kReady = "oskavel-engine ready: адаптер fake0, обёртка 1.0.0, ядро 3.1.20260814\n";
const std::string kNoWatchdog = "номер родителя не передан — сторож выключен\n";
const std::string kParentGone = "родительский процесс закрылся — снимаю туннель\n";

// A missing name must end the run with status 1 and the usage line before any adapter is created,
// which the replaced createTun would reveal.
TEST(Run, UsageWithoutAdapterName) {
  World w;
  bool created = false;
  w.p.createTun = [&](const std::string&, const device::Logger&) -> base::Result<std::shared_ptr<tun::Device>> {
    created = true;
    return {nullptr, base::Error::New("unexpected")};
  };
  EXPECT_EQ(w.RunWith({"oskavel-engine"}), 1);
  EXPECT_EQ(w.Stderr(), (std::vector<std::string>{engine::kUsageLine}));
  EXPECT_FALSE(created);
}

TEST(Run, HelpAndVersionPrintToStandardOutput) {
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  } cases[] = {
      {{"oskavel-engine", "--help"}, engine::kUsageLine},
      {{"oskavel-engine", "-h"}, engine::kUsageLine},
      {{"oskavel-engine", "--version"}, std::string("oskavel-engine ") + base::kVersionText + "\n"},
  };
  for (const auto& c : cases) {
    World w;
    bool created = false;
    w.p.createTun = [&](const std::string&, const device::Logger&) -> base::Result<std::shared_ptr<tun::Device>> {
      created = true;
      return {nullptr, base::Error::New("unexpected")};
    };
    EXPECT_EQ(w.RunWith(c.argv), 0) << c.argv[1];
    EXPECT_EQ(w.stdoutText, (std::vector<std::string>{c.out})) << c.argv[1];
    EXPECT_TRUE(w.Stderr().empty()) << c.argv[1];
    EXPECT_FALSE(created) << c.argv[1];
  }
}

TEST(Run, HelpOrVersionWithMoreArgumentsIsAnAdapterName) {
  for (const char* word : {"--help", "-h", "--version"}) {
    World w;
    std::thread t = w.Start({"e", word, "--parent", "0"});
    ASSERT_TRUE(w.WaitStderr(kNoWatchdog)) << word;
    w.Signal(15);
    t.join();
    EXPECT_EQ(w.status.load(), 0) << word;
    EXPECT_EQ(w.tunName, word);
    EXPECT_EQ(w.Stderr(), (std::vector<std::string>{kReady, kNoWatchdog})) << word;
    EXPECT_TRUE(w.stdoutText.empty()) << word;
  }
}

// Each case breaks one later stage of startup. The single expected line also proves that neither
// the ready line nor a watchdog text came out, although a parent number was passed.
TEST(Run, StartupFailures) {
  struct Case {
    const char* what;
    std::function<void(World&)> arrange;
    std::string line;
  } cases[] = {
      {"adapter", [](World& w) { w.tunErr = base::Error::New("access denied"); },
       "не удалось создать адаптер tun7: access denied\n"},
      {"up", [](World& w) { w.bind->SetOpenError(base::Error::New("port taken")); },
       "не удалось поднять устройство: port taken\n"},
      {"listen", [](World& w) { w.listenErr = base::Error::New("pipe busy"); },
       "не удалось открыть канал управления: pipe busy\n"},
  };
  for (const auto& c : cases) {
    World w;
    c.arrange(w);
    EXPECT_EQ(w.RunWith({"e", "tun7", "--parent", "42"}), 1) << c.what;
    EXPECT_EQ(w.Stderr(), (std::vector<std::string>{c.line})) << c.what;
    EXPECT_EQ(w.tunName, "tun7");
    // When creation itself fails, the engine never receives the fake adapter, so there is nothing
    // for it to close.
    if (std::string(c.what) != "adapter") {
      EXPECT_EQ(w.tun->closes, 1) << c.what;  // the adapter is closed on the way out
      EXPECT_FALSE(w.bind->IsOpen()) << c.what;
    }
  }
}

TEST(Run, AcceptFailureShutsDownQuietly) {
  World w;
  std::thread t = w.Start({"e", "tun7"});
  ASSERT_TRUE(w.WaitStderr(kReady));
  w.listener->Connect();
  ASSERT_TRUE(w.WaitStderr("<served>"));  // the connection's thread is done with the world
  w.listener->Fail(base::Error::New("listener broke"));
  t.join();
  EXPECT_EQ(w.status.load(), 0);
  EXPECT_EQ(w.served.load(), 1);
  auto err = w.Stderr();
  // The served marker comes from the connection's own thread: only the ordered lines are compared.
  std::erase(err, "<served>");
  EXPECT_EQ(err, (std::vector<std::string>{kReady, kNoWatchdog}));
  EXPECT_EQ(w.listenName, "fake0");  // the adapter's own name serves the control channel
  EXPECT_EQ(w.secured, 1);
  EXPECT_TRUE(w.securedBeforeListen);  // no client reaches the channel before it is restricted
  EXPECT_EQ(w.tun->closes, 1);
  EXPECT_FALSE(w.bind->IsOpen());
}

// Each of the three numbers leads to the same orderly stop, with the listener and the adapter
// closed exactly once. Parent 0 counts as no parent, hence the watchdog line.
TEST(Run, SignalShutsDown) {
  for (int sig : {2, 9, 15}) {
    World w;
    std::thread t = w.Start({"e", "tun7", "--parent", "0"});
    // This is the later of the two startup texts, so the complete expected output is there before
    // the signal goes in.
    ASSERT_TRUE(w.WaitStderr(kNoWatchdog));
    w.Signal(sig);
    t.join();
    EXPECT_EQ(w.status.load(), 0);
    EXPECT_EQ(w.Stderr(), (std::vector<std::string>{kReady, kNoWatchdog})) << sig;
    EXPECT_EQ(w.listener->Closes(), 1);
    EXPECT_EQ(w.tun->closes, 1);
  }
}

TEST(Run, ParentEndsOrCannotBeOpened) {
  {
    World w;
    // 4294967338 is 2^32 + 42, so the conversion to a 32-bit process number leaves 42.
    std::thread t = w.Start({"e", "tun7", "--parent", "4294967338"});  // low 32 bits: 42
    ASSERT_TRUE(w.WaitStderr(kReady));
    w.parent->End();
    t.join();
    EXPECT_EQ(w.status.load(), 0);
    EXPECT_EQ(w.parentPid, 42u);
    EXPECT_EQ(w.Stderr(), (std::vector<std::string>{kReady, kParentGone}));
    EXPECT_EQ(w.listener->Closes(), 1);
    EXPECT_FALSE(w.bind->IsOpen());
  }
  {
    // A parent that cannot be opened is treated as already gone: the engine reports the error,
    // then shuts down by itself with status 0, so no thread or outside trigger is needed.
    World w;
    w.parentErr = base::Error::New("no such process");
    EXPECT_EQ(w.RunWith({"e", "tun7", "--parent", "42"}), 0);
    EXPECT_EQ(w.Stderr(), (std::vector<std::string>{kReady, "не открыл родительский процесс 42: no such process\n",
                                                    kParentGone}));
    EXPECT_EQ(w.tun->closes, 1);
  }
}

TEST(Run, DeviceClosingItselfShutsDown) {
  World w;
  std::thread t = w.Start({"e", "tun7", "--log", "info"});
  ASSERT_TRUE(w.WaitStderr(kReady));
  // Nothing asks the engine to stop here: the failed read makes the device close, and that alone
  // must end the run.
  w.tun->FailRead(base::Error::New("adapter failed"));
  t.join();
  EXPECT_EQ(w.status.load(), 0);
  EXPECT_EQ(w.Stderr(), (std::vector<std::string>{kReady, kNoWatchdog}));
  EXPECT_EQ(w.listener->Closes(), 1);
  // The log keeps the command-line name in its prefix.
  std::lock_guard lk(w.mu);
  bool sawFailure = false;
  // Other entries may surround the failure, so one matching line is enough.
  for (auto& l : w.log) {
    sawFailure |= l.find("ERROR: (tun7) ") == 0 && l.find("Failed to read packet from TUN device: adapter failed") !=
                                                       std::string::npos;
  }
  EXPECT_TRUE(sawFailure);
}

// A descriptor that cannot be applied must not prevent startup: the ready line still appears and
// the error goes to the log, as its first entry.
TEST(Run, SecurityDescriptorFailureIsLoggedAndIgnored) {
  World w;
  w.sddlErr = base::Error::New("bad text");
  std::thread t = w.Start({"e", "tun7"});
  ASSERT_TRUE(w.WaitStderr(kReady));
  w.Signal(15);
  t.join();
  EXPECT_EQ(w.status.load(), 0);
  // Declared after w, so it is released before the World's destructor locks the same mutex.
  std::lock_guard lk(w.mu);
  ASSERT_FALSE(w.log.empty());
  const std::string& first = w.log.front();
  EXPECT_EQ(first.rfind("ERROR: (tun7) ", 0), 0u) << first;
  EXPECT_NE(first.find(" не разобрал описание безопасности канала: bad text\n"), std::string::npos) << first;
}

}  // namespace

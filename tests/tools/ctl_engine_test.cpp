// The tool against a real device served over the real control channel of this system (the
// Unix socket on Linux, the named pipe on Windows).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "base/crypto.h"
#include "ctl/cli.h"
#include "ctl/conf.h"
#include "ctl/platform.h"
#include "ctl/state.h"
#include "device/device.h"
#include "fakes/mem_bind.h"
#include "fakes/mem_tun.h"
#include "fakes/wine.h"
#include "ipc/uapi.h"

namespace {

namespace fs = std::filesystem;

// Runs the control tool's commands in this process against a live device and checks exit codes,
// output and the device's resulting state. The fixture starts a device on in-memory fakes, listens
// on the control channel under a random adapter name, and serves each connection on its own
// thread. A test calls run, which enters ctl::Run; the tool connects back through that channel,
// and IpcHandle answers. Errors the engine logs go both to engineErrors_ and to a file under
// OSKAVEL_RUN_DIR, so tests can compare the engine's text with the tool's explanation. The
// variable is therefore set before the listener starts and before the tool runs.
void setEnv(const char* key, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(key, value.c_str());
#else
  setenv(key, value.c_str(), 1);
#endif
}

class CtlEngineTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::crypto::Init());
    // The random suffixes on the folder and the adapter name keep test processes that run at the
    // same time off each other's files and control channels.
    dir_ = fs::temp_directory_path() / ("osk-ctl-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    setEnv("OSKAVEL_RUN_DIR", (dir_ / "run").string());
    name_ = "oskctl" + std::to_string(std::random_device{}() % 100000);
    pair_ = std::make_unique<fakes::BindPair>();
    // The engine's error lines go where `up` keeps an engine's log, so the tool finds them there.
    logFile_ = dir_ / "run" / (name_ + ".log");
    // The callback can run on connection threads while the test thread reads, hence the lock. The
    // stream is a temporary that closes at the end of the statement, so the line is in the file
    // before the callback returns. It captures this, so the device must be closed before the
    // fixture goes away.
    device::Logger logger(nullptr, [this](std::string_view m) {
      std::lock_guard lock(logMu_);
      engineErrors_.emplace_back(m);
      std::ofstream(logFile_, std::ios::app | std::ios::binary) << "ERROR: (" << name_ << ") " << m << "\n";
    });
    dev_ = device::NewDevice(std::make_shared<fakes::MemTun>(), pair_->a, logger, {});
    auto [l, err] = ipc::UAPIListen(name_);
    ASSERT_FALSE(err) << err.Message();
    listener_ = std::move(l);
    // Append mode creates an empty log if there is none and keeps lines already written. A stream
    // does not create folders, so this works only once the run folder exists.
    std::ofstream(logFile_, std::ios::app);
    server_ = std::thread([this] {
      for (;;) {
        auto [c, aerr] = listener_->Accept();
        // Closing the listener in TearDown makes Accept fail, which is how this loop ends.
        if (aerr) return;
        std::lock_guard lock(mu_);
        // The lambda owns the connection, so it stays open as long as IpcHandle works on it, and a
        // slow client does not hold up the next Accept.
        conns_.emplace_back([this, conn = std::shared_ptr<ipc::Conn>(std::move(c))] { dev_->IpcHandle(*conn); });
      }
    });
  }
  // The order matters. Closing the listener ends the accept loop, and once server_ is joined
  // nothing adds to conns_, so the list can be walked without mu_. The connection threads use the
  // device and must finish before it closes. The checks for null and joinable are needed because
  // gtest runs TearDown even when an ASSERT stops SetUp halfway. The error_code overload keeps a
  // failed clean-up from throwing.
  void TearDown() override {
    if (listener_) listener_->Close();
    if (server_.joinable()) server_.join();
    for (std::thread& t : conns_) t.join();
    if (dev_) dev_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  struct Out {
    int rc;
    std::string out, err;
  };
  Out run(std::vector<std::string> args, std::string in = "") {
    ctl::Io io;
    // Replaces standard input with a fixed string, which the tool reads when given "-" as the
    // file. The results below separate exit code 1, for a command that failed, from 2, for wrong
    // usage.
    io.readIn = [in] { return in; };
    int rc = ctl::Run(args, io);
    return {rc, io.out, io.err};
  }
  // Readable by its owner only, as a file with keys should be (the tool warns about others).
  std::string file(const std::string& n, const std::string& text) {
    // The temporary stream is closed before permissions are changed, and binary mode keeps "\n" as
    // one byte on Windows.
    std::ofstream(dir_ / n, std::ios::binary) << text;
    fs::permissions(dir_ / n, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    return (dir_ / n).string();
  }

  std::string lastEngineError() {
    // Returns a copy made under the lock, since a connection thread may append at any moment; it
    // is empty if nothing was logged.
    std::lock_guard lock(logMu_);
    return engineErrors_.empty() ? "" : engineErrors_.back();
  }

  fs::path dir_;
  fs::path logFile_;
  std::mutex logMu_;
  std::vector<std::string> engineErrors_;
  std::string name_;
  std::unique_ptr<fakes::BindPair> pair_;
  std::shared_ptr<device::Device> dev_;
  std::unique_ptr<ipc::Listener> listener_;
  std::thread server_;
  // Guards conns_ while the accept loop is running.
  std::mutex mu_;
  std::list<std::thread> conns_;
};

// Peers come in the engine's map order: compare replies as sets of lines.
std::string sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // On a last line without a newline nl is npos, so the length is huge and substr takes the
    // rest; the next statement then moves pos to the end and stops the loop.
    lines.push_back(text.substr(pos, nl - pos));
    pos = nl == std::string::npos ? text.size() : nl + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

const std::string kPriv = "YCZ8zgM3Q2rR3E7bQnQq3nZ0wV6d2lqfKx3Ww8bH1ms=";
const std::string kPeerA = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
const std::string kPeerB = "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=";
const std::string kPsk = "c3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3Nzc3M=";

std::string conf(const std::string& keepalive) {
  // Only the keepalive of the first peer varies, so two files from this function differ in one
  // setting of one peer. h2 to h4 are left out, and show is expected to report them as 2, 3 and 4.
  // The 16-byte s values satisfy the 12-byte minimum that header_protection_key brings.
  return "[device]\nprivate_key = " + kPriv + "\nlisten_port = 0\njc = 3\njmin = 30\njmax = 60\n"
         "s1 = 16\ns2 = 16\ns3 = 16\ns4 = 16\nh1 = 100-200\nheader_protection_key = " + kPsk + "\n"
         "random_trailers = true\n"
         "[peer]\npublic_key = " + kPeerA + "\npreshared_key = " + kPsk + "\nendpoint = 198.18.0.2:51820\n"
         "allowed_ip = 198.18.1.2/32\npersistent_keepalive_interval = " + keepalive + "\n"
         "[peer]\npublic_key = " + kPeerB + "\nallowed_ip = 198.18.1.3/32, 2001:db8:1::3/128\n";
}

TEST_F(CtlEngineTest, SetconfShowSyncconfAndShowconf) {
  Out set = run({"setconf", name_, file("a.conf", conf("15"))});
  ASSERT_EQ(set.rc, 0) << set.err;

  Out show = run({"show", name_});
  ASSERT_EQ(show.rc, 0) << show.err;
  EXPECT_NE(show.out.find("interface: " + name_), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("junk train of 3 datagrams, 30-60 bytes"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("header ranges 100-200 / 2 / 3 / 4"), std::string::npos) << show.out;
  EXPECT_NE(show.out.find("peer: " + kPeerA), std::string::npos);
  EXPECT_NE(show.out.find("  persistent keepalive: every 15 seconds"), std::string::npos);
  EXPECT_NE(show.out.find("  allowed ips: 198.18.1.3/32, 2001:db8:1::3/128"), std::string::npos);
  // show must reveal neither the private key nor the preshared key, whereas showconf prints the
  // private key, because its output has to work as a file again.
  EXPECT_EQ(show.out.find(kPriv), std::string::npos);
  EXPECT_EQ(show.out.find(kPsk), std::string::npos);

  // The same file again is no change; a changed keepalive leaves the other peer untouched.
  auto peerB = dev_->LookupPeer([] {
    device::NoisePublicKey k;
    // This is kPeerB in hex, the peer whose settings stay the same in both files.
    EXPECT_FALSE(k.FromHex("202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f"));
    return k;
  }());
  ASSERT_TRUE(peerB);
  EXPECT_EQ(run({"syncconf", name_, file("a.conf", conf("15"))}).rc, 0);
  Out sync = run({"syncconf", name_, file("b.conf", conf("25"))});
  ASSERT_EQ(sync.rc, 0) << sync.err;
  EXPECT_NE(run({"show", name_}).out.find("every 25 seconds"), std::string::npos);
  // Compares the object and not its settings: a peer that was removed and added again with equal
  // values would be a different object and fail here.
  EXPECT_EQ(dev_->LookupPeer(peerB->handshake().remoteStatic), peerB) << "an unchanged peer was replaced";

  // showconf gives back a file that setconf accepts and that changes nothing.
  Out shown = run({"showconf", name_});
  ASSERT_EQ(shown.rc, 0);
  EXPECT_NE(shown.out.find("private_key = " + kPriv), std::string::npos) << shown.out;
  // Taken after the syncconf, so it holds the 25-second keepalive that showconf has just written
  // out.
  std::string before = sortedLines(run({"get", name_}).out);
  ASSERT_EQ(run({"setconf", name_, file("c.conf", shown.out)}).rc, 0);
  EXPECT_EQ(sortedLines(run({"get", name_}).out), before);
}

TEST_F(CtlEngineTest, WithoutANameShowListsEveryAdapter) {
  if (fakes::UnderWine()) {
    GTEST_SKIP() << "Wine cannot enumerate \\\\.\\pipe\\ (FindFirstFileW fails with error 66); Windows lists the "
                    "control pipes there";
  }
  ASSERT_EQ(run({"setconf", name_, file("a.conf", conf("15"))}).rc, 0);
  EXPECT_NE(run({"show"}).out.find("interface: " + name_ + "\n"), std::string::npos);
  Out dump = run({"show", "all", "dump"});
  // A dump row starts with the adapter name, a tab and the public key, which the test derives from
  // the private key it configured.
  EXPECT_NE(dump.out.find(name_ + "\t" + ctl::PublicFromPrivate(ctl::KeyToHex(kPriv).value) + "\t"), std::string::npos)
      << dump.out << dump.err;
}

TEST_F(CtlEngineTest, OneOffSetsAndTheEnginesRefusal) {
  // One comma-separated argument has to become two allowed IPs; get returns each on a line of its
  // own.
  EXPECT_EQ(run({"set", name_, "jc", "5", "peer", kPeerA, "allowed_ip", "198.18.1.9/32,2001:db8::9/128"}).rc, 0);
  std::string get = run({"get", name_}).out;
  EXPECT_NE(get.find("jc=5\n"), std::string::npos);
  EXPECT_NE(get.find("allowed_ip=2001:db8::9/128\n"), std::string::npos);

  // Overlapping header ranges pass the tool's value checks but not the engine's merge.
  Out refused = run({"set", name_, "h1", "1-5", "h2", "3"});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_NE(refused.err.find("invalid argument (-22)"), std::string::npos) << refused.err;

  // Here the tool's own range check refuses the value, so the message names the key and its limits
  // and not the engine's error number.
  Out bad = run({"set", name_, "s1", "99999"});
  EXPECT_EQ(bad.rc, 1);
  EXPECT_NE(bad.err.find("s1 must be a number from 0 to 1868"), std::string::npos) << bad.err;

  // A well-formed command for an adapter that is not there fails with 1. The two after it, a
  // missing file argument and an unknown command, are usage errors and give 2.
  EXPECT_EQ(run({"show", "no-such-adapter-here"}).rc, 1);
  EXPECT_EQ(run({"setconf", name_}).rc, 2);
  EXPECT_EQ(run({"frobnicate"}).rc, 2);
  Out help = run({"syncconf", "--help"});
  EXPECT_EQ(help.rc, 0);
  EXPECT_NE(help.out.find("usage: oskavelctl syncconf"), std::string::npos);
}

TEST_F(CtlEngineTest, ABadFileSendsNothing) {
  std::string before = run({"get", name_}).out;
  // jc = 2 is valid and comes before the bad s1, so a tool that sent lines as it read them would
  // already have changed the device.
  Out r = run({"setconf", name_, file("bad.conf", "[device]\njc = 2\ns1 = 70000\n")});
  EXPECT_EQ(r.rc, 1);
  EXPECT_NE(r.err.find("bad.conf:3: s1 must be a number from 0 to 1868"), std::string::npos) << r.err;
  // The replies can be compared without sorting because no peer has been configured in this test.
  EXPECT_EQ(run({"get", name_}).out, before);
}

}  // namespace

namespace {

// Raw lines the engine refuses, and what the tool makes of the engine's own text.
TEST_F(CtlEngineTest, TheEnginesParserTextsSayWhatIsWrongWithWhichKey) {
  // The bad digit sits at index 5, which the messages count from 1 as character 6; the 58 zeros
  // bring the key to its full 64 characters.
  const std::string hexKeyBadAt6 = "00000z" + std::string(58, '0');
  struct Case {
    std::string lines;
    std::string explained;
  } cases[] = {
      {"listen_port=abc\n", "listen_port: \"abc\" is not a whole number"},
      {"listen_port=70000\n", "listen_port: \"70000\" is too large"},
      {"jc=3x\n", "jc: \"3x\" is not a whole number"},
      {"private_key=" + hexKeyBadAt6 + "\n", "private_key: character 6 is not a hex digit"},
      {"header_protection_key=" + hexKeyBadAt6 + "\n", "header_protection_key: character 6 is not a hex digit"},
      {"h2=5-7-9\n", "h2: a range is one number or two joined by '-'"},
      {"i1=<b 0xabc>\n", "i1: in its <b> tag, it has an odd number of hex digits"},
      {"i3=<b 0xa0zz>\n", "i3: in its <b> tag, character 3 is not a hex digit"},
      {"frobnicate=1\n", "frobnicate is not a device key"},
      {"public_key=" + hexKeyBadAt6 + "\n", "public_key: character 6 is not a hex digit"},
      {"public_key=" + ctl::KeyToHex(kPeerA).value + "\npersistent_keepalive_interval=x\n",
       "persistent_keepalive_interval: \"x\" is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lines);
    // With "-" the lines come from standard input and reach the engine as they are, so its parser
    // is the one that refuses them.
    Out r = run({"set", name_, "-"}, c.lines);
    EXPECT_EQ(r.rc, 1);
    std::string engine = lastEngineError();
    ASSERT_NE(engine.find("IPC error -22: "), std::string::npos) << engine;
    // Calls the explanation directly, so the wording is checked even where the tool cannot read
    // the engine's log and the loop moves on below.
    EXPECT_NE(ctl::ExplainEngineError(engine).find(c.explained), std::string::npos)
        << ctl::ExplainEngineError(engine) << " from " << engine;
    if (ctl::EngineLogPath(name_).empty()) continue;  // the Windows parent keeps the engine's log
    EXPECT_NE(r.err.find(c.explained), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(the engine: " + engine + ")"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("00000z"), std::string::npos) << "a key's text was echoed";
  }
}

TEST_F(CtlEngineTest, NoEngineAndMissingValuesAreSaidPlainly) {
  Out none = run({"show", "oskgone"});
  EXPECT_EQ(none.rc, 1);
  // The whole text is compared, so nothing else may be printed. The setconf call after it passes a
  // valid file and must give the same message.
  EXPECT_EQ(none.err, "oskavelctl: no engine is running for adapter oskgone\n");
  EXPECT_EQ(run({"setconf", "oskgone", file("a.conf", conf("15"))}).err,
            "oskavelctl: no engine is running for adapter oskgone\n");

  struct Case {
    std::vector<std::string> args;
    std::string says;
  } usage[] = {
      {{"show", "--jsn"}, "show has no option --jsn"},
      {{"show", name_, "-j"}, "show has no option -j"},
      {{"set", name_, "jc"}, "set: jc needs a value"},
      {{"set", name_, "peer"}, "set: peer needs a value"},
      {{"set", name_, "allowed_ip"}, "set: allowed_ip needs a value"},
  };
  for (const Case& c : usage) {
    SCOPED_TRACE(c.args[1]);
    Out r = run(c.args);
    EXPECT_EQ(r.rc, 2);
    // The newline after the expected text pins the end of the message, while further lines may
    // follow it.
    EXPECT_EQ(r.err.rfind("oskavelctl: " + c.says + "\n", 0), 0u) << r.err;
  }
  // A file that happens to share a key's name is still a file when given as a path.
  Out file = run({"set", name_, this->file("jc", "jc=4\n")});
  EXPECT_EQ(file.rc, 0) << file.err;
  EXPECT_NE(run({"get", name_}).out.find("jc=4\n"), std::string::npos);
}

// The adapter is named after the file: only name.conf gives a name, whatever up or down finds.
TEST_F(CtlEngineTest, OnlyAConfFileNamesAnAdapter) {
  // The names fail in different ways: a wrong or absent extension, nothing before .conf, and .conf
  // that is not at the end.
  for (const std::string arg : {"x.txt", "dir/x", "dir/.conf", "x.conf.bak", "./x"}) {
    for (const std::string cmd : {"up", "down"}) {
      SCOPED_TRACE(cmd + " " + arg);
      Out r = run({cmd, arg});
      // The code is 2, as for other usage errors, so the name is refused before any attempt to
      // start or stop an adapter.
      EXPECT_EQ(r.rc, 2);
      EXPECT_EQ(r.err.rfind("oskavelctl: " + arg + ": the adapter is named after the file, so the file must be named "
                            "<adapter>.conf", 0),
                0u)
          << r.err;
    }
  }
}

}  // namespace

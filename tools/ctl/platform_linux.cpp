#if defined(__linux__)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/netip.h"
#include "base/syserror.h"
#include "ctl/cli.h"
#include "ctl/platform.h"
#include "ctl/sync.h"
#include "engine/ready.h"
#include "ipc/uapi.h"

namespace ctl {
namespace {

// An environment variable that is set but empty counts as unset, so the paths built from this
// never start at the root by accident.
std::string runDir() {
  const char* env = std::getenv("OSKAVEL_RUN_DIR");
  return env && *env ? env : "/var/run/oskavel";
}

std::string errnoText(int e) { return std::strerror(e); }

std::string trimEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// What `up` has to take back when it is interrupted: the signal, and who else gets it.
volatile sig_atomic_t gSignal = 0;
volatile sig_atomic_t gRollingBack = 0;
volatile pid_t gEngine = 0;
volatile pid_t gChild = 0;

void defaultSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, SIG_DFL);
}

// Runs a program with arguments (no shell); its output goes to `output`, `input` (small: it is
// written before the output is read) to its standard input. Returns its status.
int runProgram(const std::vector<std::string>& argv, std::string* output = nullptr, const std::string* input = nullptr) {
  int pipefd[2] = {-1, -1};
  int infd[2] = {-1, -1};
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  // A socket, so a program that does not read its input cannot end up with SIGPIPE.
  if (input && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, infd) != 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(pipefd[0]);
    close(pipefd[1]);
    if (input) {
      close(infd[0]);
      close(infd[1]);
    }
    return -1;
  }
  if (pid == 0) {
    defaultSignals();
    if (input) dup2(infd[0], STDIN_FILENO);
    dup2(pipefd[1], STDOUT_FILENO);
    dup2(pipefd[1], STDERR_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  gChild = pid;
  close(pipefd[1]);
  if (input) {
    close(infd[0]);
    for (size_t done = 0; done < input->size();) {
      ssize_t n = send(infd[1], input->data() + done, input->size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(infd[1]);
  }
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  gChild = 0;
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string joinArgs(const std::vector<std::string>& argv) {
  std::string s;
  for (const std::string& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

bool fileExecutable(const std::string& p) { return !p.empty() && access(p.c_str(), X_OK) == 0; }

// Looks in the environment variable, then beside this executable, then in PATH. A variable that
// names something not executable ends the search with an empty result instead of falling through
// to another engine.
std::string findEngine() {
  if (const char* env = std::getenv("OSKAVEL_ENGINE"); env && *env) return fileExecutable(env) ? env : "";
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  // readlink does not terminate the text, so the string is built from the returned length.
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    // Cuts at the last slash: /opt/bin/oskavelctl becomes /opt/bin.
    dir.resize(dir.find_last_of('/'));
    if (fileExecutable(dir + "/oskavel-engine")) return dir + "/oskavel-engine";
  }
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (fileExecutable(dir + "/oskavel-engine")) return dir + "/oskavel-engine";
  }
  return "";
}

// Signal 0 delivers nothing and only tests for existence; EPERM means the process exists but
// belongs to someone else. The check for a positive pid matters because kill takes 0 and negative
// numbers as process groups.
bool processAlive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// Where `ip route get` says traffic to `addr` goes now: the arguments after the prefix for an
// `ip route add` (via, dev). Empty when there is no route.
std::vector<std::string> currentRoute(const std::string& addr) {
  std::string out;
  if (runProgram({"ip", "route", "get", addr}, &out) != 0) return {};
  std::istringstream in(out);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  std::vector<std::string> args;
  // From "X via G dev eth0 src S" this keeps "via G dev eth0". A directly connected target has no
  // via, so only the dev pair remains. The extra step over the value keeps it from being read as a
  // keyword.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "via" || words[i] == "dev") {
      args.push_back(words[i]);
      args.push_back(words[i + 1]);
      ++i;
    }
  }
  return args;
}

struct UpState {
  pid_t pid = 0;
  std::vector<std::vector<std::string>> undo;  // commands that take back what up added outside the adapter
  // The file's down hooks, %i replaced: down runs them without the file, which may have changed.
  std::vector<std::string> preDown, postDown;
};

std::string statePath(const std::string& name) { return runDir() + "/" + name + ".up"; }
std::string logPath(const std::string& name) { return runDir() + "/" + name + ".log"; }

bool writeState(const std::string& name, const UpState& st) {
  std::string tmp = statePath(name) + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    if (!f) return false;
    f << "pid " << st.pid << "\n";
    for (const auto& cmd : st.undo) f << "undo " << joinArgs(cmd) << "\n";
    for (const auto& cmd : st.preDown) f << "pre_down " << cmd << "\n";
    for (const auto& cmd : st.postDown) f << "post_down " << cmd << "\n";
    if (!f) return false;
  }
  chmod(tmp.c_str(), 0600);
  return rename(tmp.c_str(), statePath(name).c_str()) == 0;
}

bool readState(const std::string& name, UpState& st) {
  std::ifstream f(statePath(name));
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "pid") {
      in >> st.pid;
    } else if (tag == "undo") {
      std::vector<std::string> cmd;
      for (std::string w; in >> w;) cmd.push_back(w);
      if (!cmd.empty()) st.undo.push_back(cmd);
    } else if (tag == "pre_down" || tag == "post_down") {
      (tag == "pre_down" ? st.preDown : st.postDown).push_back(line.substr(tag.size() + 1));
    }
  }
  return st.pid > 0;
}

// The process is still the engine that up started (a pid may be reused after it ended).
bool isEngine(pid_t pid, const std::string& name) {
  std::ifstream f(base::Sprintf("/proc/%d/cmdline", pid));
  std::stringstream ss;
  ss << f.rdbuf();
  std::string cmd = ss.str();
  // The arguments in /proc are separated by NUL bytes. Putting one on each side of the name
  // demands a whole argument, so tun1 does not match an engine running for tun10. A process that
  // is gone yields empty text and no match.
  std::string arg = std::string(1, '\0') + name + '\0';
  return cmd.find("oskavel-engine") != std::string::npos && cmd.find(arg) != std::string::npos;
}

// Ends the engine with SIGTERM and waits for it (10 s, then SIGKILL). True when it was running.
bool stopEngine(pid_t pid, const std::string& name) {
  if (!processAlive(pid) || !isEngine(pid, name)) {
    waitpid(pid, nullptr, WNOHANG);
    return false;
  }
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && processAlive(pid); ++i) {
    waitpid(pid, nullptr, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (processAlive(pid)) kill(pid, SIGKILL);
  waitpid(pid, nullptr, WNOHANG);
  return true;
}

std::string socketPath(const std::string& name) { return runDir() + "/" + name + ".sock"; }

// An engine that was killed leaves its socket; nobody answering on it makes it safe to remove.
bool removeStaleSocket(const std::string& name) {
  struct stat st{};
  if (lstat(socketPath(name).c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  auto [c, err] = ipc::UAPIDial(name);
  if (!err) {
    c->Close();
    return false;
  }
  return NoEngineAnswers(err) && unlink(socketPath(name).c_str()) == 0;
}


void onSignal(int sig) {
  if (gSignal == 0) gSignal = sig;
  if (gRollingBack) return;
  if (gChild > 0) kill(gChild, sig);
  if (gEngine > 0) kill(gEngine, sig);
}

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Catches the stop signals for as long as `up` runs; without SA_RESTART a wait ends on them.
class SignalScope {
 public:
  SignalScope() {
    gSignal = 0;
    gRollingBack = 0;
    gEngine = 0;
    gChild = 0;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &sa, &old_[i]);
  }
  ~SignalScope() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) sigaction(kStopSignals[i], &old_[i], nullptr);
    gEngine = 0;
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

 private:
  struct sigaction old_[std::size(kStopSignals)]{};
};

// Test hook: OSKAVEL_CTL_TEST_PAUSE=<step>:<file> makes `up` write its pid to <file> once <step>
// is done and wait there for a signal, so a test interrupts each step without racing it.
void pausePoint(const char* step) {
  const char* env = std::getenv("OSKAVEL_CTL_TEST_PAUSE");
  if (!env) return;
  std::string spec = env;
  size_t colon = spec.find(':');
  if (colon == std::string::npos || spec.substr(0, colon) != step) return;
  sigset_t block, old;
  sigemptyset(&block);
  for (int sig : kStopSignals) sigaddset(&block, sig);
  sigprocmask(SIG_BLOCK, &block, &old);
  std::string file = spec.substr(colon + 1);
  {
    std::ofstream(file + ".tmp") << getpid() << "\n";
  }
  rename((file + ".tmp").c_str(), file.c_str());
  sigset_t wait = old;
  for (int sig : kStopSignals) sigdelset(&wait, sig);
  while (gSignal == 0) sigsuspend(&wait);
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "a signal";
  }
}

// The engine's log since `from` (bounded: it is read for a line or two).
std::string logSince(const std::string& path, off_t from) {
  std::ifstream f(path, std::ios::binary);
  if (!f || !f.seekg(from)) return "";
  std::string text(64 * 1024, '\0');
  f.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(f.gcount()));
  return text;
}

std::string withAdapter(std::string cmd, const std::string& name) {
  for (size_t at = cmd.find("%i"); at != std::string::npos; at = cmd.find("%i", at + name.size())) {
    cmd.replace(at, 2, name);
  }
  return cmd;
}

// Runs one hook through the shell; its output is the user's and goes with up's own lines.
// Returns its exit status (-1 when it did not exit).
int runHook(const char* kind, const std::string& cmd, std::string& log) {
  log += base::Sprintf("[#] %s: %s\n", kind, cmd);
  std::string out;
  int rc = runProgram({"/bin/sh", "-c", cmd}, &out);
  log += out;
  return rc;
}

std::string inPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(ss, dir, ':');) {
    if (!dir.empty() && fileExecutable(dir + "/" + program)) return dir + "/" + program;
  }
  return "";
}

struct DnsTool {
  bool resolvectl = false;
  std::string program;
};

// resolvectl only works while systemd-resolved runs; where it does, resolvconf is often its
// stand-in anyway. OSKAVEL_RESOLVECTL / OSKAVEL_RESOLVCONF name the program to use instead.
base::Result<DnsTool> findDnsTool() {
  for (const char* var : {"OSKAVEL_RESOLVECTL", "OSKAVEL_RESOLVCONF"}) {
    const char* env = std::getenv(var);
    if (!env || !*env) continue;
    if (!fileExecutable(env)) return {{}, base::Errorf("%s=%s is not an executable program", var, env)};
    // down reads its undo back split at blanks.
    if (std::string_view(env).find_first_of(" \t") != std::string_view::npos) {
      return {{}, base::Errorf("%s=%s: the path must not hold a blank", var, env)};
    }
    return {{var == std::string_view("OSKAVEL_RESOLVECTL"), env}, {}};
  }
  std::string ctl = inPath("resolvectl"), conf = inPath("resolvconf");
  if (!ctl.empty() && access("/run/systemd/resolve", F_OK) == 0) return {{true, ctl}, {}};
  if (!conf.empty()) return {{false, conf}, {}};
  if (!ctl.empty()) return {{true, ctl}, {}};
  return {{}, base::Errorf("dns needs resolvconf or resolvectl and neither is in PATH")};
}

}  // namespace


void InitPlatform() {}

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int64_t UnixNow() { return static_cast<int64_t>(time(nullptr)); }

bool NoEngineAnswers(const base::Error& dialErr) {
  const base::SysError* e = dialErr.As<base::SysError>();
  return e && (e->native() == ENOENT || e->native() == ECONNREFUSED);
}

std::string EngineLogPath(const std::string& name) {
  std::string p = logPath(name);
  return access(p.c_str(), R_OK) == 0 ? p : "";
}

// An adapter is known by its socket file: tun0.sock gives tun0. The size test drops a file named
// just ".sock". A missing run directory means no adapters, not an error.
std::vector<std::string> ListAdapters() {
  std::vector<std::string> names;
  DIR* d = opendir(runDir().c_str());
  if (!d) return names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.size() > 5 && n.ends_with(".sock")) names.push_back(n.substr(0, n.size() - 5));
  }
  closedir(d);
  // readdir returns entries in no particular order.
  std::sort(names.begin(), names.end());
  return names;
}

int Up(const UpRequest& req, std::string& log, std::string& err) {
  const std::string& name = req.name;
  auto failMsg = [&](const std::string& m) {
    err += "oskavelctl: " + m + "\n";
    return 1;
  };
  if (geteuid() != 0) return failMsg("up needs root (it creates an adapter, addresses and routes); run it with sudo");
  std::string engine = findEngine();
  if (engine.empty()) {
    return failMsg("the engine binary oskavel-engine was not found beside oskavelctl or in PATH; "
                   "set OSKAVEL_ENGINE to its path");
  }
  if (auto [c, derr] = ipc::UAPIDial(name); !derr) {
    c->Close();
    return failMsg(base::Sprintf("%s is already running", name));
  }
  SignalScope signals;
  DnsTool dns;
  if (!req.conf.dnsServers.empty()) {
    auto [tool, terr] = findDnsTool();
    if (terr) return failMsg(base::Sprintf("%s: %s", req.file, terr.Message()));
    dns = tool;
  }
  // Nothing of up exists yet (not even the log), so a failing pre_up leaves nothing to undo.
  for (const std::string& cmd : req.conf.preUp) {
    int rc = runHook("pre_up", withAdapter(cmd, name), log);
    if (gSignal != 0) {
      err += base::Sprintf("oskavelctl: up %s was interrupted by %s in pre_up\n", name, signalName(gSignal));
      return 128 + gSignal;
    }
    if (rc != 0) return failMsg(base::Sprintf("pre_up failed (exit status %d): %s", rc, withAdapter(cmd, name)));
  }
  std::string dir = runDir();
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return failMsg(base::Sprintf("%s: %s", dir, errnoText(errno)));
  }
  // Appended to, never cut: the log of an earlier run is what tells why it ended.
  int logFd = open(logPath(name).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (logFd < 0) return failMsg(base::Sprintf("%s: %s", logPath(name), errnoText(errno)));
  const off_t logStart = lseek(logFd, 0, SEEK_END);

  log += base::Sprintf("[#] %s %s --log error\n", engine, name);
  pid_t pid = fork();
  if (pid < 0) {
    close(logFd);
    return failMsg(base::Sprintf("fork: %s", errnoText(errno)));
  }
  if (pid == 0) {
    defaultSignals();
    // Its own session: the terminal's Ctrl+C reaches it through up, which then takes it down.
    setsid();
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    dup2(logFd, STDOUT_FILENO);
    dup2(logFd, STDERR_FILENO);
    execl(engine.c_str(), engine.c_str(), name.c_str(), "--log", "error", static_cast<char*>(nullptr));
    _exit(127);
  }
  gEngine = pid;
  if (gSignal != 0) kill(pid, gSignal);
  close(logFd);

  UpState st;
  st.pid = pid;
  for (const std::string& cmd : req.conf.preDown) st.preDown.push_back(withAdapter(cmd, name));
  for (const std::string& cmd : req.conf.postDown) st.postDown.push_back(withAdapter(cmd, name));
  auto undoAll = [&](const std::string& why) {
    gRollingBack = 1;
    for (auto it = st.undo.rbegin(); it != st.undo.rend(); ++it) runProgram(*it);
    stopEngine(pid, name);
    removeStaleSocket(name);
    unlink(statePath(name).c_str());
    if (gSignal != 0) {
      err += base::Sprintf("oskavelctl: up %s was interrupted by %s (%s); what it did is undone\n", name,
                           signalName(gSignal), why);
      return 128 + gSignal;
    }
    err += "oskavelctl: " + why + "\n";
    return 1;
  };
  // An up killed outright still leaves down what to undo.
  if (!writeState(name, st)) return undoAll(base::Sprintf("cannot write %s", statePath(name)));
  pausePoint("engine");

  bool ready = false;
  for (int i = 0; i < 100 && !ready && gSignal == 0; ++i) {
    std::string text = logSince(logPath(name), logStart);
    ready = text.find(engine::kReadyText) != std::string::npos;
    if (ready) break;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      removeStaleSocket(name);
      unlink(statePath(name).c_str());
      return failMsg(base::Sprintf("the engine ended at start (its log is %s): %s", logPath(name), trimEnd(text)));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (gSignal != 0) return undoAll("while the engine started");
  if (!ready) return undoAll("the engine did not report ready within 10 s");
  pausePoint("ready");
  if (gSignal != 0) return undoAll("after the engine was ready");

  {
    auto [c, derr] = ipc::UAPIDial(name);
    if (derr) return undoAll(base::Sprintf("%s: %s", name, derr.Message()));
    struct stat logStat{};
    off_t refusalFrom = stat(logPath(name).c_str(), &logStat) == 0 ? logStat.st_size : 0;
    std::string request = SetConfRequest(req.conf);
    base::Error werr = c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
    std::fill(request.begin(), request.end(), '\0');
    std::string reply;
    uint8_t buf[512];
    while (!werr && !reply.ends_with("\n\n")) {
      auto [n, rerr] = c->Read(buf);
      if (rerr) break;
      reply.append(reinterpret_cast<const char*>(buf), n);
    }
    c->Close();
    if (gSignal != 0) return undoAll("while the configuration was sent");
    if (werr || reply != "errno=0\n\n") {
      std::string why = werr ? werr.Message() : reply.substr(0, reply.find('\n'));
      std::string text = logSince(logPath(name), refusalFrom);
      if (size_t at = text.rfind("IPC error "); at != std::string::npos) {
        std::string line = trimEnd(text.substr(at, text.find('\n', at) - at));
        std::string explained = ExplainEngineError(line);
        why += "; " + (explained.empty() ? "" : explained + "; ") + "the engine: " + line;
      }
      return undoAll(base::Sprintf("%s: the engine refused the configuration of %s (%s)", name, req.file, why));
    }
  }
  log += base::Sprintf("[#] oskavelctl setconf %s %s\n", name, req.file);
  pausePoint("setconf");
  if (gSignal != 0) return undoAll("after the configuration was applied");

  auto ip = [&](const std::vector<std::string>& args) -> bool {
    std::vector<std::string> argv = {"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    log += "[#] " + joinArgs(argv) + "\n";
    std::string out;
    if (runProgram(argv, &out) == 0) return true;
    err += out;
    return false;
  };

  // Addresses, the link and routes on the adapter go with it when the engine ends: only the
  // endpoint routes outside it need an undo of their own.
  for (const std::string& a : req.conf.addresses) {
    if (!ip({"address", "add", a, "dev", name})) return undoAll(base::Sprintf("adding address %s failed", a));
    if (gSignal != 0) return undoAll(base::Sprintf("while adding address %s", a));
  }
  pausePoint("address");
  if (gSignal != 0) return undoAll("after the addresses were added");
  std::vector<std::string> linkArgs = {"link", "set", "dev", name};
  if (req.conf.mtu) linkArgs.insert(linkArgs.end(), {"mtu", std::to_string(*req.conf.mtu)});
  linkArgs.push_back("up");
  if (!ip(linkArgs)) return undoAll("bringing the link up failed");
  pausePoint("link");
  if (gSignal != 0) return undoAll("after the link was brought up");

  // The routes the peers' allowed IPs ask for; subnets of the interface's own addresses have
  // theirs already.
  std::vector<base::Prefix> routes;
  if (!req.conf.addRoutes) log += "[#] no routes (table = off)\n";
  for (const PeerConf& p : req.conf.peers) {
    for (const std::string& text : p.allowedIPs) {
      if (!req.conf.addRoutes) break;
      base::Prefix pf = base::Prefix::Parse(text).value;
      if (pf.bits() == 0 && !req.conf.defaultRoute) {
        log += base::Sprintf("[#] no route for %s (default_route = true installs one)\n", text);
        continue;
      }
      bool own = false;
      for (const std::string& a : req.conf.addresses) {
        own = own || base::Prefix::Parse(a).value.Masked() == pf;
      }
      if (!own && std::find(routes.begin(), routes.end(), pf) == routes.end()) routes.push_back(pf);
    }
  }
  // A peer's own endpoint keeps the path it has now, or the tunnel would carry its own datagrams.
  std::vector<base::Prefix> endpointHosts;
  for (const PeerConf& p : req.conf.peers) {
    if (!p.endpoint) continue;
    base::Addr ep = base::AddrPort::Parse(*p.endpoint).value.addr();
    bool covered = std::any_of(routes.begin(), routes.end(), [&](const base::Prefix& r) { return r.Contains(ep); });
    if (!covered) continue;
    std::vector<std::string> via = currentRoute(ep.String());
    if (via.empty()) continue;
    std::string host = ep.String() + (ep.Is4() ? "/32" : "/128");
    endpointHosts.push_back(base::Prefix::Parse(host).value);
    // Its undo is recorded before the add, so an interrupted add is taken back too; only a
    // route that was not there before is ever ours to delete.
    std::string existing;
    runProgram({"ip", "route", "show", "exact", host}, &existing);
    if (!existing.empty()) return undoAll(base::Sprintf("a route for endpoint %s is already there", ep.String()));
    std::vector<std::string> del = {"ip", "route", "del", host};
    del.insert(del.end(), via.begin(), via.end());
    st.undo.push_back(del);
    writeState(name, st);
    std::vector<std::string> add = {"route", "add", host};
    add.insert(add.end(), via.begin(), via.end());
    if (!ip(add)) return undoAll(base::Sprintf("keeping the route of endpoint %s failed", ep.String()));
    if (gSignal != 0) return undoAll(base::Sprintf("while keeping the route of endpoint %s", ep.String()));
  }
  pausePoint("endpoint_route");
  if (gSignal != 0) return undoAll("after the endpoint routes were kept");
  for (const base::Prefix& r : routes) {
    if (std::find(endpointHosts.begin(), endpointHosts.end(), r) != endpointHosts.end()) {
      log += base::Sprintf("[#] no route for %s: it is a peer's endpoint\n", r.String());
      continue;
    }
    std::vector<std::string> family = {r.addr().Is4() ? "-4" : "-6"};
    if (r.bits() == 0) {
      // Two halves, so that the default route already there stays as it is.
      std::string lo = r.addr().Is4() ? "0.0.0.0/1" : "::/1";
      std::string hi = r.addr().Is4() ? "128.0.0.0/1" : "8000::/1";
      if (!ip({family[0], "route", "add", lo, "dev", name}) || !ip({family[0], "route", "add", hi, "dev", name})) {
        return undoAll("adding the default route failed");
      }
    } else if (!ip({family[0], "route", "add", r.String(), "dev", name})) {
      return undoAll(base::Sprintf("adding the route %s failed", r.String()));
    }
    if (gSignal != 0) return undoAll(base::Sprintf("while adding the route %s", r.String()));
  }
  pausePoint("route");
  if (gSignal != 0) return undoAll("after the routes were added");

  if (!req.conf.dnsServers.empty()) {
    // The undo is recorded first, so an interrupted set is taken back too.
    std::vector<std::string> set, domain, undo;
    std::string input;
    if (dns.resolvectl) {
      set = {dns.program, "dns", name};
      set.insert(set.end(), req.conf.dnsServers.begin(), req.conf.dnsServers.end());
      if (!req.conf.dnsSearch.empty()) {
        domain = {dns.program, "domain", name};
        domain.insert(domain.end(), req.conf.dnsSearch.begin(), req.conf.dnsSearch.end());
      }
      undo = {dns.program, "revert", name};
    } else {
      // The "tun." prefix is where resolvconf's interface order puts tunnels: before the LAN.
      set = {dns.program, "-a", "tun." + name, "-m", "0", "-x"};
      for (const std::string& a : req.conf.dnsServers) input += "nameserver " + a + "\n";
      if (!req.conf.dnsSearch.empty()) {
        input += "search";
        for (const std::string& d : req.conf.dnsSearch) input += " " + d;
        input += "\n";
      }
      undo = {dns.program, "-d", "tun." + name, "-f"};
    }
    st.undo.push_back(undo);
    if (!writeState(name, st)) return undoAll(base::Sprintf("cannot write %s", statePath(name)));
    for (const auto* cmd : {&set, &domain}) {
      if (cmd->empty()) continue;
      std::string shown = trimEnd(input);
      std::replace(shown.begin(), shown.end(), '\n', ',');
      log += "[#] " + joinArgs(*cmd) + (shown.empty() ? "" : " (input: " + shown + ")") + "\n";
      std::string out;
      int rc = runProgram(*cmd, &out, input.empty() ? nullptr : &input);
      if (rc != 0) {
        err += out;
        return undoAll(base::Sprintf("setting the DNS servers with %s failed (exit status %d)", dns.program, rc));
      }
      if (gSignal != 0) return undoAll("while the DNS servers were set");
    }
  }
  pausePoint("dns");
  if (gSignal != 0) return undoAll("after the DNS servers were set");

  for (const std::string& cmd : req.conf.postUp) {
    int rc = runHook("post_up", withAdapter(cmd, name), log);
    if (gSignal != 0) return undoAll("in post_up");
    if (rc != 0) return undoAll(base::Sprintf("post_up failed (exit status %d): %s", rc, withAdapter(cmd, name)));
  }
  return 0;
}

int Down(const std::string& name, std::string& log, std::string& err) {
  if (geteuid() != 0) {
    err += "oskavelctl: down needs root; run it with sudo\n";
    return 1;
  }
  UpState st;
  if (!readState(name, st)) {
    if (removeStaleSocket(name)) {
      log += base::Sprintf("[#] no engine was running for %s; removed its stale control socket %s\n", name,
                           socketPath(name));
      return 0;
    }
    err += base::Sprintf("oskavelctl: %s was not brought up by oskavelctl up (no %s)\n", name, statePath(name));
    return 1;
  }
  bool running = processAlive(st.pid) && isEngine(st.pid, name);
  // A failing down hook does not keep the tunnel up: down goes on and reports it at the end.
  int rc = 0;
  auto hooks = [&](const char* kind, const std::vector<std::string>& cmds) {
    for (const std::string& cmd : cmds) {
      if (int hrc = runHook(kind, cmd, log); hrc != 0) {
        err += base::Sprintf("oskavelctl: %s failed (exit status %d): %s\n", kind, hrc, cmd);
        rc = 1;
      }
    }
  };
  hooks("pre_down", st.preDown);
  for (auto it = st.undo.rbegin(); it != st.undo.rend(); ++it) {
    log += "[#] " + joinArgs(*it) + "\n";
    runProgram(*it);
  }
  if (running) {
    log += base::Sprintf("[#] kill -TERM %d (the engine; the adapter, its addresses and routes go with it)\n", st.pid);
    stopEngine(st.pid, name);
  } else {
    // Killed, or ended on its own: the adapter went with it, what it left behind goes now.
    log += base::Sprintf("[#] the engine of %s (pid %d) was already gone; its log is %s\n", name, st.pid,
                         logPath(name));
  }
  if (removeStaleSocket(name)) log += base::Sprintf("[#] removed the stale control socket %s\n", socketPath(name));
  unlink(statePath(name).c_str());
  hooks("post_down", st.postDown);
  return rc;
}

}  // namespace ctl
#else
#error "platform_linux.cpp is built only on Linux"
#endif

#if defined(__linux__)
#include "engine/platform_linux.h"

#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/syserror.h"
#include "conn/bind_std.h"
#include "conn/bind_std_socket_linux.h"
#include "ipc/uapi.h"
#include "tun/tun_linux.h"

namespace engine {

namespace {

// Sockets per family and TUN read queues: each is served by a thread of its own, so that a
// server's peers spread over the processors. OSKAVEL_QUEUES (1 to the processors) overrides the
// default, for measuring.
int parallelQueues() {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  if (const char* env = std::getenv("OSKAVEL_QUEUES")) {
    const int n = std::atoi(env);
    if (n >= 1) return std::min(n, cores);
  }
  return conn::DefaultSocketsPerFamily();
}

// The bare system text: the entry point puts its own context around it.
base::Error errnoError(int e) { return base::SysErr("", e); }

// Cleared when the engine was started with SIGHUP ignored (nohup): the hang-up stays ignored.
std::atomic<bool> watchHangUp{true};

sigset_t shutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (watchHangUp.load()) sigaddset(&set, SIGHUP);
  return set;
}

void writeStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

class PidfdWatch final : public ParentWatch {
 public:
  explicit PidfdWatch(int fd) : fd_(fd) {}
  ~PidfdWatch() override { release(); }

  void Wait() override {
    if (fd_ < 0) return;
    pollfd p{fd_, POLLIN, 0};
    // Readable once the process has ended; a failed poll ends the wait too.
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    release();
  }

 private:
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

// The process state letter and start time (clock ticks since boot) from /proc/<pid>/stat.
struct ProcStat {
  char state = 0;
  unsigned long long startTime = 0;
};

bool readProcStat(pid_t pid, ProcStat& out) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return false;
  // The command name may hold blanks and parentheses: the fields start after the last ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  // State is the 3rd field, the start time the 22nd.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return false;
    if (i == 3) out.state = field.empty() ? 0 : field[0];
  }
  out.startTime = std::strtoull(field.c_str(), nullptr, 10);
  return true;
}

class PollingWatch final : public ParentWatch {
 public:
  PollingWatch(pid_t pid, bool haveStat, unsigned long long startTime, std::chrono::milliseconds period)
      : pid_(pid), haveStat_(haveStat), startTime_(startTime), period_(period) {}

  void Wait() override {
    while (alive()) std::this_thread::sleep_for(period_);
  }

 private:
  bool alive() const {
    if (haveStat_) {
      ProcStat st;
      if (!readProcStat(pid_, st)) return false;
      return st.startTime == startTime_ && st.state != 'Z' && st.state != 'X';
    }
    return kill(pid_, 0) == 0 || errno == EPERM;
  }

  const pid_t pid_;
  const bool haveStat_;
  const unsigned long long startTime_;
  const std::chrono::milliseconds period_;
};

// glibc's own heap only: under a sanitizer's allocator its arenas are not set up.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OSKAVEL_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define OSKAVEL_SANITIZED_HEAP 1
#endif
#endif
void trimHeap() {
#if !defined(OSKAVEL_SANITIZED_HEAP)
  malloc_trim(0);
#endif
}

pid_t toPid(uint32_t pid) { return static_cast<pid_t>(pid); }

}  // namespace

void BlockShutdownSignals() {
  struct sigaction old {};
  sigaction(SIGHUP, nullptr, &old);
  watchHangUp.store(old.sa_handler != SIG_IGN);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) sigaction(sig, &dfl, nullptr);
  if (watchHangUp.load()) sigaction(SIGHUP, &dfl, nullptr);
  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  sigaction(SIGPIPE, &ign, nullptr);
  sigset_t set = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

base::Result<std::unique_ptr<ParentWatch>> OpenParentPolling(uint32_t pid, std::chrono::milliseconds period) {
  const pid_t p = toPid(pid);
  if (p <= 0) return {nullptr, errnoError(EINVAL)};
  ProcStat st;
  // A zombie has ended already: its first look ends the wait.
  if (readProcStat(p, st)) return {std::make_unique<PollingWatch>(p, true, st.startTime, period), {}};
  // No /proc to read: only whether the pid is taken can be watched.
  if (kill(p, 0) != 0 && errno != EPERM) return {nullptr, errnoError(errno)};
  return {std::make_unique<PollingWatch>(p, false, 0, period), {}};
}

base::Result<std::unique_ptr<ParentWatch>> OpenParent(uint32_t pid) {
  const pid_t p = toPid(pid);
  if (p <= 0) return {nullptr, errnoError(EINVAL)};
#if defined(SYS_pidfd_open)
  // The descriptor comes with close-on-exec set: nothing the engine starts inherits it.
  long fd = syscall(SYS_pidfd_open, p, 0);
  if (fd >= 0) return {std::make_unique<PidfdWatch>(static_cast<int>(fd)), {}};
  if (errno != ENOSYS && errno != EPERM) return {nullptr, errnoError(errno)};
#endif
  return OpenParentPolling(pid, std::chrono::milliseconds(100));
}

base::Error KeepOutOfCoreDumps() {
  const rlimit none{0, 0};
  if (setrlimit(RLIMIT_CORE, &none) != 0) return base::SysErr("setrlimit RLIMIT_CORE", errno);
  // A core collector behind a pipe (core_pattern "|...") does not heed RLIMIT_CORE; it
  // heeds dumpability, unless fs.suid_dumpable is 2, where the pages marked MADV_DONTDUMP
  // (base::SecretPages) still stay out.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return base::SysErr("prctl PR_SET_DUMPABLE", errno);
  return {};
}

Platform LinuxPlatform() {
  Platform p;
  p.createTun = [](const std::string& name, const device::Logger&) -> base::Result<std::shared_ptr<tun::Device>> {
    // MTU 0: the TUN device's default.
    auto [dev, err] = tun::CreateTUN(name, 0, true, parallelQueues());
    if (err) return {nullptr, err};
    return {std::shared_ptr<tun::Device>(std::move(dev)), {}};
  };
  // There is no Registered I/O here: the standard socket bind is the bind.
  p.createBind = [] {
    return std::make_shared<conn::StdNetBind>(conn::ListenUDP, parallelQueues(), conn::ListenUDPShared);
  };
  // Windows descriptor text means nothing to a Unix socket. Its protection is the socket's
  // own: a 0700 directory and a 0600 socket owned by the engine's user, and a peer
  // credential check that serves root and that user only (ipc::UAPIListen).
  // The socket's directory and mode restrict it from the start.
  p.secureControlChannel = [] { return base::Error(); };
  p.listen = [](const std::string& name) { return ipc::UAPIListen(name); };
  p.serveConn = [](device::Device& dev, std::unique_ptr<device::IpcConn> c) {
    dev.IpcHandle(*c);
    c.reset();
    // What a large set or get freed (a thousand peers' queues, a long reply) goes back to
    // the system now, not whenever the allocator would trim by itself.
    trimHeap();
  };
  p.openParent = OpenParent;
  p.subscribeSignals = [](std::function<void(int)> deliver) {
    std::thread([deliver = std::move(deliver)] {
      const sigset_t set = shutdownSignals();
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        deliver(sig == SIGHUP ? SIGTERM : sig);
      }
    }).detach();
  };
  p.writeStderr = writeStderr;
  return p;
}

}  // namespace engine
#else
#error "platform_linux.cpp is built only on Linux"
#endif

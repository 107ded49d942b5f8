#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <cstring>

#include "base/format.h"
#include "base/syserror.h"
#include "base/wakeable_linux.h"
#include "conn/conn.h"
#include "ipc/uapi.h"

namespace ipc {

namespace {

// Not /var/run: a symbolic link on current systems, and no link is followed on the way.
constexpr const char* kDefaultRunDir = "/var/run/oskavel";
constexpr int kBacklog = 16;

// "context: text" for the calling thread's errno.
base::Error lastErr(std::string_view context) { return base::SysErr(context, errno); }
// For callers that must close or unlink before reporting: they save errno first, because the
// cleanup may overwrite it.
base::Error sysErr(std::string_view context, int e) { return base::SysErr(context, e); }

std::string runDir() {
  const char* env = std::getenv("OSKAVEL_RUN_DIR");
  // An empty variable counts as unset; otherwise the socket path would become "/name.sock", in the
  // root directory.
  return env && *env ? env : kDefaultRunDir;
}

// Engines run as root, or as a user of their own: that user and root are the only
// clients served.
bool allowedPeer(uid_t uid) { return uid == 0 || uid == geteuid(); }

class UnixConn final : public Conn {
 public:
  UnixConn(int fd, int wake, std::string path) : w_(fd, wake), path_(std::move(path)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    base::WakeableCall call(w_);
    if (!call) return {0, closedErr("read")};
    for (;;) {
      // The time left is worked out again on every pass, so retries after EAGAIN or EINTR share
      // one deadline.
      const int ready = call.WaitFor(POLLIN, waitMs());
      if (ready <= 0) return {0, ready == 0 ? closedErr("read") : timeoutErr("read")};
      ssize_t n = ::read(call.fd(), buf.data(), buf.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n < 0) return {0, lastErr(base::Sprintf("read unix %s", path_))};
      // Zero bytes mean end of stream only when there was room to read into; an empty buffer gives
      // a successful read of 0.
      if (n == 0 && !buf.empty()) return {0, device::ErrEndOfStream()};
      return {static_cast<size_t>(n), {}};
    }
  }

  base::Error Write(std::span<const uint8_t> data) override {
    base::WakeableCall call(w_);
    if (!call) return closedErr("write");
    size_t off = 0;
    while (off < data.size()) {
      // Sending comes before waiting, so a passed deadline matters only once the socket buffer is
      // full. If 6 of 10 bytes are taken, the next round offers the last 4. MSG_NOSIGNAL makes a
      // vanished peer an EPIPE error instead of a SIGPIPE, which would by default end the process.
      ssize_t n = ::send(call.fd(), data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        const int ready = call.WaitFor(POLLOUT, waitMs());
        if (ready > 0) continue;
        return ready == 0 ? closedErr("write") : timeoutErr("write");
      }
      return sysErr(base::Sprintf("write unix %s", path_), e);
    }
    return {};
  }

  base::Error Close() override {
    w_.Close();
    return {};
  }

  void SetDeadline(std::chrono::steady_clock::time_point deadline) override {
    // Atomic, so another thread may move the deadline during a call; a wait already under way
    // keeps the milliseconds it was given.
    deadline_.store(deadline.time_since_epoch().count());
  }

  Input PeekInput() const override {
    base::WakeableCall call(w_);
    if (!call) return Input::kEnded;
    uint8_t b;
    const ssize_t n = ::recv(call.fd(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Input::kPending;
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Input::kNothing;
    return Input::kEnded;
  }

 private:
  // Milliseconds left until the deadline, rounded up; -1 for none.
  int waitMs() const {
    using Clock = std::chrono::steady_clock;
    const Clock::rep d = deadline_.load();
    if (d == Clock::time_point::max().time_since_epoch().count()) return -1;
    const auto left = Clock::time_point(Clock::duration(d)) - Clock::now();
    // A passed deadline must give 0, since a negative number would be taken for no limit.
    if (left <= Clock::duration::zero()) return 0;
    // Rounding down would turn the last 0.4 ms into 0 and report a timeout before the deadline;
    // rounded up it is 1.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }
  base::Error closedErr(const char* op) const {
    return base::Errorf("%s unix %s: %w", op, path_, conn::ErrNetClosed());
  }
  base::Error timeoutErr(const char* op) const {
    return base::Errorf("%s unix %s: %w", op, path_, device::ErrDeadlineExceeded());
  }

  mutable base::Wakeable w_;
  std::string path_;
  std::atomic<std::chrono::steady_clock::rep> deadline_{std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
};

// Takes ownership of fd even on failure, so callers must not close it afterwards.
base::Result<std::unique_ptr<Conn>> newConn(int fd, const std::string& path) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, sysErr("eventfd", e)};
  }
  return {std::make_unique<UnixConn>(fd, wake, path), {}};
}

class UnixListener final : public Listener {
 public:
  UnixListener(int fd, int wake, std::string path, dev_t dev, ino_t ino)
      : w_(fd, wake), path_(std::move(path)), dev_(dev), ino_(ino) {}
  // Dropping the listener without an explicit Close still goes through the removal of its socket
  // file.
  ~UnixListener() override { Close(); }

  base::Result<std::unique_ptr<Conn>> Accept() override {
    base::WakeableCall call(w_);
    if (!call) return {nullptr, closedErr()};
    for (;;) {
      if (!call.Wait(POLLIN)) return {nullptr, closedErr()};
      // Linux does not pass the listener's O_NONBLOCK on to accepted sockets, so it is requested
      // here; UnixConn::Read relies on getting EAGAIN.
      int fd = accept4(call.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        // The client went away before we took it, or a signal: nothing to report.
        if (e == EAGAIN || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        return {nullptr, sysErr(base::Sprintf("accept unix %s", path_), e)};
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      // The kernel recorded these credentials when the peer connected, so the client cannot choose
      // what they say. A failed query counts as a refusal, and the loop goes on to the next
      // client.
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !allowedPeer(cred.uid)) {
        // Not the administrator: closed without a byte of service.
        ::close(fd);
        continue;
      }
      return newConn(fd, path_);
    }
  }

  base::Error Close() override {
    if (w_.Close() < 0) return {};
    // Removed only while it is still the socket we made: a successor may own the name.
    struct stat st{};
    if (lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) unlink(path_.c_str());
    return {};
  }

  std::string Addr() const override { return path_; }

 private:
  base::Error closedErr() const { return base::Errorf("accept unix %s: %w", path_, conn::ErrNetClosed()); }

  base::Wakeable w_;
  const std::string path_;
  const dev_t dev_;
  const ino_t ino_;
};

std::string modeText(mode_t m) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(m & 07777));
  return mode;
}

// One directory on the way to the sockets: whoever could replace it could replace what is
// below it. The run directory itself belongs to the engine's user; those above it to that
// user or root. None may be writable by group or others, except a root-owned sticky directory
// above (such as /tmp), where nobody removes or renames an entry of someone else. The run
// directory is no symbolic link; above it only root's are followed (the system's own, such as
// /var/run to /run: only root can change them once their directory passed), and where they lead
// is checked as well.
base::Error checkDirectory(const std::string& path, bool runDirItself) {
  struct stat st{};
  if (lstat(path.c_str(), &st) != 0) return lastErr(base::Sprintf("stat %s", path));
  if (S_ISLNK(st.st_mode)) {
    if (!runDirItself && st.st_uid == 0) return {};
    return base::Errorf("control directory path: %s is a symbolic link; not used", path);
  }
  if (!S_ISDIR(st.st_mode)) return base::Errorf("control directory path: %s is not a directory", path);
  const bool ownerOk = st.st_uid == geteuid() || (!runDirItself && st.st_uid == 0);
  if (!ownerOk) {
    return base::Errorf("control directory path: %s belongs to uid %d, not to %s%d", path,
                        static_cast<int64_t>(st.st_uid), runDirItself ? "" : "root or ",
                        static_cast<int64_t>(geteuid()));
  }
  const bool sharedSticky = !runDirItself && st.st_uid == 0 && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sharedSticky) {
    return base::Errorf("control directory path: %s is writable by group or others (mode %s); not used", path,
                        modeText(st.st_mode));
  }
  return {};
}

// The run directory and every directory above it.
base::Error checkChain(const std::string& dir) {
  if (base::Error err = checkDirectory(dir, true)) return err;
  for (std::string up = dir; up != "/";) {
    const size_t cut = up.rfind('/');
    up.resize(cut == 0 ? 1 : cut);
    if (base::Error err = checkDirectory(up, false)) return err;
  }
  return {};
}

// The directory is the first barrier: it and every directory above it are held by the engine's
// user or root and writable by nobody else, so nobody else can replace or remove the sockets in
// it. A missing one is made 0700; an existing one is used as it is or refused, never changed: it
// may be shared.
base::Error prepareRunDir(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty() || dir[0] != '/') return base::Errorf("control directory %s is not an absolute path", dir);
  // Each name is looked at as it stands: "." or ".." would check one directory and use another.
  if (dir.find("//") != std::string::npos || dir.find("/./") != std::string::npos ||
      dir.find("/../") != std::string::npos || dir.ends_with("/.") || dir.ends_with("/..")) {
    return base::Errorf("control directory %s is not a plain path", dir);
  }
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return lastErr(base::Sprintf("create %s", dir));
  }
  if (base::Error err = checkChain(dir)) return err;
  // Root's links on the way lead somewhere: that path is held to the same rules, and has none.
  std::unique_ptr<char, decltype(&std::free)> real(realpath(dir.c_str(), nullptr), &std::free);
  if (!real) return lastErr(base::Sprintf("resolve %s", dir));
  if (dir != real.get()) return checkChain(real.get());
  return {};
}

base::Result<std::string> socketPath(std::string_view name) {
  if (base::Error err = ValidateName(name)) return {{}, err};
  std::string path = base::Sprintf("%s/%s.sock", runDir(), std::string(name));
  // The path must leave room for the terminating zero. With Linux's 108-byte sun_path, 107
  // characters fit and 108 are refused.
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return {{}, base::Errorf("control socket path %q is too long", path)};
  }
  return {path, {}};
}

// Needs a path already checked by socketPath, as the copy has no bound of its own. The zeroed
// structure supplies the terminator.
sockaddr_un unixAddr(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return sa;
}

// A socket file nobody answers on is left from an engine that died; one that answers
// belongs to a running engine and is never taken over.
base::Error checkStale(const std::string& path) {
  struct stat st{};
  // With nothing found there is nothing to clear; the caller's second bind reports whatever
  // problem remains.
  if (lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return base::Errorf("listen unix %s: a file that is not a socket is in the way", path);
  // Non-blocking, so that probing a socket with a full backlog returns EAGAIN at once instead of
  // hanging the start.
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return lastErr("socket");
  sockaddr_un sa = unixAddr(path);
  int rc = connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = errno;
  ::close(probe);
  if (rc != 0 && e == ECONNREFUSED) {
    // ENOENT means the stale file has gone already, which is the result wanted.
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return lastErr(base::Sprintf("remove %s", path));
    return {};
  }
  // Connected, or a full backlog (EAGAIN): someone serves it.
  if (rc == 0 || e == EAGAIN) return sysErr(base::Sprintf("listen unix %s", path), EADDRINUSE);
  // Any other failure, such as EACCES, does not prove the socket dead, so the file stays and
  // listening fails.
  return sysErr(base::Sprintf("listen unix %s: probing the existing socket", path), e);
}

}  // namespace

base::Result<std::unique_ptr<Listener>> UAPIListen(std::string_view name) {
  auto [path, err] = socketPath(name);
  if (err) return {nullptr, err};
  // Comes after the name check, so an invalid name leaves no new directory behind.
  if (base::Error e = prepareRunDir(runDir())) return {nullptr, e};
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {nullptr, lastErr("socket")};
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Listener>> {
    ::close(fd);
    return {nullptr, std::move(e)};
  };
  sockaddr_un sa = unixAddr(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // lastErr is evaluated as the argument, so it reads errno before fail closes the descriptor.
    if (errno != EADDRINUSE) return fail(lastErr(base::Sprintf("listen unix %s: bind", path)));
    if (base::Error e = checkStale(path)) return fail(e);
    // Retried once only: if another process takes the name after checkStale, this bind fails and
    // its error is returned.
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return fail(lastErr(base::Sprintf("listen unix %s: bind", path)));
    }
  }
  // Filled from the file just bound; its device and inode let UnixListener::Close recognise its
  // own socket later.
  struct stat st{};
  // Inside the 0700 directory nobody could have connected in between.
  if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0) {
    int e = errno;
    unlink(path.c_str());
    return fail(sysErr(base::Sprintf("listen unix %s", path), e));
  }
  // Clients are refused until this call, so the mode is already 0600 when the first one can
  // connect. From bind onwards, each failure also has to unlink the path.
  if (listen(fd, kBacklog) != 0) {
    int e = errno;
    unlink(path.c_str());
    return fail(sysErr(base::Sprintf("listen unix %s: listen", path), e));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    unlink(path.c_str());
    return fail(sysErr("eventfd", e));
  }
  // The listener takes over both descriptors here, so fail must not be used after this point.
  auto inner = std::make_unique<UnixListener>(fd, wake, path, st.st_dev, st.st_ino);
  return {std::make_unique<UAPIListener>(std::move(inner)), {}};
}

base::Result<std::unique_ptr<Conn>> UAPIDial(std::string_view name) {
  auto [path, err] = socketPath(name);
  if (err) return {nullptr, err};
  // Whoever answers gets the configuration we send, keys included: only an engine of root or
  // of our own user. The file says who made it; the peer credentials, who listens now.
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return {nullptr, base::Errorf("dial unix %s: not a socket", path)};
    if (!allowedPeer(st.st_uid)) {
      return {nullptr, base::Errorf("dial unix %s: the socket belongs to uid %d, not to root or %d", path,
                                    static_cast<int64_t>(st.st_uid), static_cast<int64_t>(geteuid()))};
    }
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, lastErr("socket")};
  sockaddr_un sa = unixAddr(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, sysErr(base::Sprintf("dial unix %s", path), e)};
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !allowedPeer(cred.uid)) {
    ::close(fd);
    return {nullptr, base::Errorf("dial unix %s: the listener runs as uid %d, not as root or %d", path,
                                  static_cast<int64_t>(cred.uid), static_cast<int64_t>(geteuid()))};
  }
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, sysErr(base::Sprintf("dial unix %s", path), e)};
  }
  return newConn(fd, path);
}

}  // namespace ipc
#else
#error "uapi_linux.cpp is built only on Linux"
#endif

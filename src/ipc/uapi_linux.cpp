#if defined(__linux__)
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/wakeable_linux.h"
#include "conn/conn.h"
#include "ipc/uapi.h"

namespace ipc {

namespace {

constexpr const char* kDefaultRunDir = "/var/run/oskavel";
constexpr int kBacklog = 16;

std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

std::string runDir() {
  const char* env = std::getenv("OSKAVEL_RUN_DIR");
  return env && *env ? env : kDefaultRunDir;
}

// Engines run as root, or as a user of their own: that user and root are the only
// clients served.
bool allowedPeer(uid_t uid) { return uid == 0 || uid == geteuid(); }

class UnixConn final : public Conn {
 public:
  UnixConn(int fd, int wake, std::string path) : w_(fd, wake), path_(std::move(path)) {}

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (!w_.Enter()) return {0, closedErr("read")};
    for (;;) {
      if (!w_.Wait(POLLIN)) {
        w_.Leave();
        return {0, closedErr("read")};
      }
      ssize_t n = ::read(w_.fd(), buf.data(), buf.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      int e = errno;
      w_.Leave();
      if (n < 0) return {0, base::Errorf("read unix %s: %s", path_, errnoText(e))};
      if (n == 0 && !buf.empty()) return {0, device::ErrEndOfStream()};
      return {static_cast<size_t>(n), {}};
    }
  }

  base::Error Write(std::span<const uint8_t> data) override {
    if (!w_.Enter()) return closedErr("write");
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(w_.fd(), data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN && w_.Wait(POLLOUT)) continue;
      w_.Leave();
      if (e == EAGAIN) return closedErr("write");
      return base::Errorf("write unix %s: %s", path_, errnoText(e));
    }
    w_.Leave();
    return {};
  }

  base::Error Close() override {
    w_.Close();
    return {};
  }

 private:
  base::Error closedErr(const char* op) const {
    return base::Errorf("%s unix %s: %w", op, path_, conn::ErrNetClosed());
  }

  base::Wakeable w_;
  std::string path_;
};

base::Result<std::unique_ptr<Conn>> newConn(int fd, const std::string& path) {
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, base::Errorf("eventfd: %s", errnoText(e))};
  }
  return {std::make_unique<UnixConn>(fd, wake, path), {}};
}

class UnixListener final : public Listener {
 public:
  UnixListener(int fd, int wake, std::string path, dev_t dev, ino_t ino)
      : w_(fd, wake), path_(std::move(path)), dev_(dev), ino_(ino) {}
  ~UnixListener() override { Close(); }

  base::Result<std::unique_ptr<Conn>> Accept() override {
    if (!w_.Enter()) return {nullptr, closedErr()};
    for (;;) {
      if (!w_.Wait(POLLIN)) {
        w_.Leave();
        return {nullptr, closedErr()};
      }
      int fd = accept4(w_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        int e = errno;
        // The client went away before we took it, or a signal: nothing to report.
        if (e == EAGAIN || e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
        w_.Leave();
        return {nullptr, base::Errorf("accept unix %s: %s", path_, errnoText(e))};
      }
      ucred cred{};
      socklen_t len = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !allowedPeer(cred.uid)) {
        // Not the administrator: closed without a byte of service.
        ::close(fd);
        continue;
      }
      w_.Leave();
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

// The directory is the first barrier: mode 0700 and owned by the engine's user, so nobody
// else can reach, replace or remove the sockets in it (root passes anyway).
base::Error prepareRunDir(const std::string& dir) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Errorf("create %s: %s", dir, errnoText(errno));
  }
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0) return base::Errorf("stat %s: %s", dir, errnoText(errno));
  if (!S_ISDIR(st.st_mode)) return base::Errorf("control directory %s is not a directory", dir);
  if (st.st_uid != geteuid()) {
    return base::Errorf("control directory %s belongs to uid %d, not to %d", dir, static_cast<int64_t>(st.st_uid),
                        static_cast<int64_t>(geteuid()));
  }
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
    return base::Errorf("chmod %s: %s", dir, errnoText(errno));
  }
  return {};
}

base::Result<std::string> socketPath(std::string_view name) {
  if (base::Error err = ValidateName(name)) return {{}, err};
  std::string path = base::Sprintf("%s/%s.sock", runDir(), std::string(name));
  if (path.size() >= sizeof(sockaddr_un::sun_path)) {
    return {{}, base::Errorf("control socket path %q is too long", path)};
  }
  return {path, {}};
}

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
  if (lstat(path.c_str(), &st) != 0) return {};
  if (!S_ISSOCK(st.st_mode)) return base::Errorf("listen unix %s: a file that is not a socket is in the way", path);
  int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) return base::Errorf("socket: %s", errnoText(errno));
  sockaddr_un sa = unixAddr(path);
  int rc = connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  int e = errno;
  ::close(probe);
  if (rc != 0 && e == ECONNREFUSED) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return base::Errorf("remove %s: %s", path, errnoText(errno));
    return {};
  }
  // Connected, or a full backlog (EAGAIN): someone serves it.
  if (rc == 0 || e == EAGAIN) return base::Errorf("listen unix %s: address already in use", path);
  return base::Errorf("listen unix %s: probing the existing socket: %s", path, errnoText(e));
}

}  // namespace

base::Result<std::unique_ptr<Listener>> UAPIListen(std::string_view name) {
  auto [path, err] = socketPath(name);
  if (err) return {nullptr, err};
  if (base::Error e = prepareRunDir(runDir())) return {nullptr, e};
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {nullptr, base::Errorf("socket: %s", errnoText(errno))};
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Listener>> {
    ::close(fd);
    return {nullptr, std::move(e)};
  };
  sockaddr_un sa = unixAddr(path);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EADDRINUSE) return fail(base::Errorf("listen unix %s: bind: %s", path, errnoText(errno)));
    if (base::Error e = checkStale(path)) return fail(e);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return fail(base::Errorf("listen unix %s: bind: %s", path, errnoText(errno)));
    }
  }
  struct stat st{};
  // Inside the 0700 directory nobody could have connected in between.
  if (chmod(path.c_str(), 0600) != 0 || lstat(path.c_str(), &st) != 0) {
    int e = errno;
    unlink(path.c_str());
    return fail(base::Errorf("listen unix %s: %s", path, errnoText(e)));
  }
  if (listen(fd, kBacklog) != 0) {
    int e = errno;
    unlink(path.c_str());
    return fail(base::Errorf("listen unix %s: listen: %s", path, errnoText(e)));
  }
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    unlink(path.c_str());
    return fail(base::Errorf("eventfd: %s", errnoText(e)));
  }
  auto inner = std::make_unique<UnixListener>(fd, wake, path, st.st_dev, st.st_ino);
  return {std::make_unique<UAPIListener>(std::move(inner)), {}};
}

base::Result<std::unique_ptr<Conn>> UAPIDial(std::string_view name) {
  auto [path, err] = socketPath(name);
  if (err) return {nullptr, err};
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, base::Errorf("socket: %s", errnoText(errno))};
  sockaddr_un sa = unixAddr(path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, base::Errorf("dial unix %s: %s", path, errnoText(e))};
  }
  if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return {nullptr, base::Errorf("dial unix %s: %s", path, errnoText(e))};
  }
  return newConn(fd, path);
}

}  // namespace ipc
#else
#error "uapi_linux.cpp is built only on Linux"
#endif

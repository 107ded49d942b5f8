#if defined(_WIN32)
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <mutex>

#include "base/fatal.h"
#include "base/format.h"
#include "base/syserror.h"
#include "ipc/namedpipe/namedpipe.h"
#include "ipc/uapi.h"
#include "ipc/uapi_windows.h"

namespace ipc {

namespace {

constexpr const char* kPipePrefix = R"(\\.\pipe\ProtectedPrefix\Administrators\Oskavel\)";
// The package's own descriptor; the entry point replaces it with one owned by Administrators.
constexpr const char* kDefaultSDDL = "O:SYD:P(A;;GA;;;SY)(A;;GA;;;BA)S:(ML;;NWNRNX;;;HI)";
constexpr std::chrono::milliseconds kDialTimeout{5000};

using Descriptor = std::shared_ptr<const std::vector<uint8_t>>;

struct securityState {
  std::mutex mu;
  Descriptor current;
};

securityState& security() {
  static securityState* s = [] {
    auto [sd, err] = ParseSecurityDescriptor(kDefaultSDDL);
    if (err) {
      // The built-in text is part of the program: failing to parse it is a broken build.
      base::Fatal("control pipe security descriptor: " + err.Message());
    }
    auto* st = new securityState;
    st->current = std::make_shared<const std::vector<uint8_t>>(std::move(sd));
    return st;
  }();
  return *s;
}

class controlPipe final : public Listener {
 public:
  explicit controlPipe(std::unique_ptr<namedpipe::Listener> l) : l_(std::move(l)) {}
  base::Result<std::unique_ptr<Conn>> Accept() override {
    auto [c, err] = l_->Accept();
    return {std::move(c), err};
  }
  // As namedpipe::Listener::Close: when it returns, the pipe name is released and a waiting
  // Accept returns the closed-connection error.
  base::Error Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr().String(); }

 private:
  std::unique_ptr<namedpipe::Listener> l_;
};

std::string pipePath(std::string_view name) { return kPipePrefix + std::string(name); }

}  // namespace

base::Result<std::vector<uint8_t>> ParseSecurityDescriptor(std::string_view sddl) {
  std::wstring w;
  if (!sddl.empty()) {
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, sddl.data(), static_cast<int>(sddl.size()), nullptr, 0);
    if (n <= 0) return {{}, base::Errorf("security descriptor %q: not UTF-8", std::string(sddl))};
    w.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, sddl.data(), static_cast<int>(sddl.size()), w.data(), n);
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  ULONG size = 0;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(w.c_str(), SDDL_REVISION_1, &sd, &size)) {
    return {{}, base::SysErr(base::Sprintf("security descriptor %q", std::string(sddl)), base::LastSysCode())};
  }
  // Ours to keep: the system's copy goes back at once.
  std::vector<uint8_t> out(static_cast<const uint8_t*>(sd), static_cast<const uint8_t*>(sd) + size);
  LocalFree(sd);
  return {std::move(out), {}};
}

std::shared_ptr<const std::vector<uint8_t>> ControlPipeSecurity() {
  securityState& s = security();
  std::lock_guard lk(s.mu);
  return s.current;
}

base::Error SetControlPipeSecurity(std::string_view sddl) {
  auto [sd, err] = ParseSecurityDescriptor(sddl);
  if (err) return err;
  securityState& s = security();
  std::lock_guard lk(s.mu);
  s.current = std::make_shared<const std::vector<uint8_t>>(std::move(sd));
  return {};
}

base::Result<std::unique_ptr<Listener>> UAPIListen(std::string_view name) {
  // The name stays one component: "..", "\\" or "/" would lead the pipe out of the protected
  // namespace once the path is normalised.
  if (base::Error err = ValidateName(name)) return {nullptr, err};
  Descriptor sd = ControlPipeSecurity();
  namedpipe::ListenConfig config;
  config.SecurityDescriptor = sd->data();
  auto [l, err] = config.Listen(pipePath(name));
  if (err) return {nullptr, err};
  return {std::make_unique<UAPIListener>(std::make_unique<controlPipe>(std::move(l))), {}};
}

base::Result<std::unique_ptr<Conn>> UAPIDial(std::string_view name) {
  if (base::Error err = ValidateName(name)) return {nullptr, err};
  auto [c, err] = namedpipe::Dial(pipePath(name), kDialTimeout);
  if (err) return {nullptr, err};
  return {std::move(c), {}};
}

}  // namespace ipc

#else
#error "uapi_windows.cpp is built only on Windows"
#endif

/*
 * A background thread moves connections from the platform listener into a one-place slot that
 * Accept empties; mu_ guards the slot, the final error and the stop flag, and cv_ announces their
 * changes.
 */
#include "ipc/uapi.h"

#include "base/format.h"

namespace ipc {

UAPIListener::UAPIListener(std::unique_ptr<Listener> listener) : listener_(std::move(listener)) {
  thread_ = std::thread([this] { routineAccept(); });
}

UAPIListener::~UAPIListener() {
  // Close ends a blocked platform Accept, and stopping_ then frees a thread waiting on a full
  // slot; without both, join could hang.
  listener_->Close();
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
  if (connNew_) connNew_->Close();
}

void UAPIListener::routineAccept() {
  for (;;) {
    auto [c, err] = listener_->Accept();
    std::unique_lock lk(mu_);
    if (err) {
      connErr_ = err;
      cv_.notify_all();
      return;
    }
    cv_.wait(lk, [&] { return !connNew_ || stopping_; });
    if (stopping_) {
      c->Close();
      return;
    }
    connNew_ = std::move(c);
    cv_.notify_all();
  }
}

base::Result<std::unique_ptr<Conn>> UAPIListener::Accept() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return connNew_ || connErr_; });
  if (connNew_) {
    auto c = std::move(connNew_);
    // Wakes the accept thread, which may be holding a second connection until the slot empties.
    cv_.notify_all();
    return {std::move(c), {}};
  }
  return {nullptr, connErr_};
}

base::Error UAPIListener::Close() { return listener_->Close(); }

base::Error ValidateName(std::string_view name) {
  // The explicit length 3 keeps the NUL in the set; a length taken from the literal would stop
  // before it.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos) {
    return base::Errorf("invalid adapter name %q for the control channel", std::string(name));
  }
  return {};
}

}  // namespace ipc

// Error values: a nullable handle to an immutable error record. Errors carry a
// message, may wrap a cause, and keep their identity through wrapping so that
// shared sentinel errors (closed connection, closed file, ...) are recognised
// with Is() however deeply they were wrapped. Typed errors (IPC errors, GSO
// errors) are found with As<T>().
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace base {

class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  virtual std::string Message() const = 0;
  virtual std::shared_ptr<const ErrorImpl> Unwrap() const { return nullptr; }
  // Receive loops end on a non-temporary network error and retry otherwise.
  virtual bool Temporary() const { return true; }
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // A plain error with a fixed message; each call makes a distinct identity.
  static Error New(std::string message);
  // An error whose message is `message` (already formatted) and whose cause is `cause`.
  static Error Wrap(std::string message, Error cause);
  // A plain error marked non-temporary (ends receive loops).
  static Error Permanent(std::string message);

  explicit operator bool() const { return impl_ != nullptr; }
  bool IsNil() const { return impl_ == nullptr; }

  // The message, or "<nil>" for no error (the form log lines print).
  std::string Message() const;
  Error Unwrap() const { return impl_ ? Error(impl_->Unwrap()) : Error(); }
  bool Temporary() const { return !impl_ || impl_->Temporary(); }

  // True when this error or any error it wraps is `target` (by identity).
  bool Is(const Error& target) const;

  // The first error in the chain of dynamic type T, or nullptr.
  template <class T>
  const T* As() const {
    for (auto p = impl_; p; p = p->Unwrap()) {
      if (auto* t = dynamic_cast<const T*>(p.get())) return t;
    }
    return nullptr;
  }

  const ErrorImpl* get() const { return impl_.get(); }
  const std::shared_ptr<const ErrorImpl>& impl() const { return impl_; }

  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// A value and an error, for operations that return both.
template <class T>
struct Result {
  T value{};
  Error err;
};

}  // namespace base

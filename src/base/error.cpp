/*
 * Implements errors as shared, immutable text records linked to their causes, which Is walks
 * comparing addresses, not messages.
 */
#include "base/error.h"

namespace base {
namespace {

class TextError final : public ErrorImpl {
 public:
  TextError(std::string m, std::shared_ptr<const ErrorImpl> cause, bool temporary)
      : message_(std::move(m)), cause_(std::move(cause)), temporary_(temporary) {}
  std::string Message() const override { return message_; }
  std::shared_ptr<const ErrorImpl> Unwrap() const override { return cause_; }
  // A permanent error anywhere among the causes makes the wrapper permanent too, so adding context
  // with Wrap does not turn a loop-ending error into one that is retried.
  bool Temporary() const override { return temporary_ && (!cause_ || cause_->Temporary()); }

 private:
  std::string message_;
  std::shared_ptr<const ErrorImpl> cause_;
  bool temporary_;
};

}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<TextError>(std::move(message), nullptr, true));
}

Error Error::Wrap(std::string message, Error cause) {
  return Error(std::make_shared<TextError>(std::move(message), cause.impl_, true));
}

Error Error::Permanent(std::string message) {
  return Error(std::make_shared<TextError>(std::move(message), nullptr, false));
}

std::string Error::Message() const { return impl_ ? impl_->Message() : std::string("<nil>"); }

bool Error::Is(const Error& target) const {
  // A nil target matches only a nil error; without this test the walk below would answer false for
  // nil against nil.
  if (!target.impl_) return impl_ == nullptr;
  for (auto p = impl_; p; p = p->Unwrap()) {
    if (p == target.impl_) return true;
  }
  return false;
}

}  // namespace base

// Printf-style formatting with the placeholders used by log lines and error
// texts: %d decimal, %s text, %v default form, %w error (Errorf keeps it as the
// cause), %q quoted text (a single byte as a quoted character), %p address,
// %x/%X hexadecimal, %%. Flags '-', '0' and a width are honoured. A value's
// default form is its String() member or an ADL ToString(value) when present.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.h"

namespace base {

struct FormatArg {
  enum class Kind { kInt, kUint, kDouble, kBool, kText, kChar, kError, kPointer };
  Kind kind = Kind::kText;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string text;  // kText, and the default form of everything else
  const Error* error = nullptr;
};

template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept HasToString = requires(const T& v) {
  { ToString(v) } -> std::convertible_to<std::string>;
};

template <class T>
FormatArg MakeFormatArg(const T& v) {
  FormatArg a;
  using D = std::decay_t<T>;
  if constexpr (std::is_same_v<D, Error>) {
    a.kind = FormatArg::Kind::kError;
    a.error = &v;
    a.text = v.Message();
  } else if constexpr (std::is_same_v<D, bool>) {
    a.kind = FormatArg::Kind::kBool;
    a.text = v ? "true" : "false";
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = FormatArg::Kind::kChar;
    a.i = static_cast<unsigned char>(v);
    a.u = static_cast<unsigned char>(v);
  } else if constexpr (std::is_enum_v<D> && !HasToString<D>) {
    a.kind = FormatArg::Kind::kInt;
    a.i = static_cast<int64_t>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = FormatArg::Kind::kInt;
    a.i = v;
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = FormatArg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = FormatArg::Kind::kDouble;
    a.d = v;
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    a.kind = FormatArg::Kind::kText;
    a.text = std::string(std::string_view(v));
  } else if constexpr (HasStringMember<D>) {
    a.kind = FormatArg::Kind::kText;
    a.text = v.String();
  } else if constexpr (HasToString<D>) {
    a.kind = FormatArg::Kind::kText;
    a.text = ToString(v);
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = FormatArg::Kind::kPointer;
    a.u = reinterpret_cast<uintptr_t>(v);
  } else {
    static_assert(sizeof(T) == 0, "no text form for this type");
  }
  return a;
}

std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args);
// The first %w argument, if any (the cause Errorf wraps).
const Error* FirstWrapped(std::string_view fmt, std::span<const FormatArg> args);

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {MakeFormatArg(args)..., FormatArg{}};
  return FormatArgs(fmt, std::span<const FormatArg>(list, sizeof...(Args)));
}

// An error with the formatted message; a %w argument becomes its cause.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  const FormatArg list[] = {MakeFormatArg(args)..., FormatArg{}};
  std::span<const FormatArg> span(list, sizeof...(Args));
  std::string msg = FormatArgs(fmt, span);
  if (const Error* cause = FirstWrapped(fmt, span)) return Error::Wrap(std::move(msg), *cause);
  return Error::New(std::move(msg));
}

// Go-style quoting: printable ASCII kept, \" \\ \n \r \t \a \b \f \v, other bytes as \xNN.
std::string Quote(std::string_view s);
std::string QuoteChar(unsigned char c);

}  // namespace base

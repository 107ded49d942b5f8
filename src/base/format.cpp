/*
 * Expands printf-like format strings over typed arguments. FormatArgs parses flags, width and
 * verb, turns the next argument into text through Decimal, Hex, Quote or DefaultForm, and mostly
 * lets Pad apply the width. Mistakes in the format do not fail but show up as "%!" markers in the
 * output. FirstWrapped walks the format again to find the error behind a %w, so both must consume
 * arguments in the same way.
 */
#include "base/format.h"

#include <cinttypes>
#include <cstdio>

namespace base {
namespace {

struct Spec {
  bool minus = false;
  bool zero = false;
  bool plus = false;
  int width = 0;
};

// Width is a minimum, so longer text is not cut. Left alignment wins over zero fill, and zero fill
// needs a numeric body.
void Pad(std::string& out, const std::string& body, const Spec& spec, bool numeric) {
  const int n = static_cast<int>(body.size());
  if (spec.width <= n) {
    out += body;
    return;
  }
  const size_t fill = static_cast<size_t>(spec.width - n);
  if (spec.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (spec.zero && numeric) {
    // Zeros go between sign and digits: -42 with width 5 becomes "-0042", not "00-42".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body, 0, sign);
    out.append(fill, '0');
    out.append(body, sign, std::string::npos);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

std::string Decimal(const FormatArg& a, const Spec& spec) {
  char buf[32];
  switch (a.kind) {
    case FormatArg::Kind::kInt:
      std::snprintf(buf, sizeof buf, spec.plus ? "%+" PRId64 : "%" PRId64, a.i);
      return buf;
    case FormatArg::Kind::kUint:
    case FormatArg::Kind::kChar:
      // The plus is a literal here because printf's + flag applies only to signed conversions.
      std::snprintf(buf, sizeof buf, spec.plus ? "+%" PRIu64 : "%" PRIu64, a.u);
      return buf;
    default:
      return "";
  }
}

std::string Hex(const FormatArg& a, bool upper) {
  char buf[32];
  switch (a.kind) {
    case FormatArg::Kind::kInt:
      if (a.i < 0) {
        // Negating the smallest int64 directly would overflow, so one is added before the negation
        // and again after it as unsigned. For -255 that is 254 + 1, printed as "-ff".
        std::snprintf(buf, sizeof buf, upper ? "-%" PRIX64 : "-%" PRIx64, static_cast<uint64_t>(-(a.i + 1)) + 1);
      } else {
        std::snprintf(buf, sizeof buf, upper ? "%" PRIX64 : "%" PRIx64, static_cast<uint64_t>(a.i));
      }
      return buf;
    case FormatArg::Kind::kUint:
    case FormatArg::Kind::kChar:
    case FormatArg::Kind::kPointer:
      std::snprintf(buf, sizeof buf, upper ? "%" PRIX64 : "%" PRIx64, a.u);
      return buf;
    default: {
      static const char* digits[] = {"0123456789abcdef", "0123456789ABCDEF"};
      std::string out;
      // Kinds handled as text are dumped byte by byte, two digits each, so "Az" becomes "417a".
      for (unsigned char c : a.text) {
        out += digits[upper][c >> 4];
        out += digits[upper][c & 15];
      }
      return out;
    }
  }
}

std::string DefaultForm(const FormatArg& a) {
  switch (a.kind) {
    case FormatArg::Kind::kInt:
    case FormatArg::Kind::kUint:
    case FormatArg::Kind::kChar:
      // A char prints as its numeric code here: 'A' under %v gives 65. Only %c and %q show the
      // character.
      return Decimal(a, Spec{});
    case FormatArg::Kind::kDouble: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", a.d);
      return buf;
    }
    case FormatArg::Kind::kPointer:
      return "0x" + Hex(a, false);
    default:
      return a.text;
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\v': out += "\\v"; break;
      default:
        // Works on bytes, not code points, so each byte of a multi-byte UTF-8 character becomes
        // its own \x escape and the result is plain ASCII.
        if (c >= 0x20 && c < 0x7f) {
          out += static_cast<char>(c);
        } else {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        }
    }
  }
  out += '"';
  return out;
}

std::string QuoteChar(unsigned char c) {
  // The two quote characters are handled apart because Quote escapes the double quote and leaves
  // the single one bare, the opposite of what single-quoted text needs. The rest reuse Quote with
  // its outer quotes stripped.
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = Quote(std::string_view(reinterpret_cast<const char*>(&c), 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string FormatArgs(std::string_view fmt, std::span<const FormatArg> args) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    Spec spec;
    size_t j = i + 1;
    // Leading zeros are taken as flags, and the first digit from 1 to 9 starts the width: "%08d"
    // sets zero and then width 8.
    for (; j < fmt.size(); ++j) {
      if (fmt[j] == '-') spec.minus = true;
      else if (fmt[j] == '0') spec.zero = true;
      else if (fmt[j] == '+') spec.plus = true;
      else break;
    }
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') spec.width = spec.width * 10 + (fmt[j++] - '0');
    // A format that ends inside a directive stops the scan: "50%" prints "50%!(NOVERB)", and
    // unused arguments are still listed below.
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    const char verb = fmt[j];
    // Moves the outer loop onto the verb, so its increment resumes with the character after it.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    // A directive without an argument is shown in place: "%d-%d" with only 7 gives
    // "7-%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& a = args[next++];
    switch (verb) {
      case 'd':
        if (a.kind == FormatArg::Kind::kInt || a.kind == FormatArg::Kind::kUint || a.kind == FormatArg::Kind::kChar) {
          Pad(out, Decimal(a, spec), spec, true);
        } else {
          Pad(out, DefaultForm(a), spec, false);
        }
        break;
      case 'x':
      case 'X':
        Pad(out, Hex(a, verb == 'X'), spec, true);
        break;
      case 'q':
        if (a.kind == FormatArg::Kind::kChar) {
          Pad(out, QuoteChar(static_cast<unsigned char>(a.u)), spec, false);
        } else if (a.kind == FormatArg::Kind::kInt || a.kind == FormatArg::Kind::kUint) {
          // Integers are quoted as a character: 65 prints 'A'. A signed value outside 0 to 255 has
          // no single-byte form and prints as a plain number.
          Pad(out, a.kind == FormatArg::Kind::kInt && (a.i < 0 || a.i > 255)
                       ? DefaultForm(a)
                       : QuoteChar(static_cast<unsigned char>(a.kind == FormatArg::Kind::kInt ? a.i : a.u)),
              spec, false);
        } else {
          Pad(out, Quote(DefaultForm(a)), spec, false);
        }
        break;
      case 'p':
        Pad(out, "0x" + Hex(a, false), spec, false);
        break;
      case 'c':
        out += static_cast<char>(a.kind == FormatArg::Kind::kInt ? a.i : static_cast<int64_t>(a.u));
        break;
      default:  // v, s, w and anything unknown print the default form
        Pad(out, DefaultForm(a), spec, false);
        break;
    }
  }
  // Leftover arguments are appended so that they are not lost: "a" with 1 and 2 gives "a%!(EXTRA
  // 1, 2)".
  if (next < args.size()) {
    out += "%!(EXTRA";
    for (size_t k = next; k < args.size(); ++k) {
      out += k == next ? " " : ", ";
      out += DefaultForm(args[k]);
    }
    out += ")";
  }
  return out;
}

const Error* FirstWrapped(std::string_view fmt, std::span<const FormatArg> args) {
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') continue;
    size_t j = i + 1;
    while (j < fmt.size() && (fmt[j] == '-' || fmt[j] == '0' || fmt[j] == '+' || (fmt[j] >= '0' && fmt[j] <= '9'))) ++j;
    if (j >= fmt.size()) break;
    i = j;
    if (fmt[j] == '%') continue;
    if (next >= args.size()) break;
    // Every verb except %% uses up an argument, even when it is not %w; otherwise in "%d: %w" the
    // %w would be matched with the number.
    const FormatArg& a = args[next++];
    // A %w holding a nil error is passed over and the search goes on to a later one. The returned
    // pointer comes from the argument itself, so the caller must use it while that error is alive.
    if (fmt[j] == 'w' && a.kind == FormatArg::Kind::kError && a.error && *a.error) return a.error;
  }
  return nullptr;
}

}  // namespace base

// oskavelctl: a minimal client for a running engine's control socket, and key tools.
#if defined(__linux__)
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/format.h"
#include "ipc/uapi.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  oskavelctl get <adapter>              print the device and its peers\n"
    "  oskavelctl set <adapter> [file|-]     apply key=value lines (default: standard input)\n"
    "  oskavelctl genkey                     new private key (base64)\n"
    "  oskavelctl pubkey                     base64 private key on stdin -> base64 public key\n"
    "  oskavelctl genpsk                     new preshared key (base64)\n"
    "  oskavelctl hex                        base64 key on stdin -> hex\n"
    "  oskavelctl b64                        hex key on stdin -> base64\n"
    "\n"
    "The control socket is $OSKAVEL_RUN_DIR/<adapter>.sock (default /var/run/oskavel).\n"
    "Keys travel as 64 hex digits in the protocol. In a set file the values of private_key,\n"
    "public_key and preshared_key may also be written in base64 (44 characters); they are\n"
    "converted to hex before sending. Blank lines and lines starting with '#' are skipped.\n"
    "get and set exit with status 1 when the reply's errno is not 0.\n";

// Status 2 marks a wrong command line, apart from the 1 that fail returns.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int fail(const std::string& msg) {
  std::fprintf(stderr, "oskavelctl: %s\n", msg.c_str());
  return 1;
}

// Narrows the half-open range [b, e) from both ends; input of nothing but blanks ends with b == e
// and gives an empty string. Dropping '\r' lets files with CRLF line ends work.
std::string trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
  return std::string(s.substr(b, e - b));
}

std::string readStdin() {
  std::ostringstream ss;
  ss << std::cin.rdbuf();
  return ss.str();
}

// A key given in base64 (32 bytes) becomes hex; anything else is passed on for the engine
// to judge.
std::string keyToHex(const std::string& value) {
  // 32 bytes take 11 groups of 4 base64 characters, padding included, which makes 44. A key
  // already in hex has 64 digits and returns here unchanged.
  if (value.size() != 44) return value;
  auto [raw, err] = base::Base64Decode(value);
  if (err || raw.size() != 32) return value;
  std::string hex = base::HexEncode(raw);
  base::crypto::Wipe(raw);
  return hex;
}

// Builds the whole request in memory before anything is sent. Blank input lines have to be
// dropped, since a blank line ends a request; the only one written is the last.
base::Result<std::string> buildSet(std::istream& in) {
  std::string out = "set=1\n";
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Splitting at the first '=' leaves the '=' padding at the end of a base64 value intact.
    size_t eq = line.find('=');
    if (eq != std::string::npos) {
      std::string key = line.substr(0, eq);
      if (key == "private_key" || key == "public_key" || key == "preshared_key") {
        line = key + "=" + keyToHex(line.substr(eq + 1));
      }
    }
    out += line;
    out += '\n';
  }
  out += '\n';
  return {out, {}};
}

// Sends the request and prints the reply up to its closing blank line. Exit status 1 when
// the reply's errno is not 0 or no complete reply came.
int roundTrip(std::string_view adapter, const std::string& request) {
  auto [c, err] = ipc::UAPIDial(adapter);
  if (err) return fail(err.Message());
  if (base::Error werr = c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(request.data()),
                                                           request.size()))) {
    c->Close();
    return fail(werr.Message());
  }
  std::string reply;
  uint8_t buf[4096];
  bool complete = false;
  while (!complete) {
    auto [n, rerr] = c->Read(buf);
    if (rerr) break;
    reply.append(reinterpret_cast<const char*>(buf), n);
    // The test looks at everything received so far, not at the last chunk, because the two
    // newlines may arrive in separate reads. A reply of a single newline also counts as ended.
    complete = reply == "\n" || reply.ends_with("\n\n");
  }
  c->Close();
  // Drops the closing blank line, so "errno=0\n\n" prints as "errno=0\n". A reply that broke off
  // is still printed as far as it came, before the failure is reported.
  if (complete) reply.pop_back();
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  if (!complete) return fail("the engine closed the connection before its reply ended");
  // The last "errno=" counts, and only at the start of a line. In "fwmark=0\nerrno=0\n" it is
  // found at 9 after a newline; skipping its 6 characters leaves "0\n", which trim reduces to "0".
  size_t pos = reply.rfind("errno=");
  if (pos == std::string::npos || (pos != 0 && reply[pos - 1] != '\n')) return fail("reply without an errno line");
  return trim(reply.substr(pos + 6)) == "0" ? 0 : 1;
}

using Key = std::array<uint8_t, 32>;

// Gives random bytes the form of an X25519 private key: the low three bits cleared, the top bit
// cleared and the one below it set. A first byte of 0xFF becomes 0xF8, and a last byte of 0x00
// becomes 0x40.
void clamp(Key& k) {
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
}

// Wipes the caller's key after printing, so k can't be used again. The 0 it returns serves as the
// exit status.
int printKey(Key& k) {
  std::printf("%s\n", base::Base64Encode(k).c_str());
  base::crypto::Wipe(k);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string cmd = argv[1];
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (cmd == "get" && argc == 3) return roundTrip(argv[2], "get=1\n\n");
  if (cmd == "set" && (argc == 3 || argc == 4)) {
    const std::string src = argc == 4 ? argv[3] : "-";
    base::Result<std::string> req;
    if (src == "-") {
      req = buildSet(std::cin);
    } else {
      std::ifstream f(src);
      // A file that can't be opened ends the command here, before the engine is contacted.
      if (!f) return fail(base::Sprintf("open %s: %s", src, std::strerror(errno)));
      req = buildSet(f);
    }
    // The status is held in rc so that the request, which may contain private keys, can be wiped
    // before returning.
    int rc = roundTrip(argv[2], req.value);
    base::crypto::Wipe(req.value.data(), req.value.size());
    return rc;
  }
  if ((cmd == "genkey" || cmd == "genpsk") && argc == 2) {
    if (!base::crypto::Init()) return fail("no secure random source");
    Key k;
    base::crypto::RandomBytes(k);
    // Only private keys are clamped; a preshared key is a plain symmetric secret and keeps all its
    // random bits.
    if (cmd == "genkey") clamp(k);
    return printKey(k);
  }
  // The three commands share the reading, decoding and length check, and differ only in the
  // decoder and in what they print.
  if ((cmd == "pubkey" || cmd == "hex" || cmd == "b64") && argc == 2) {
    std::string in = trim(readStdin());
    auto [raw, err] = cmd == "b64" ? base::HexDecode(in) : base::Base64Decode(in);
    base::crypto::Wipe(in.data(), in.size());
    // Exactly 32 bytes must have been decoded, because the copy below reads that many from raw.
    if (err || raw.size() != 32) return fail(cmd == "b64" ? "expected 64 hex digits" : "expected a base64 key of 32 bytes");
    Key k;
    std::memcpy(k.data(), raw.data(), 32);
    base::crypto::Wipe(raw);
    if (cmd == "hex") {
      std::printf("%s\n", base::HexEncode(k).c_str());
      base::crypto::Wipe(k);
      return 0;
    }
    if (cmd == "b64") return printKey(k);
    // Only pubkey gets this far. The private key is wiped as soon as the public one is derived
    // from it.
    Key pub;
    base::crypto::X25519Base(pub, k);
    base::crypto::Wipe(k);
    return printKey(pub);
  }
  // Reached by unknown commands and by known ones with the wrong number of arguments, such as get
  // without an adapter.
  return usage();
}
#else
#error "oskavelctl_linux.cpp is built only on Linux"
#endif

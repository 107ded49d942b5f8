// The seeded random sources that let a fuzzer's crash input replay: the same seed gives the
// same bytes in a fresh process, another seed other bytes. Each sample runs in a child
// process, since the secure source can be seeded only before its first use.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "base/crypto.h"
#include "base/rand.h"
#include "base/testing/seeded_random.h"

namespace {

// What `sample` returns in a child seeded with `seed`.
std::string InChild(uint64_t seed, const std::function<std::string()>& sample) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    base::testing::UseSeededRandom(seed);
    const std::string out = sample();
    (void)!write(fds[1], out.data(), out.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[64];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

std::string Secure(size_t n) {
  std::string b(n, '\0');
  base::crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(b.data()), n));
  return b;
}

std::string Fast(int draws) {
  std::string out;
  for (int i = 0; i < draws; ++i) {
    const uint64_t v = base::FastRandUint64();
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  return out;
}

TEST(SeededRandom, SameSeedSameStreamOtherSeedOtherStream) {
  auto sample = [] {
    std::string out = Secure(32);
    return out + Fast(2);
  };
  const std::string a = InChild(7, sample), b = InChild(7, sample), c = InChild(8, sample);
  ASSERT_EQ(a.size(), 48u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.substr(0, 32), c.substr(0, 32));
  EXPECT_NE(a.substr(32), c.substr(32));
  // Not a constant: the bytes of one draw differ among themselves.
  EXPECT_NE(a.substr(0, 16), a.substr(16, 16));
}

// The fast generator takes a new seed from the secure source after kFastRandReseedDraws
// draws: the secure stream shows one more call behind the draw that crosses the count.
TEST(SeededRandom, FastGeneratorReseedsFromTheSecureSourceOnACount) {
  const int k = static_cast<int>(base::kFastRandReseedDraws);
  // Installing the seed seeds this thread's fast generator: the secure stream's first call.
  const std::string calls = InChild(3, [] {
    std::string out = Secure(32);
    out += Secure(32);
    return out + Secure(32);
  });
  ASSERT_EQ(calls.size(), 96u);
  const std::string second = calls.substr(0, 32), third = calls.substr(32, 32);
  EXPECT_EQ(InChild(3, [k] { return Fast(k).empty() ? "" : Secure(32); }), second) << "reseeded before the count";
  EXPECT_EQ(InChild(3, [k] { return Fast(k + 1).empty() ? "" : Secure(32); }), third) << "not reseeded after the count";
}

}  // namespace
#endif

// The seeded random sources that let a fuzzer's crash input replay: the same seed gives the
// same bytes in a fresh process, another seed other bytes. Each sample runs in a child
// process, since the secure source can be seeded only before its first use.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "base/crypto.h"
#include "base/rand.h"

namespace {

// 32 secure bytes and two fast draws, hex, from a child seeded with `seed`.
std::string SampleInChild(uint64_t seed) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    base::crypto::UseSeededRandomForTesting(seed);
    base::SeedFastRandForTesting(seed);
    uint8_t b[32];
    base::crypto::RandomBytes(b);
    uint64_t f[2] = {base::FastRandUint64(), base::FastRandUint64()};
    (void)!write(fds[1], b, sizeof b);
    (void)!write(fds[1], f, sizeof f);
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

TEST(SeededRandom, SameSeedSameStreamOtherSeedOtherStream) {
  const std::string a = SampleInChild(7), b = SampleInChild(7), c = SampleInChild(8);
  ASSERT_EQ(a.size(), 48u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a.substr(0, 32), c.substr(0, 32));
  EXPECT_NE(a.substr(32), c.substr(32));
  // Not a constant: the bytes of one draw differ among themselves.
  EXPECT_NE(a.substr(0, 16), a.substr(16, 16));
}

}  // namespace
#endif

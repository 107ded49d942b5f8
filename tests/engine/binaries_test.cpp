// Both programs as built, run as a user runs them: what they print and their exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

#include "base/version.h"
#include "engine/engine.h"

namespace {

namespace fs = std::filesystem;

struct Ran {
  int status = -1;
  std::string out, err;
};

fs::path binDir() {
#if defined(_WIN32)
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(std::wstring(buf, n)).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The programs sit next to the test programs (one output folder for every executable).
Ran runProgram(const std::string& program, const std::vector<std::string>& args) {
#if defined(_WIN32)
  const unsigned long self = GetCurrentProcessId();
#else
  const long self = static_cast<long>(getpid());
#endif
  // One folder per test process: ctest runs each test in a process of its own, side by side.
  const fs::path dir = fs::temp_directory_path() / ("osk-bin-" + std::to_string(self));
  fs::create_directories(dir);
  const fs::path out = dir / "out", err = dir / "err";
  Ran r;
#if defined(_WIN32)
  const fs::path exe = binDir() / (program + ".exe");
  std::wstring cmd = L"\"" + exe.wstring() + L"\"";
  for (const auto& a : args) cmd += L" \"" + fs::path(a).wstring() + L"\"";
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  HANDLE hOut = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
  HANDLE hErr = CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = hOut;
  si.hStdError = hErr;
  PROCESS_INFORMATION pi{};
  if (hOut != INVALID_HANDLE_VALUE && hErr != INVALID_HANDLE_VALUE &&
      CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
    // Bounded: a program that started an engine instead would otherwise hold the test forever.
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) {
      DWORD code = 0;
      GetExitCodeProcess(pi.hProcess, &code);
      r.status = static_cast<int>(code);
    } else {
      TerminateProcess(pi.hProcess, 99);
      WaitForSingleObject(pi.hProcess, 5000);
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
  if (hOut != INVALID_HANDLE_VALUE) CloseHandle(hOut);
  if (hErr != INVALID_HANDLE_VALUE) CloseHandle(hErr);
#else
  std::string cmd = "timeout 30 '" + (binDir() / program).string() + "'";
  for (const auto& a : args) cmd += " '" + a + "'";
  cmd += " </dev/null >'" + out.string() + "' 2>'" + err.string() + "'";
  int rc = std::system(cmd.c_str());
  r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
#endif
  r.out = slurp(out);
  r.err = slurp(err);
  fs::remove_all(dir);
  return r;
}

std::string withoutCR(std::string s) {
  std::erase(s, '\r');
  return s;
}

TEST(Binaries, HelpVersionAndUsage) {
  const std::string usage = engine::kUsageLine;
  const std::string version = base::kVersionText;
  struct Case {
    std::string program;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string errStart;  // what standard error begins with
  } cases[] = {
      {"oskavel-engine", {"--help"}, 0, usage, ""},
      {"oskavel-engine", {"-h"}, 0, usage, ""},
      {"oskavel-engine", {"--version"}, 0, "oskavel-engine " + version + "\n", ""},
      {"oskavel-engine", {}, 1, "", usage},
      {"oskavelctl", {"--version"}, 0, "oskavelctl " + version + "\n", ""},
      {"oskavelctl", {"--version", "show"}, 2, "", "oskavelctl: --version takes no arguments\n"},
      {"oskavelctl", {"--help"}, 0, "usage: oskavelctl <command> [arguments]\n", ""},
  };
  for (const auto& c : cases) {
    std::string where = c.program;
    for (auto& a : c.args) where += " " + a;
    Ran r = runProgram(c.program, c.args);
    // The tool writes through the C library's text mode: on Windows its lines end in CR LF.
    if (c.program == "oskavelctl") {
      r.out = withoutCR(r.out);
      r.err = withoutCR(r.err);
    }
    EXPECT_EQ(r.status, c.status) << where;
    if (c.program == "oskavelctl" && c.args[0] == "--help") {
      EXPECT_TRUE(r.out.starts_with(c.out)) << where << "\n" << r.out;
      EXPECT_NE(r.out.find("--version"), std::string::npos) << where;
    } else {
      EXPECT_EQ(r.out, c.out) << where;
    }
    if (c.errStart.empty()) {
      EXPECT_EQ(r.err, "") << where;
    } else {
      EXPECT_TRUE(r.err.starts_with(c.errStart)) << where << "\n" << r.err;
    }
  }
}

TEST(Binaries, VersionIsTheReleaseAndTheCheckout) {
  EXPECT_TRUE(std::string(base::kVersionText).starts_with(base::kVersion));
  EXPECT_EQ(std::string(base::kVersion).find_first_not_of("0123456789."), std::string::npos) << base::kVersion;
#if defined(_WIN32)
  GTEST_SKIP() << "git of the source tree is not reachable from Wine; the Linux build checks the checkout";
#else
  // Configured from a checkout, the version must describe the commit now checked out, not the one
  // the build directory was first configured at. Whether the tree has edits is left aside: that
  // may change without a new configure.
  auto git = [](const std::string& what) {
    std::string cmd = std::string("git -C '") + OSKAVEL_SOURCE_DIR + "' " + what + " 2>/dev/null";
    std::string text;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[256];
      while (fgets(buf, sizeof buf, p)) text += buf;
      if (pclose(p) != 0) text.clear();
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  };
  // A tree unpacked inside some other checkout is not described by that one's history.
  const std::string top = git("rev-parse --show-toplevel");
  std::error_code ec;
  if (top.empty() || fs::canonical(top, ec) != fs::canonical(OSKAVEL_SOURCE_DIR, ec)) {
    GTEST_SKIP() << "the source tree is not a git checkout of its own (or git is missing)";
  }
  const std::string now = git("describe --tags --always");
  ASSERT_FALSE(now.empty());
  std::string built = base::kGitDescribe;
  if (built.ends_with("-dirty")) built.resize(built.size() - 6);
  EXPECT_EQ(built, now);
  EXPECT_EQ(std::string(base::kVersionText), std::string(base::kVersion) + " (git " + base::kGitDescribe + ")");
#endif
}

}  // namespace

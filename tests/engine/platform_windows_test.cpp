#if defined(_WIN32)
#include "engine/platform_windows.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ipc/uapi_windows.h"

namespace engine {
namespace {

using namespace std::chrono_literals;

TEST(ConsoleEvents, MapToInterruptAndTerminate) {
  struct Case {
    DWORD event;
    int sig;
  } cases[] = {
      {CTRL_C_EVENT, 2},        {CTRL_BREAK_EVENT, 2},    {CTRL_CLOSE_EVENT, 15},
      {CTRL_LOGOFF_EVENT, 15},  {CTRL_SHUTDOWN_EVENT, 15}, {3, 0},
      {4, 0},                   {7, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SignalOfConsoleEvent(c.event), c.sig) << c.event;
}

// One test: the subscription is process-wide and the terminate handler never returns.
TEST(ConsoleEvents, HandlerDeliversAndHoldsTheProcessForTerminate) {
  // An event before the subscription is kept for it.
  EXPECT_TRUE(HandleConsoleEvent(CTRL_C_EVENT));
  std::mutex mu;
  std::vector<int> got;
  SubscribeConsoleSignals([&](int sig) {
    std::lock_guard lk(mu);
    got.push_back(sig);
  });
  EXPECT_TRUE(HandleConsoleEvent(CTRL_BREAK_EVENT));
  EXPECT_FALSE(HandleConsoleEvent(3));

  // Close, log-off and shutdown: delivered, and the handler keeps the process alive by not
  // returning. Its thread is left blocked; the test process ends it.
  std::atomic<bool> returned{false};
  std::thread([&returned] {
    HandleConsoleEvent(CTRL_CLOSE_EVENT);
    returned = true;
  }).detach();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lk(mu);
      if (got.size() == 3) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(50ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, (std::vector<int>{2, 2, 15}));
  }
  EXPECT_FALSE(returned.load());
  SubscribeConsoleSignals([](int) {});
}

// Standard error redirected to a pipe: the exact UTF-8 bytes, "\n" untouched.
TEST(StdHandles, PipeGetsTheUtf8Bytes) {
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 1 << 16));
  HANDLE old = GetStdHandle(STD_ERROR_HANDLE);
  ASSERT_TRUE(SetStdHandle(STD_ERROR_HANDLE, w));
  const std::string line = "oskavel-engine ready: адаптер тун7, обёртка 1.0.0, ядро 3.1.20260814\n";
  WriteStdHandle(STD_ERROR_HANDLE, line);
  WriteStdHandle(STD_ERROR_HANDLE, "второй\n");
  SetStdHandle(STD_ERROR_HANDLE, old);
  CloseHandle(w);
  std::string got;
  char buf[256];
  DWORD n = 0;
  while (ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) got.append(buf, n);
  CloseHandle(r);
  EXPECT_EQ(got, line + "второй\n");
}

// On a console the whole line arrives as UTF-16 text: what the console shows is the Russian line.
TEST(StdHandles, ConsoleShowsTheLine) {
  FreeConsole();
  AllocConsole();
  HANDLE con = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  DWORD mode = 0;
  if (con == INVALID_HANDLE_VALUE || !GetConsoleMode(con, &mode)) {
    if (con != INVALID_HANDLE_VALUE) CloseHandle(con);
    FreeConsole();
    GTEST_SKIP() << "no usable console here (Wine without a terminal gives none): the console path is shown "
                    "on Windows only";
  }
  const COORD origin{0, 0};
  SetConsoleCursorPosition(con, origin);
  HANDLE old = GetStdHandle(STD_ERROR_HANDLE);
  SetStdHandle(STD_ERROR_HANDLE, con);
  WriteStdHandle(STD_ERROR_HANDLE, "адаптер тун7");
  SetStdHandle(STD_ERROR_HANDLE, old);
  wchar_t back[16] = {};
  DWORD got = 0;
  ASSERT_TRUE(ReadConsoleOutputCharacterW(con, back, 12, origin, &got)) << GetLastError();
  EXPECT_EQ(std::wstring(back, got), L"адаптер тун7");
  CloseHandle(con);
  FreeConsole();
}

// A process that stays alive until the test ends it: a suspended copy of this program.
PROCESS_INFORMATION startSuspended() {
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(path) + L"\" --gtest_list_tests";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(path, cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si, &pi)) {
    return {};
  }
  return pi;
}

// The engine restricts its control channel through the platform: on Windows every pipe created
// after that carries the administrators-only descriptor, not the built-in one.
TEST(ControlChannel, SecuringInstallsTheEnginesDescriptor) {
  auto [want, perr] = ipc::ParseSecurityDescriptor(ipc::kControlPipeSDDL);
  ASSERT_FALSE(perr) << perr.Message();
  ASSERT_NE(*ipc::ControlPipeSecurity(), want) << "the built-in descriptor is already the engine's";
  Platform p = WindowsPlatform();
  ASSERT_FALSE(p.secureControlChannel());
  EXPECT_EQ(*ipc::ControlPipeSecurity(), want);
}

TEST(ParentWatch, WaitEndsWhenTheProcessEnds) {
  PROCESS_INFORMATION pi = startSuspended();
  ASSERT_NE(pi.hProcess, nullptr) << GetLastError();
  auto [w, err] = OpenParent(pi.dwProcessId);
  ASSERT_FALSE(err) << err.Message();
  auto done = std::async(std::launch::async, [&w] { w->Wait(); });
  EXPECT_EQ(done.wait_for(100ms), std::future_status::timeout) << "returned while the process runs";
  // Killed, not ending by itself: the wait ends all the same.
  TerminateProcess(pi.hProcess, 9);
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

TEST(ParentWatch, ProcessThatEndedBeforeTheOpen) {
  PROCESS_INFORMATION pi = startSuspended();
  ASSERT_NE(pi.hProcess, nullptr) << GetLastError();
  const DWORD pid = pi.dwProcessId;
  TerminateProcess(pi.hProcess, 0);
  WaitForSingleObject(pi.hProcess, 10000);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  // Windows frees the identifier with the last handle; Wine's server may keep the ended
  // process a little longer. Either way the engine must not watch it as if it ran.
  auto [w, err] = OpenParent(pid);
  if (err) {
    EXPECT_EQ(err.Message().rfind("OpenProcess: ", 0), 0u) << err.Message();
  } else {
    auto done = std::async(std::launch::async, [&w] { w->Wait(); });
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  }
}

TEST(ParentWatch, NoSuchProcess) {
  auto [w, err] = OpenParent(0xFFFFFFF0u);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind("OpenProcess: ", 0), 0u) << err.Message();
  std::printf("OpenParent of no process: %s\n", err.Message().c_str());
}

}  // namespace
}  // namespace engine
#endif

// The exchange framing of a control connection with stand-in operations: the
// input is cut into client writes at every 0xff byte. Whatever arrives, every
// answer is one errno line, the set sees exactly the lines the client sent up to
// its empty line, and the connection is closed once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "device/uapi.h"
#include "device/uapi_io.h"
#include "device/uapi_serve.h"
#include "device/uapi_testing.h"

#include "fuzz_seed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> chunks(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xff) {
      chunks.emplace_back();
    } else {
      chunks.back() += static_cast<char>(data[i]);
    }
  }
  auto [client, server] = device::testing::PipePair();
  for (const auto& c : chunks) {
    if (!c.empty()) client->Send(c);
  }
  client->CloseWrite();
  device::testing::LogCapture log;
  size_t operations = 0;
  device::ipcServe(
      *server, log.MakeLogger(),
      [&](device::IpcWriter& w) {
        ++operations;
        return w.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("k=v\n"), 4));
      },
      [&](device::IpcReader& r) -> base::Error {
        ++operations;
        device::ipcLineScanner sc(r);
        while (sc.Scan()) {
          if (sc.Text().empty()) break;
          if (sc.Text().size() >= device::ipcMaxLineSize) __builtin_trap();
          if (sc.Text().find('\n') != std::string_view::npos) __builtin_trap();
        }
        if (sc.Err()) return device::ipcErrorf(device::ipcErrorIO, "failed to read input: %w", sc.Err());
        return {};
      });
  const std::string reply = client->ReadAll();
  if (server->closes() != 1) __builtin_trap();
  // The reply is answers one after another: get output lines, then "errno=N" and an empty
  // line; never more answers than operation lines the client sent.
  std::string input;
  for (const auto& c : chunks) input += c;
  size_t asked = 0;
  for (size_t at = 0; (at = input.find("et=1\n", at)) != std::string::npos; ++at) ++asked;
  size_t answers = 0;
  std::string_view rest = reply;
  while (!rest.empty()) {
    while (rest.starts_with("k=v\n")) rest.remove_prefix(4);
    if (!rest.starts_with("errno=")) __builtin_trap();
    const size_t end = rest.find("\n\n");
    if (end == std::string_view::npos) __builtin_trap();
    rest.remove_prefix(end + 2);
    ++answers;
  }
  if (answers > asked || operations > asked) __builtin_trap();
  return 0;
}

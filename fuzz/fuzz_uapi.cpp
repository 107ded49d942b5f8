// Arbitrary bytes on a control connection of an up device built on fakes. The
// input is cut into client writes at every 0xff byte, so read-ahead and line
// splits across writes are explored too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/uapi_fixture_fuzz.h"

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
  auto& fuzzed = device::testing::FuzzDevice::Get();
  fuzzed.Reset();
  auto [client, server] = device::testing::PipePair();
  for (const auto& c : chunks) {
    if (!c.empty()) client->Send(c);
  }
  client->CloseWrite();
  fuzzed.dev().IpcHandle(*server);
  const std::string reply = client->ReadAll();
  // Every reply ends with its errno line.
  if (!reply.empty() && !reply.ends_with("\n\n")) __builtin_trap();
  // A get on the device afterwards always works.
  auto [c2, s2] = device::testing::PipePair();
  c2->Send("get=1\n\n");
  c2->CloseWrite();
  fuzzed.dev().IpcHandle(*s2);
  if (!c2->ReadAll().ends_with("errno=0\n\n")) __builtin_trap();
  return 0;
}

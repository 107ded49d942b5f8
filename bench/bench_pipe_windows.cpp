// Configuration exchanges with a device that has one peer: "get=1" answered over the control
// pipe, against the same exchange over an in-memory connection, alternating in one run. Prints
// microseconds per exchange and the pipe's ratio to the in-memory reference, for exchanges on
// one kept connection and for a fresh connection per exchange (as the control tool makes).
//
//   bench_pipe_windows [exchanges per run, default 2000] [runs per kind, default 3]
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "device/device.h"
#include "device/uapi.h"
#include "device/uapi_testing.h"
#include "engine/engine.h"
#include "fakes/mem_bind.h"
#include "fakes/mem_tun.h"
#include "ipc/uapi.h"
#include "ipc/uapi_windows.h"

namespace {

using Clock = std::chrono::steady_clock;

// Times configuration reads from one device over two transports, each with a kept and with a fresh
// connection. The device is first configured through an in-memory pair, then a listener thread
// hands every accepted pipe connection to its own thread running IpcHandle. The four timing
// lambdas all go through getOnce, so the request and the check for a complete reply are the same
// and only the transport and connection setup differ. main takes the best run of each kind and
// prints the ratios.
std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// One get on `c`; false when the reply did not arrive whole.
bool getOnce(device::IpcConn& c) {
  if (c.Write(bytes("get=1\n\n"))) return false;
  std::string reply;
  uint8_t buf[4096];
  // A reply may arrive in several reads, so the ending is looked for in everything collected so
  // far, not in the latest piece.
  while (!reply.ends_with("errno=0\n\n")) {
    auto [n, err] = c.Read(buf);
    if (err) return false;
    reply.append(reinterpret_cast<const char*>(buf), n);
  }
  return true;
}

double usPer(Clock::duration d, int n) { return std::chrono::duration<double, std::micro>(d).count() / n; }

}  // namespace

int main(int argc, char** argv) {
  const int exchanges = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;

  fakes::BindPair net;
  device::DeviceOptions options;
  options.workers = 1;
  auto dev = device::NewDevice(std::make_shared<fakes::MemTun>(), net.a, device::Logger(), options);
  {
    auto [client, server] = device::testing::PipePair();
    std::thread serve([&] { dev->IpcHandle(*server); });
    client->Write(bytes("set=1\nprivate_key=" + std::string(64, 'f') + "\nlisten_port=51820\n"
                        "public_key=" + std::string(64, 'a') + "\nendpoint=198.18.0.2:51820\n"
                        "allowed_ip=10.0.0.0/8\nallowed_ip=2001:db8::/32\n\n"));
    std::string reply;
    uint8_t buf[256];
    while (!reply.ends_with("\n\n")) {
      auto [n, err] = client->Read(buf);
      if (err) break;
      reply.append(reinterpret_cast<const char*>(buf), n);
    }
    client->Close();
    serve.join();
    if (reply != "errno=0\n\n") {
      std::fprintf(stderr, "set failed: %s\n", reply.c_str());
      return 1;
    }
  }

  if (base::Error err = ipc::SetControlPipeSecurity(ipc::kControlPipeSDDL)) {
    std::fprintf(stderr, "descriptor: %s\n", err.Message().c_str());
    return 1;
  }
  const std::string name = base::Sprintf("osk-pipe-bench-%d", static_cast<uint64_t>(GetCurrentProcessId()));
  auto [listener, lerr] = ipc::UAPIListen(name);
  if (lerr) {
    std::fprintf(stderr, "listen: %s\n", lerr.Message().c_str());
    return 1;
  }
  std::vector<std::thread> servers;
  std::thread acceptor([&] {
    for (;;) {
      auto [c, err] = listener->Accept();
      if (err) return;
      servers.emplace_back([&dev, c = std::shared_ptr<ipc::Conn>(std::move(c))] { dev->IpcHandle(*c); });
    }
  });

  auto memKept = [&] {
    auto [client, server] = device::testing::PipePair();
    std::thread serve([&] { dev->IpcHandle(*server); });
    auto t0 = Clock::now();
    for (int i = 0; i < exchanges; ++i) {
      if (!getOnce(*client)) return -1.0;
    }
    auto d = Clock::now() - t0;
    client->Close();
    serve.join();
    return usPer(d, exchanges);
  };
  auto pipeKept = [&] {
    auto [c, err] = ipc::UAPIDial(name);
    if (err) return -1.0;
    auto t0 = Clock::now();
    for (int i = 0; i < exchanges; ++i) {
      if (!getOnce(*c)) return -1.0;
    }
    auto d = Clock::now() - t0;
    c->Close();
    return usPer(d, exchanges);
  };
  auto memFresh = [&] {
    auto t0 = Clock::now();
    const int n = exchanges / 4;
    for (int i = 0; i < n; ++i) {
      auto [client, server] = device::testing::PipePair();
      std::thread serve([&] { dev->IpcHandle(*server); });
      bool ok = getOnce(*client);
      client->Close();
      serve.join();
      if (!ok) return -1.0;
    }
    return usPer(Clock::now() - t0, n);
  };
  auto pipeFresh = [&] {
    auto t0 = Clock::now();
    const int n = exchanges / 4;
    for (int i = 0; i < n; ++i) {
      auto [c, err] = ipc::UAPIDial(name);
      if (err || !getOnce(*c)) return -1.0;
      c->Close();
    }
    return usPer(Clock::now() - t0, n);
  };

  std::vector<double> mk, pk, mf, pf;
  for (int r = 0; r < runs; ++r) {
    mk.push_back(memKept());
    pk.push_back(pipeKept());
    mf.push_back(memFresh());
    pf.push_back(pipeFresh());
  }
  for (const auto* v : {&mk, &pk, &mf, &pf}) {
    if (std::find_if(v->begin(), v->end(), [](double x) { return x < 0; }) != v->end()) {
      std::fprintf(stderr, "an exchange failed\n");
      return 1;
    }
  }
  auto best = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.front();
  };
  std::printf("kept connection:  in-memory %.1f us/get, pipe %.1f us/get, pipe/in-memory %.2f\n", best(mk), best(pk),
              best(pk) / best(mk));
  std::printf("fresh connection: in-memory %.1f us/get, pipe %.1f us/get, pipe/in-memory %.2f\n", best(mf), best(pf),
              best(pf) / best(mf));

  listener->Close();
  acceptor.join();
  for (auto& t : servers) t.join();
  dev->Close();
  return 0;
}

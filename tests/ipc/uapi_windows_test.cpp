// The control pipe: its name, its security descriptor, the listener, and the configuration
// protocol over it against a real device.
#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "conn/conn.h"
#include "device/device.h"
#include "engine/engine.h"
#include "fakes/mem_bind.h"
#include "fakes/mem_tun.h"
#include "fakes/wine.h"
#include "ipc/namedpipe/namedpipe.h"
#include "ipc/uapi.h"
#include "ipc/uapi_windows.h"
#include "torn_set_cases.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kPrefix = R"(\\.\pipe\ProtectedPrefix\Administrators\Oskavel\)";

std::span<const uint8_t> bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::string uniqueName() {
  static std::atomic<int> n{0};
  return base::Sprintf("osk-pipe-%d-%d", static_cast<uint64_t>(GetCurrentProcessId()), n++);
}

// Reads up to and including the blank line that ends a reply.
std::string readReply(ipc::Conn& c) {
  std::string out;
  uint8_t buf[512];
  while (out.find("\n\n") == std::string::npos) {
    auto [n, err] = c.Read(buf);
    if (err) break;
    out.append(reinterpret_cast<const char*>(buf), n);
  }
  return out;
}

// Whether the fixture below has installed the entry point's descriptor in this process.
std::atomic<bool> replacementInstalled{false};

PSID ownerOf(const std::vector<uint8_t>& sd) {
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  GetSecurityDescriptorOwner(const_cast<uint8_t*>(sd.data()), &owner, &defaulted);
  return owner;
}

// Defined first so that it sees the package's own descriptor when the whole binary runs in one
// process (ctest runs every test in a process of its own).
TEST(ControlPipeSecurity, DefaultThenReplacement) {
  if (replacementInstalled) GTEST_SKIP() << "this process already installed the entry point's descriptor";
  auto def = ipc::ControlPipeSecurity();
  ASSERT_TRUE(def);
  EXPECT_TRUE(IsWellKnownSid(ownerOf(*def), WinLocalSystemSid)) << "the built-in descriptor is owned by LocalSystem";

  // A replacement that does not parse leaves the descriptor in force.
  EXPECT_TRUE(ipc::SetControlPipeSecurity("O:BAD:P(A;;GA;;;nonsense)"));
  EXPECT_EQ(*ipc::ControlPipeSecurity(), *def);

  // The entry point's differs only in its owner.
  ASSERT_FALSE(ipc::SetControlPipeSecurity(ipc::kControlPipeSDDL));
  replacementInstalled = true;
  auto rep = ipc::ControlPipeSecurity();
  EXPECT_TRUE(IsWellKnownSid(ownerOf(*rep), WinBuiltinAdministratorsSid));
  auto [parsed, err] = ipc::ParseSecurityDescriptor(ipc::kControlPipeSDDL);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(*rep, parsed);
}

class ControlPipeTest : public testing::Test {
 protected:
  void SetUp() override {
    // As the entry point does before it listens.
    ASSERT_FALSE(ipc::SetControlPipeSecurity(ipc::kControlPipeSDDL));
    replacementInstalled = true;
  }
  void TearDown() override {
    for (auto& l : listeners_) l->Close();
  }

  ipc::Listener* listen(const std::string& name) {
    auto [l, err] = ipc::UAPIListen(name);
    EXPECT_FALSE(err) << err.Message();
    if (!l) return nullptr;
    listeners_.push_back(std::move(l));
    return listeners_.back().get();
  }

  std::vector<std::unique_ptr<ipc::Listener>> listeners_;
};

TEST_F(ControlPipeTest, NamedAfterTheAdapterClientsInConnectOrder) {
  ipc::Listener* l = listen("tun7");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->Addr(), R"(\\.\pipe\ProtectedPrefix\Administrators\Oskavel\tun7)");

  // The second client waits for an instance while the first one is being taken.
  auto [c1, err1] = ipc::UAPIDial("tun7");
  ASSERT_FALSE(err1) << err1.Message();
  auto c2 = std::async(std::launch::async, [] { return ipc::UAPIDial("tun7"); });
  auto [s1, aerr1] = l->Accept();
  ASSERT_FALSE(aerr1) << aerr1.Message();
  auto [s2, aerr2] = l->Accept();
  ASSERT_FALSE(aerr2) << aerr2.Message();
  ASSERT_EQ(c2.wait_for(5s), std::future_status::ready);
  auto second = c2.get();
  ASSERT_FALSE(second.err) << second.err.Message();

  for (auto [client, server, text] : {std::tuple{c1.get(), s1.get(), "first\n\n"},
                                      std::tuple{second.value.get(), s2.get(), "second\n\n"}}) {
    auto w = std::async(std::launch::async, [client, text] { return client->Write(bytes(text)); });
    EXPECT_EQ(readReply(*server), text);
    EXPECT_FALSE(w.get());
  }
}

TEST_F(ControlPipeTest, CloseDuringAcceptKeepsHandedOutConnections) {
  const std::string name = uniqueName();
  ipc::Listener* l = listen(name);
  ASSERT_TRUE(l);
  auto [c, derr] = ipc::UAPIDial(name);
  ASSERT_FALSE(derr) << derr.Message();
  auto [kept, kerr] = l->Accept();
  ASSERT_FALSE(kerr);

  auto waiting = std::async(std::launch::async, [l] { return l->Accept(); });
  ASSERT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(l->Close());
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  base::Error err = waiting.get().err;
  EXPECT_TRUE(err.Is(conn::ErrNetClosed())) << err.Message();
  EXPECT_NE(err.Message().find("use of closed network connection"), std::string::npos) << err.Message();
  EXPECT_TRUE(l->Accept().err.Is(conn::ErrNetClosed()));

  auto w = std::async(std::launch::async, [&c] { return c->Write(bytes("still\n\n")); });
  EXPECT_EQ(readReply(*kept), "still\n\n");
  EXPECT_FALSE(w.get());
  // A Close of the connection wakes its own blocked Read with the closed-connection error.
  auto r = std::async(std::launch::async, [&kept] {
    uint8_t buf[8];
    return kept->Read(buf);
  });
  ASSERT_EQ(r.wait_for(50ms), std::future_status::timeout);
  kept->Close();
  ASSERT_EQ(r.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(r.get().err.Is(conn::ErrNetClosed()));
}

// The name stays one component below the protected prefix.
TEST_F(ControlPipeTest, NamesThatWouldLeaveThePrefix) {
  for (std::string bad : {std::string(), std::string("."), std::string(".."), std::string(R"(..\..\..\evil)"),
                          std::string("a/b"), std::string(R"(a\b)"), std::string("nul\0x", 5)}) {
    auto [l, err] = ipc::UAPIListen(bad);
    EXPECT_FALSE(l) << bad;
    EXPECT_TRUE(err) << bad;
    EXPECT_TRUE(ipc::UAPIDial(bad).err) << bad;
  }
  HANDLE h = CreateFileW(LR"(\\.\pipe\evil)", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

TEST_F(ControlPipeTest, SecondListenOfTheSameName) {
  if (fakes::UnderWine()) {
    GTEST_SKIP() << "Wine lets a second pipe of the same name be created with FILE_CREATE; only Windows refuses it";
  }
  const std::string name = uniqueName();
  ASSERT_TRUE(listen(name));
  auto [second, err] = ipc::UAPIListen(name);
  EXPECT_FALSE(second);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message().rfind(std::string("open ") + kPrefix + name + ": ", 0), 0u) << err.Message();
}

// Owner, DACL and mandatory label as the pipe reports them, compared in binary with the
// descriptor parsed from the entry point's text (Wine garbles the label in SDDL form).
TEST_F(ControlPipeTest, DescriptorIsApplied) {
  const std::string name = uniqueName();
  ipc::Listener* l = listen(name);
  ASSERT_TRUE(l);
  auto accepted = std::async(std::launch::async, [l] { return l->Accept(); });
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 100 && h == INVALID_HANDLE_VALUE; ++i) {
    h = CreateFileW(wide(kPrefix + name).c_str(), GENERIC_READ | READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) WaitNamedPipeW(wide(kPrefix + name).c_str(), 50);
  }
  ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
  ASSERT_EQ(accepted.wait_for(5s), std::future_status::ready);

  PSID owner = nullptr;
  PACL dacl = nullptr, sacl = nullptr;
  PSECURITY_DESCRIPTOR got = nullptr;
  ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT,
                            OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, &sacl, &got),
            static_cast<DWORD>(ERROR_SUCCESS));
  CloseHandle(h);

  auto [want, perr] = ipc::ParseSecurityDescriptor(ipc::kControlPipeSDDL);
  ASSERT_FALSE(perr) << perr.Message();
  PSECURITY_DESCRIPTOR wsd = want.data();
  PSID wantOwner = nullptr;
  PACL wantDacl = nullptr, wantSacl = nullptr;
  BOOL present = FALSE, defaulted = FALSE;
  ASSERT_TRUE(GetSecurityDescriptorOwner(wsd, &wantOwner, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorDacl(wsd, &present, &wantDacl, &defaulted));
  ASSERT_TRUE(GetSecurityDescriptorSacl(wsd, &present, &wantSacl, &defaulted));
  ASSERT_TRUE(owner && dacl && sacl && wantOwner && wantDacl && wantSacl);

  EXPECT_TRUE(EqualSid(owner, wantOwner));
  ASSERT_EQ(dacl->AclSize, wantDacl->AclSize);
  EXPECT_EQ(std::memcmp(dacl, wantDacl, wantDacl->AclSize), 0) << "DACL differs";
  // The label is the one ACE of its kind in the SACL.
  auto labelOf = [](PACL acl) -> std::vector<uint8_t> {
    for (DWORD i = 0; i < acl->AceCount; ++i) {
      ACE_HEADER* ace = nullptr;
      if (GetAce(acl, i, reinterpret_cast<void**>(&ace)) && ace->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
        auto* b = reinterpret_cast<const uint8_t*>(ace);
        return {b, b + ace->AceSize};
      }
    }
    return {};
  };
  std::vector<uint8_t> label = labelOf(sacl);
  EXPECT_FALSE(label.empty()) << "no mandatory label";
  EXPECT_EQ(label, labelOf(wantSacl));
  LocalFree(got);
}

// With the descriptor in force only LocalSystem and elevated administrators may open the pipe.
TEST_F(ControlPipeTest, NonAdministratorIsRefused) {
  if (fakes::UnderWine()) {
    GTEST_SKIP() << "Wine checks no access on pipes (every process runs elevated, at High integrity, as a member "
                    "of Administrators): refusal of a non-administrator can only be seen on real Windows";
  }
  const std::string name = uniqueName();
  ipc::Listener* l = listen(name);
  ASSERT_TRUE(l);
  HANDLE self = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_IMPERSONATE, &self));
  // The same user with Administrators for deny only: no longer an administrator.
  BYTE adminSid[SECURITY_MAX_SID_SIZE];
  DWORD sidSize = sizeof adminSid;
  ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, adminSid, &sidSize));
  SID_AND_ATTRIBUTES disable{adminSid, 0};
  HANDLE restricted = nullptr;
  ASSERT_TRUE(CreateRestrictedToken(self, 0, 1, &disable, 0, nullptr, 0, nullptr, &restricted));
  CloseHandle(self);
  HANDLE impersonation = nullptr;
  ASSERT_TRUE(DuplicateToken(restricted, SecurityImpersonation, &impersonation));
  CloseHandle(restricted);
  ASSERT_TRUE(SetThreadToken(nullptr, impersonation));
  HANDLE h = CreateFileW(wide(kPrefix + name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                         nullptr);
  DWORD e = GetLastError();
  RevertToSelf();
  CloseHandle(impersonation);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(e, static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// A Windows client sets and gets a whole configuration over the real control pipe; the device
// serves every connection with IpcHandle on a thread of its own, as the engine does.
TEST_F(ControlPipeTest, ConfigurationOverThePipe) {
  const std::string name = uniqueName();
  ipc::Listener* l = listen(name);
  ASSERT_TRUE(l);
  fakes::BindPair net;
  device::DeviceOptions options;
  options.workers = 1;
  auto dev = device::NewDevice(std::make_shared<fakes::MemTun>(), net.a, device::Logger(), options);
  std::vector<std::thread> servers;
  std::thread acceptor([&] {
    for (;;) {
      auto [c, err] = l->Accept();
      if (err) return;
      servers.emplace_back([&dev, c = std::shared_ptr<ipc::Conn>(std::move(c))] { dev->IpcHandle(*c); });
    }
  });

  auto exchange = [&](const std::string& request) {
    auto [c, err] = ipc::UAPIDial(name);
    EXPECT_FALSE(err) << err.Message();
    if (err) return std::string();
    auto w = std::async(std::launch::async, [&c, &request] { return c->Write(bytes(request)); });
    std::string reply = readReply(*c);
    EXPECT_FALSE(w.get());
    c->Close();
    return reply;
  };

  const std::string key = std::string(64, 'f');
  const std::string pub = std::string(62, 'a') + "a1";
  const std::string psk = std::string(64, '5');
  EXPECT_EQ(exchange("set=1\n"
                     "private_key=" + key + "\n"
                     "listen_port=51820\njc=3\njmin=50\njmax=60\n"
                     "s1=40\ns2=30\ns3=20\ns4=16\n"
                     "h1=100-200\nh2=300\nh3=400-500\nh4=1000-4000000000\n"
                     "i1=<b 0xab><t>\n"
                     "rekey_after_time=100-140\nkeepalive_timeout=9-11\n"
                     "public_key=" + pub + "\npreshared_key=" + psk + "\n"
                     "endpoint=198.18.0.2:51820\npersistent_keepalive_interval=20\n"
                     "allowed_ip=10.1.2.3/8\nallowed_ip=2001:db8::/32\n\n"),
            "errno=0\n\n");
  EXPECT_EQ(exchange("get=1\n\n"),
            // The private key comes back clamped.
            "private_key=f8" + std::string(60, 'f') + "7f\n"
            "listen_port=51820\njc=3\njmin=50\njmax=60\n"
            "s1=40\ns2=30\ns3=20\ns4=16\n"
            "h1=100-200\nh2=300\nh3=400-500\nh4=1000-4000000000\n"
            "i1=<b 0xab><t>\n"
            "rekey_after_time=100-140\nkeepalive_timeout=9-11\n"
            "random_trailers=0\ndisable_cookies=0\n"
            "public_key=" + pub + "\npreshared_key=" + psk + "\n"
            "protocol_version=1\nendpoint=198.18.0.2:51820\n"
            "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
            "tx_bytes=0\nrx_bytes=0\n"
            "persistent_keepalive_interval=20\n"
            "allowed_ip=10.0.0.0/8\nallowed_ip=2001:db8::/32\n"
            "errno=0\n\n");
  // A refused set answers with its code over the same pipe and changes nothing.
  EXPECT_EQ(exchange("set=1\nlisten_port=70000\n\n"), "errno=-22\n\n");
  EXPECT_NE(exchange("get=1\n\n").find("listen_port=51820\n"), std::string::npos);

  l->Close();
  acceptor.join();
  for (auto& t : servers) t.join();
  dev->Close();
}

// A set cut off inside its last line, over the real pipe: the cut line changes nothing and the
// complete lines before it stay. The reply is not checked here: a pipe has no half close, so a
// client that ends its side is gone, and one that stalls has used up the operation's allowance,
// which leaves none for writing the reply (the log names the failure in both).
TEST_F(ControlPipeTest, TornLastLineIsNeverApplied) {
  const std::string name = uniqueName();
  ipc::Listener* l = listen(name);
  ASSERT_TRUE(l);
  auto send = [&](const std::string& request, bool readBack) -> std::optional<std::string> {
    auto [c, err] = ipc::UAPIDial(name);
    EXPECT_FALSE(err) << err.Message();
    if (err) return std::string();
    auto w = std::async(std::launch::async, [&c, &request] { return c->Write(bytes(request)); });
    std::optional<std::string> reply;
    if (readBack) reply = readReply(*c);
    EXPECT_FALSE(w.get());
    c->Close();
    return reply;
  };
  ipctest::TornClient client;
  client.exchange = [&](const std::string& request) { return *send(request, true); };
  client.torn = [&](const std::string& request, ipctest::TornEnding ending) -> std::optional<std::string> {
    // A stalled client stays until the engine ends the connection.
    send(request, ending == ipctest::TornEnding::kStalled);
    return std::nullopt;
  };
  ipctest::CheckTornSets(*l, client);
}

}  // namespace

#endif

// The keys only `up` reads (dns, table, the hooks): what a good file gives `up`, the file:line
// text of every bad value, and that none of them reaches the engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "ctl/conf.h"
#include "ctl/sync.h"

namespace {

using Strings = std::vector<std::string>;

const std::string kPubA = std::string(64, 'a');
const std::string kPeer = "[peer]\npublic_key = " + kPubA + "\nallowed_ip = 198.18.1.2/32\n";

base::Result<ctl::Conf> parse(const std::string& text) { return ctl::ParseConf(text, "tunnel.conf", nullptr); }

// The hooks of a file as "<kind>: <command>", kinds in the order up and down run them.
Strings hooksOf(const ctl::Conf& c) {
  Strings out;
  for (const auto& [kind, list] : {std::pair{"pre_up", &c.preUp}, std::pair{"post_up", &c.postUp},
                                   std::pair{"pre_down", &c.preDown}, std::pair{"post_down", &c.postDown}}) {
    for (const std::string& cmd : *list) out.push_back(std::string(kind) + ": " + cmd);
  }
  return out;
}

TEST(CtlHooks, GoodFilesGiveUpWhatTheySay) {
  struct Case {
    std::string device;  // the [device] lines
    Strings servers, search, hooks;
    bool addRoutes;
  } cases[] = {
      {"dns = 198.18.0.53\n", {"198.18.0.53"}, {}, {}, true},
      {"DNS = 198.18.0.53, 2001:DB8::53 , Corp.Example, lab.example.\n",
       {"198.18.0.53", "2001:db8::53"}, {"corp.example", "lab.example."}, {}, true},
      // Several lines add up, in file order; repeats are asked once.
      {"dns = 198.18.0.53, a.example\ndns = 198.18.0.54, 198.18.0.53, b.example, a.example\n",
       {"198.18.0.53", "198.18.0.54"}, {"a.example", "b.example"}, {}, true},
      {"dns = 198.18.0.53, _srv.x-y.example\n", {"198.18.0.53"}, {"_srv.x-y.example"}, {}, true},
      {"table = off\n", {}, {}, {}, false},
      {"table = OFF\n", {}, {}, {}, false},
      {"table = auto\n", {}, {}, {}, true},
      {"table = off\ndefault_route = false\n", {}, {}, {}, false},
      // Hooks keep their text as written, '#', '=' and all: the shell reads them.
      {"pre_up = echo one %i >> /tmp/x\npost_up = echo \"${#HOME}\" # a count\npre_up = a=b c\n"
       "pre_down = true\npost_down = ip link show %i\npost_down = false\n",
       {}, {}, {"pre_up: echo one %i >> /tmp/x", "pre_up: a=b c", "post_up: echo \"${#HOME}\" # a count",
                "pre_down: true", "post_down: ip link show %i", "post_down: false"}, true},
  };
  for (const Case& c : cases) {
    auto [conf, err] = parse("[device]\n" + c.device + kPeer);
    ASSERT_FALSE(err) << c.device << err.Message();
    EXPECT_EQ(conf.dnsServers, c.servers) << c.device;
    EXPECT_EQ(conf.dnsSearch, c.search) << c.device;
    EXPECT_EQ(hooksOf(conf), c.hooks) << c.device;
    EXPECT_EQ(conf.addRoutes, c.addRoutes) << c.device;
    EXPECT_TRUE(conf.device.empty()) << c.device;
    EXPECT_TRUE(conf.warnings.empty()) << c.device;
  }
}

TEST(CtlHooks, EveryBadValueNamesFileLineAndWhatIsWrong) {
  const std::string dev = "[device]\n";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {dev + "dns =\n", "tunnel.conf:2: dns is empty; give server addresses, then any search domains"},
      {dev + "dns = , ,\n", "tunnel.conf:2: dns is empty; give server addresses, then any search domains"},
      {dev + "dns = 198.18.0.300\n",
       "tunnel.conf:2: dns: \"198.18.0.300\" is neither an IP address nor a search domain such as example.com"},
      {dev + "dns = 198.18.0.53, bad..example\n",
       "tunnel.conf:2: dns: \"bad..example\" is neither an IP address nor a search domain such as example.com"},
      {dev + "dns = 198.18.0.53, -x.example\n",
       "tunnel.conf:2: dns: \"-x.example\" is neither an IP address nor a search domain such as example.com"},
      {dev + "dns = 198.18.0.53, x y.example\n",
       "tunnel.conf:2: dns: \"x y.example\" is neither an IP address nor a search domain such as example.com"},
      {dev + "dns = 198.18.0.53, " + std::string(64, 'a') + ".example\n",
       "tunnel.conf:2: dns: \"" + std::string(64, 'a') + ".example\" is neither an IP address nor a search domain"},
      {dev + "dns = 198.18.0.53/32\n",
       "tunnel.conf:2: dns: \"198.18.0.53/32\" is neither an IP address nor a search domain"},
      {dev + "\ndns = corp.example, 198.18.0.53\n",
       "tunnel.conf:3: dns: the server address 198.18.0.53 comes after a search domain; give addresses first"},
      {dev + "jc = 1\ndns = corp.example\n", "tunnel.conf:3: dns has search domains but no server address"},
      {dev + "table = 51820\n", "tunnel.conf:2: table must be off (no routes) or auto (routes for the allowed IPs), not \"51820\""},
      {dev + "table =\n", "tunnel.conf:2: table must be off (no routes) or auto"},
      {dev + "table = off\ntable = auto\n", "tunnel.conf:3: table given twice (also on line 2)"},
      {dev + "table = off\n\ndefault_route = true\n",
       "tunnel.conf:4: default_route = true asks for a route and table = off for none; keep one"},
      {dev + "default_route = true\ntable = off\n",
       "tunnel.conf:3: default_route = true asks for a route and table = off for none; keep one"},
      {dev + "pre_up =\n", "tunnel.conf:2: pre_up is empty; give a shell command"},
      {dev + "post_up =   # nothing\n", "tunnel.conf:2: post_up is empty; give a shell command"},
      {dev + "pre_down = \n", "tunnel.conf:2: pre_down is empty; give a shell command"},
      {dev + "post_down=\n", "tunnel.conf:2: post_down is empty; give a shell command"},
      {dev + "pre_up # = echo\n", "tunnel.conf:2: expected key = value"},
      {dev + kPeer + "dns = 198.18.0.53\n", "tunnel.conf:5: dns belongs in the [device] section"},
      {dev + kPeer + "post_up = true\n", "tunnel.conf:5: post_up belongs in the [device] section"},
      {dev + kPeer + "table = off\n", "tunnel.conf:5: table belongs in the [device] section"},
      {dev + kPeer + "default_route = true\n", "tunnel.conf:5: default_route belongs in the [device] section"},
      {"pre_up = true\n", "tunnel.conf:1: pre_up is outside [device] and [peer]"},
  };
  for (const Case& c : cases) {
    auto [conf, err] = parse(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << "got: " << err.Message() << "\nwant: " << c.error;
  }
}

// setconf, addconf and syncconf send the engine only its own keys: a file made for up works
// with them unchanged.
TEST(CtlHooks, NoneOfThemReachesTheEngine) {
  auto [conf, err] = parse("[device]\nlisten_port = 51820\ndns = 198.18.0.53, corp.example\ntable = off\n"
                           "pre_up = echo pre_up\npost_up = echo post_up\npre_down = echo pre_down\n"
                           "post_down = echo post_down\n" + kPeer);
  ASSERT_FALSE(err) << err.Message();
  for (const std::string& request : {ctl::SetConfRequest(conf), ctl::AddConfRequest(conf)}) {
    EXPECT_NE(request.find("listen_port=51820\n"), std::string::npos) << request;
    for (const char* word : {"dns", "198.18.0.53", "corp.example", "table", "echo", "_up", "_down"}) {
      EXPECT_EQ(request.find(word), std::string::npos) << word << " in:\n" << request;
    }
  }
}

}  // namespace

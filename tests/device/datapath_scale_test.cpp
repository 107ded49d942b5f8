// A server with several sockets sharing its port and several TUN read queues, and clients of its
// own on one in-memory network, at full batch. What order holds: each peer's packets from one
// socket reach the TUN device in the order they were sent; each peer's packets read from one TUN
// queue reach the peer in the order they were read (packets of two queues may interleave); all of
// a peer's packets are written on one TUN queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "datapath_fixture.h"

namespace {

using namespace datapathtest;

constexpr int kBatch = 128;

class Star {
 public:
  struct Node {
    devicetest::LogCapture log;  // first: it outlives the device
    std::shared_ptr<fakes::MemBind> bind;
    std::shared_ptr<device::Device> dev;
    device::NoisePrivateKey key;
    std::string v4;                      // the node's inner address
    std::shared_ptr<device::Peer> peer;  // a client's server; on the server: unused
  };

  Star(int clients, int sockets, int queues) {
    fakes::MemNetwork::Options netOpts;
    netOpts.socket_queue = 1 << 16;  // nothing is lost: order, not loss, is under test
    net = fakes::MemNetwork::Create(netOpts);
    fakes::MemBindOptions bopts;
    bopts.sockets_per_family = sockets;
    server.bind = std::make_shared<fakes::MemBind>(net, fakes::TestAddr4(1), base::Addr(), bopts);
    serverTun = std::make_shared<fakes::MemTunQueues>(queues, "osk-srv");
    serverTun->SetBatchSize(kBatch);
    start(server, serverTun, "198.19.1.1");
    for (int i = 0; i < clients; ++i) {
      auto c = std::make_unique<Node>();
      c->bind = std::make_shared<fakes::MemBind>(net, fakes::TestAddr4(10 + i), base::Addr());
      auto t = std::make_shared<fakes::MemTun>("osk-cl" + std::to_string(i));
      t->SetBatchSize(kBatch);
      clientTuns.push_back(t);
      start(*c, t, "198.19." + std::to_string(10 + i) + ".1");
      clients_.push_back(std::move(c));
    }
    std::string set = "set=1\nprivate_key=" + server.key.ToHex() + "\n";
    for (int i = 0; i < clients; ++i) {
      set += "public_key=" + clients_[i]->key.publicKey().ToHex() + "\n";
      set += "allowed_ip=198.19." + std::to_string(10 + i) + ".0/24\n";
    }
    EXPECT_EQ(device::testing::Exchange(*server.dev, {set + "\n"}), "errno=0\n\n");
    for (auto& c : clients_) {
      std::string cs = "set=1\nprivate_key=" + c->key.ToHex() + "\n";
      cs += "public_key=" + server.key.publicKey().ToHex() + "\n";
      cs += "endpoint=" + server.bind->Local4().String() + "\n";
      cs += "allowed_ip=198.19.1.0/24\n";
      EXPECT_EQ(device::testing::Exchange(*c->dev, {cs + "\n"}), "errno=0\n\n");
      c->peer = c->dev->LookupPeer(server.key.publicKey());
    }
  }
  ~Star() {
    for (auto& c : clients_) c->dev->Close();
    server.dev->Close();
  }

  int Clients() const { return static_cast<int>(clients_.size()); }
  Node& Client(int i) { return *clients_[static_cast<size_t>(i)]; }
  fakes::MemTun& ClientTun(int i) { return *clientTuns[static_cast<size_t>(i)]; }
  std::shared_ptr<device::Peer> OnServer(int i) { return server.dev->LookupPeer(Client(i).key.publicKey()); }
  uint64_t ServerWritten() {
    uint64_t n = 0;
    for (int q = 0; q < serverTun->Queues(); ++q) n += serverTun->At(q).PacketsWritten();
    return n;
  }

  // A packet each way per client, so that every session is up and the server knows every endpoint.
  bool Warm() {
    for (int i = 0; i < Clients(); ++i) {
      const uint64_t before = ServerWritten();
      ClientTun(i).Inject(IPv4(Client(i).v4.c_str(), server.v4.c_str(), 100, 0));
      if (!Eventually([&] { return ServerWritten() > before; })) return false;
      const uint64_t got = ClientTun(i).PacketsWritten();
      serverTun->At(0).Inject(IPv4(server.v4.c_str(), Client(i).v4.c_str(), 100, 0));
      if (!ClientTun(i).WaitWritten(got + 1, 10s)) return false;
    }
    for (int q = 0; q < serverTun->Queues(); ++q) (void)serverTun->At(q).TakeWritten();
    for (auto& t : clientTuns) (void)t->TakeWritten();
    return true;
  }

  std::string Logs() {
    std::string all;
    for (auto& l : server.log.Lines()) all += "S " + l + "\n";
    for (auto& c : clients_) {
      for (auto& l : c->log.Lines()) all += "C " + l + "\n";
    }
    return all;
  }

  std::shared_ptr<fakes::MemNetwork> net;
  Node server;
  std::shared_ptr<fakes::MemTunQueues> serverTun;
  std::vector<std::shared_ptr<fakes::MemTun>> clientTuns;

 private:
  void start(Node& n, std::shared_ptr<tun::Device> t, std::string v4) {
    n.bind->SetBatchSize(kBatch);
    device::DeviceOptions o;
    o.workers = 4;
    n.dev = device::NewDevice(std::move(t), n.bind, n.log.Logger(1), o);
    n.key = FreshKey();
    n.v4 = std::move(v4);
    EXPECT_FALSE(n.dev->Up());
  }

  std::vector<std::unique_ptr<Node>> clients_;
};

// Where a packet's inner source address says it came from: the client's index.
int ClientOf(const Bytes& p) { return p.at(14) - 10; }

TEST(DatapathScaleTest, EachPeerKeepsItsOrderAcrossSocketsAndQueues) {
  constexpr int kClients = 5, kSockets = 3, kQueues = 3;
  constexpr uint32_t kPerClient = 3000;
  Star star(kClients, kSockets, kQueues);
  ASSERT_TRUE(star.Warm()) << star.Logs();

  // Inbound: every client at once; the server writes each one's packets on its own queue.
  std::vector<std::thread> senders;
  for (int i = 0; i < kClients; ++i) {
    senders.emplace_back([&, i] {
      for (uint32_t s = 1; s <= kPerClient; ++s) {
        star.ClientTun(i).Inject(IPv4(star.Client(i).v4.c_str(), star.server.v4.c_str(), 200 + s % 900, s));
      }
    });
  }
  for (auto& t : senders) t.join();
  ASSERT_TRUE(Eventually([&] { return star.ServerWritten() >= kClients * kPerClient; }))
      << star.ServerWritten() << "\n" << star.Logs();
  std::set<int> queuesUsed;
  for (int q = 0; q < kQueues; ++q) {
    std::map<int, uint32_t> last;
    for (const Bytes& p : star.serverTun->At(q).TakeWritten()) {
      const int c = ClientOf(p);
      ASSERT_EQ(star.OnServer(c)->tunQueue(), q) << "client " << c << " written on another queue";
      EXPECT_EQ(SeqOf(p), last[c] + 1) << "client " << c << " on queue " << q;
      last[c] = SeqOf(p);
      queuesUsed.insert(q);
    }
  }
  EXPECT_EQ(queuesUsed.size(), static_cast<size_t>(kQueues));
  const auto perSocket = star.server.bind->ReceivedPerSocket();
  ASSERT_EQ(perSocket.size(), static_cast<size_t>(kSockets));
  EXPECT_GE(std::count_if(perSocket.begin(), perSocket.end(), [](uint64_t n) { return n > 0; }), 2)
      << "the clients all came in on one socket: nothing here was spread";

  // Outbound: every client's packets on every queue, interleaved; the sequence number carries
  // the queue, and each queue's share must arrive in its order.
  constexpr uint32_t kPerQueue = 1000;
  for (uint32_t s = 1; s <= kPerQueue; ++s) {
    for (int q = 0; q < kQueues; ++q) {
      for (int i = 0; i < kClients; ++i) {
        star.serverTun->At(q).Inject(
            IPv4(star.server.v4.c_str(), star.Client(i).v4.c_str(), 200 + s % 900, q * 100000 + s));
      }
    }
  }
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(star.ClientTun(i).WaitWritten(kQueues * kPerQueue, 20s))
        << "client " << i << " got " << star.ClientTun(i).PacketsWritten() << "\n" << star.Logs();
    std::map<uint32_t, uint32_t> last;
    bool interleaved = false;
    uint32_t prevQueue = ~0u;
    for (const Bytes& p : star.ClientTun(i).TakeWritten()) {
      const uint32_t q = SeqOf(p) / 100000, s = SeqOf(p) % 100000;
      EXPECT_EQ(s, last[q] + 1) << "client " << i << ", queue " << q;
      last[q] = s;
      if (prevQueue != ~0u && q != prevQueue) interleaved = true;
      prevQueue = q;
    }
    EXPECT_EQ(last.size(), static_cast<size_t>(kQueues)) << "client " << i;
    // The queues were read side by side, not one after the other.
    EXPECT_TRUE(interleaved) << "client " << i;
  }
}

// Closing the server while traffic runs both ways on every socket and every TUN queue ends every
// reader and worker and returns every buffer.
TEST(DatapathScaleTest, CloseWithTrafficOnEverySocketAndQueueReturnsEveryBuffer) {
  constexpr int kClients = 6, kSockets = 3, kQueues = 3;
  for (int round = 0; round < 2; ++round) {
    Star star(kClients, kSockets, kQueues);
    ASSERT_TRUE(star.Warm()) << star.Logs();
    // Fed until the devices refuse more (bounded), so that the close meets traffic everywhere.
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
      for (uint32_t s = 1; s <= 200000 && !stop.load(); ++s) {
        bool taken = false;
        for (int i = 0; i < kClients; ++i) {
          taken |= star.ClientTun(i).Inject(IPv4(star.Client(i).v4.c_str(), star.server.v4.c_str(), 1200, s));
          taken |= star.serverTun->At(static_cast<int>(s) % kQueues)
                       .Inject(IPv4(star.server.v4.c_str(), star.Client(i).v4.c_str(), 1200, s));
        }
        if (!taken) return;
        // Not so far ahead of the devices that a queue holds more than a moment's work.
        while (!stop.load() && star.serverTun->At(static_cast<int>(s) % kQueues).Pending() > 2000) {
          std::this_thread::yield();
        }
      }
    });
    // Under way on every socket that has a sender and on every queue when the server goes.
    const bool flowing = Eventually([&] {
      for (int q = 0; q < kQueues; ++q) {
        if (star.serverTun->At(q).PacketsRead() < 1000 || star.serverTun->At(q).PacketsWritten() < 1000) return false;
      }
      return true;
    });
    if (!flowing) {
      stop.store(true);
      feeder.join();
      FAIL() << star.Logs();
    }
    const auto perSocket = star.server.bind->ReceivedPerSocket();
    EXPECT_GE(std::count_if(perSocket.begin(), perSocket.end(), [](uint64_t n) { return n > 0; }), 2);
    star.server.dev->Close();
    stop.store(true);
    feeder.join();
    auto& d = star.server.dev;
    EXPECT_TRUE(d->isClosed());
    EXPECT_EQ(Insides(d).queue().encryption->wg.count(), 0);
    EXPECT_EQ(Insides(d).queue().decryption->wg.count(), 0);
    EXPECT_EQ(Insides(d).queue().handshake->wg.count(), 0);
    EXPECT_EQ(Insides(d).pool().messageBuffers->outstanding(), 0);
    EXPECT_EQ(Insides(d).pool().outboundElements->outstanding(), 0);
    EXPECT_EQ(Insides(d).pool().inboundElements->outstanding(), 0);
    EXPECT_EQ(Insides(d).pool().outboundElementsContainer->outstanding(), 0);
    EXPECT_EQ(Insides(d).pool().inboundElementsContainer->outstanding(), 0);
  }
}

}  // namespace

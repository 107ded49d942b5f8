/*
 * Drives the Noise handshake between two in-memory engines and checks which state, keys and index
 * entries remain after success, rejection and replay. A Side bundles what the handshake functions
 * work on, with hand-set clocks, and a Pair introduces two of them to each other. A full exchange
 * goes from initiation to response, and both ends then derive a session: the responder right after
 * creating its response, the initiator after accepting it. Tests spoil a message or a Side between
 * those steps. The closing test fixes the byte offsets and exact sizes of the wire messages.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "device/indextable.h"
#include "device/keypair.h"
#include "device/noise-protocol.h"

namespace {

using namespace device;

// One millisecond in nanoseconds, the unit of the ManualClock readings here.
constexpr int64_t kMs = 1'000'000;

// A fake TAI64N clock: each reading is later than the last, unless frozen.
struct FakeTimestamps {
  // The tick advances before it is read, so the first Next gives 1001. The replay test relies on
  // that number.
  uint64_t ticks = 1000;
  bool frozen = false;
  tai64n::Timestamp Next() {
    if (!frozen) ticks++;
    return tai64n::Stamp(static_cast<int64_t>(ticks), 0);
  }
};

// One engine: its identity and index table, and its record of the single other engine.
struct Side {
  StaticIdentity identity;
  IndexTable table;
  Handshake hs;
  Keypairs keypairs;
  NoiseEnv env;
  FakeTimestamps timestamps;
  base::ManualClock clock{1'700'000'000 * 1'000'000'000LL};
  bool peerKnown = true;
  bool peerRunning = true;

  // env keeps pointers to this object's own members and the lambda captures this, so a Side has to
  // stay where it was built. A copy would go on using the first object's identity, table and
  // clock.
  Side() {
    identity.privateKey = newPrivateKey().value;
    identity.publicKey = identity.privateKey.publicKey();
    env.identity = &identity;
    env.indexTable = &table;
    env.clock = &clock;
    env.timestampNow = [this] { return timestamps.Next(); };
  }

  // Stores the other engine's static key and the static-static agreement derived from it. They are
  // separate fields, so a test that overwrites one afterwards leaves the other intact.
  void Know(const NoisePublicKey& remote) {
    hs.remoteStatic = remote;
    auto ss = identity.privateKey.sharedSecret(remote);
    hs.precomputedStaticStatic = ss.value;
  }

  PeerLookup Lookup() {
    // The flags are read when the lookup runs, so a test may change them after building the
    // message. An empty PeerRef means there is no usable peer. A match carries a null peer pointer
    // and this Side's handshake, and the closure must not outlive the Side.
    return [this](const NoisePublicKey& pk) -> PeerRef {
      if (!peerKnown || !peerRunning || !pk.Equals(hs.remoteStatic)) return {};
      return {nullptr, &hs};
    };
  }

  MessageInitiation Initiate() {
    auto r = CreateMessageInitiation(env, nullptr, hs, MessageInitiationType);
    // EXPECT is used because gtest's ASSERT macros need a function returning void. On an error the
    // test is marked failed and the value is returned regardless.
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.value;
  }
  ConsumedInitiation Consume(const MessageInitiation& m) {
    // Through the wire form, as the receive path sees it.
    MessageInitiation decoded;
    EXPECT_TRUE(MessageInitiation::Unmarshal(m.Bytes(), decoded));
    return ConsumeMessageInitiation(env, decoded, Lookup());
  }
  MessageResponse Respond() {
    auto r = CreateMessageResponse(env, nullptr, hs, MessageResponseType);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.value;
  }
  bool ConsumeResponse(const MessageResponse& m) {
    MessageResponse decoded;
    EXPECT_TRUE(MessageResponse::Unmarshal(m.Bytes(), decoded));
    // Unlike the initiation, no lookup is passed: the handshake has to be found from the message's
    // receiver index through the table in env.
    PeerRef ref = ConsumeMessageResponse(env, decoded);
    if (ref) {
      EXPECT_EQ(ref.handshake, &hs);
    }
    return static_cast<bool>(ref);
  }
};

struct Pair {
  Side a, b;
  Pair() {
    a.Know(b.identity.publicKey);
    b.Know(a.identity.publicKey);
  }

  // The whole exchange with `init` initiating; true when both sides hold the session.
  static bool Run(Side& init, Side& resp) {
    MessageInitiation m1 = init.Initiate();
    if (!resp.Consume(m1)) return false;
    MessageResponse m2 = resp.Respond();
    // The responder derives its session before the initiator has seen the response. If the
    // initiator then rejects it, Run returns false with a session on the responder's side alone.
    EXPECT_FALSE(BeginSymmetricSession(resp.env, resp.hs, resp.keypairs));
    if (!init.ConsumeResponse(m2)) return false;
    EXPECT_FALSE(BeginSymmetricSession(init.env, init.hs, init.keypairs));
    return true;
  }
};

// k1 seals what k2 opens, with the transport nonce.
bool Carries(const Keypair& from, const Keypair& to, uint64_t counter) {
  const std::array<uint8_t, 5> pt = {1, 2, 3, 4, 5};
  std::array<uint8_t, 5 + AEAD::Overhead> ct{};
  std::array<uint8_t, 5> back{};
  // The order matters: Open reads what Seal wrote to ct, and the comparison means something once
  // Open has filled back.
  return from.send.Seal(ct, counter, pt) && to.receive.Open(back, counter, ct) && back == pt;
}

TEST(NoiseProtocol, HandshakeWithAndWithoutPresharedKey) {
  NoisePresharedKey none, p, q;
  p.fill(0x11);
  q.fill(0x22);
  struct Case {
    const char* name;
    NoisePresharedKey initiatorPsk, responderPsk;
    bool completes;
  } cases[] = {
      {"no psk", none, none, true},     {"same psk", p, p, true},           {"initiator only", p, none, false},
      {"responder only", none, p, false}, {"different psks", p, q, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair pair;
    pair.a.hs.presharedKey = tc.initiatorPsk;
    pair.b.hs.presharedKey = tc.responderPsk;
    // A preshared key mismatch shows up late. The initiation does not depend on that key, so the
    // responder accepts it and answers, and the run ends when the initiator cannot open the
    // response.
    ASSERT_EQ(Pair::Run(pair.a, pair.b), tc.completes);
    if (!tc.completes) {
      // The initiator keeps waiting for a valid response; nothing was installed.
      EXPECT_EQ(pair.a.hs.state, handshakeState::handshakeInitiationCreated);
      EXPECT_EQ(pair.a.keypairs.Current(), nullptr);
      continue;
    }
    // The initiator may send at once, so its keypair is Current. The responder's waits in Next.
    auto ka = pair.a.keypairs.Current();
    auto kb = pair.b.keypairs.Next();
    ASSERT_TRUE(ka && kb);
    EXPECT_TRUE(ka->isInitiator);
    EXPECT_FALSE(kb->isInitiator);
    EXPECT_EQ(pair.b.keypairs.Current(), nullptr);  // not used until confirmed
    EXPECT_TRUE(Carries(*ka, *kb, 0));
    EXPECT_TRUE(Carries(*kb, *ka, 7));
    // A keypair's send and receive keys differ, so one end cannot open what it sealed itself.
    EXPECT_FALSE(Carries(*ka, *ka, 0));
    EXPECT_EQ(ka->remoteIndex, kb->localIndex);
    EXPECT_EQ(kb->remoteIndex, ka->localIndex);
    EXPECT_EQ(ka->created, pair.a.clock.Now());
    // Each index now names the keypair, not the handshake.
    for (Side* s : {&pair.a, &pair.b}) {
      auto kp = s == &pair.a ? ka : kb;
      IndexTableEntry e = s->table.Lookup(kp->localIndex);
      EXPECT_EQ(e.keypair, kp);
      EXPECT_EQ(e.handshake, nullptr);
      // The keypair took over the handshake's index entry. A second entry here would mean that an
      // index was left behind.
      EXPECT_EQ(s->table.Size(), 1u);
      // The finished handshake holds no secrets.
      EXPECT_EQ(s->hs.state, handshakeState::handshakeZeroed);
      EXPECT_EQ(s->hs.localIndex, 0u);
      EXPECT_TRUE(isZero(s->hs.hash));
      EXPECT_TRUE(isZero(s->hs.chainKey));
      EXPECT_TRUE(s->hs.localEphemeral.IsZero());
    }
  }
}

TEST(NoiseProtocol, RejectedInitiations) {
  struct Case {
    const char* name;
    // Runs after the initiation is built and before it is consumed, so it can alter either the
    // message or the responder's own state.
    std::function<void(Pair&, MessageInitiation&)> spoil;
  } cases[] = {
      {"type not 1", [](Pair&, MessageInitiation& m) { m.Type = 5; }},
      {"unknown peer", [](Pair& p, MessageInitiation&) { p.b.peerKnown = false; }},
      {"stopped peer", [](Pair& p, MessageInitiation&) { p.b.peerRunning = false; }},
      {"static tampered", [](Pair&, MessageInitiation& m) { m.Static[3] ^= 1; }},
      {"timestamp tampered", [](Pair&, MessageInitiation& m) { m.Timestamp[27] ^= 1; }},
      {"ephemeral replaced", [](Pair&, MessageInitiation& m) { m.Ephemeral = newPrivateKey().value.publicKey(); }},
      {"responder holds no agreement for the peer",
       [](Pair& p, MessageInitiation&) { p.b.hs.precomputedStaticStatic.fill(0); }},
      {"responder has no key", [](Pair& p, MessageInitiation&) { p.b.identity.privateKey.fill(0); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair pair;
    MessageInitiation m = pair.a.Initiate();
    tc.spoil(pair, m);
    ConsumedInitiation c = pair.b.Consume(m);
    EXPECT_FALSE(c);
    EXPECT_EQ(c.rejection, InitiationRejection::Invalid);
    // A rejected initiation must leave no trace in the responder's handshake. Otherwise a message
    // that failed its checks could disturb a later exchange.
    EXPECT_EQ(pair.b.hs.state, handshakeState::handshakeZeroed);
    EXPECT_FALSE(pair.b.hs.hasConsumedInitiation);
  }

  // An initiation sealed to a key that is not the responder's.
  Pair pair;
  Side other;
  // Overwrites what the Pair constructor stored, so a now seals its initiation to a third engine's
  // key, which b cannot open.
  pair.a.Know(other.identity.publicKey);
  EXPECT_FALSE(pair.b.Consume(pair.a.Initiate()));
}

TEST(NoiseProtocol, ReplayAndFlood) {
  Pair pair;
  Side& a = pair.a;
  Side& b = pair.b;
  const int64_t t0 = b.clock.Now();

  MessageInitiation first = a.Initiate();
  ASSERT_TRUE(b.Consume(first));
  const tai64n::Timestamp acceptedTs = b.hs.lastTimestamp;
  EXPECT_EQ(b.hs.lastInitiationConsumption, t0);

  // Each step sets the clock relative to t0, not to the step before it. Rejections leave
  // lastInitiationConsumption at t0, so the waits are measured from the one accepted initiation.
  // The timestamp check takes precedence: an old timestamp after 5 ms is reported as Replay
  // although it also falls inside the flood window.
  struct Step {
    const char* name;
    int64_t at;        // since t0
    bool fresh;        // a new initiation (later timestamp) rather than the first again
    bool sameTimestamp;  // fresh, but its timestamp equals the last accepted one
    InitiationRejection want;
  } steps[] = {
      {"replay after a second", 1000 * kMs, false, false, InitiationRejection::Replay},
      {"replay within the window is still a replay", 5 * kMs, false, false, InitiationRejection::Replay},
      {"same timestamp is not later", 1000 * kMs, true, true, InitiationRejection::Replay},
      {"fresh within 20 ms", 10 * kMs, true, false, InitiationRejection::Flood},
      {"fresh at exactly 20 ms", 20 * kMs, true, false, InitiationRejection::Flood},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    b.clock.Set(t0 + s.at);
    a.timestamps.frozen = s.sameTimestamp;
    // While frozen, Next returns ticks unchanged, so this newly built initiation carries 1001, the
    // same reading as the accepted one. The two fresh steps that follow get 1002 and 1003, which
    // are later and therefore reach the flood check.
    if (s.sameTimestamp) a.timestamps.ticks = 1001;  // the first initiation's reading
    MessageInitiation m = s.fresh ? a.Initiate() : first;
    a.timestamps.frozen = false;
    ConsumedInitiation c = b.Consume(m);
    EXPECT_FALSE(c);
    EXPECT_EQ(c.rejection, s.want);
    EXPECT_EQ(c.ref.handshake, &b.hs);  // the caller logs the peer
    if (!s.fresh) {
      EXPECT_EQ(c.timestamp, acceptedTs);
    }
    EXPECT_EQ(b.hs.lastTimestamp, acceptedTs);
    EXPECT_EQ(b.hs.lastInitiationConsumption, t0);
  }

  a.timestamps.ticks = 5000;
  // One millisecond past the limit: 20 ms was still a flood, 21 ms is accepted and moves both
  // recorded values forward.
  b.clock.Set(t0 + 21 * kMs);
  ConsumedInitiation c = b.Consume(a.Initiate());
  EXPECT_TRUE(c);
  EXPECT_EQ(c.rejection, InitiationRejection::None);
  EXPECT_EQ(b.hs.lastInitiationConsumption, t0 + 21 * kMs);
  EXPECT_GT(b.hs.lastTimestamp, acceptedTs);

  // The clock steps back an hour: not a flood, and the window restarts from the new reading.
  b.clock.Set(t0 - 3600 * 1000 * kMs);
  EXPECT_TRUE(b.Consume(a.Initiate()));
  EXPECT_EQ(b.hs.lastInitiationConsumption, b.clock.Now());
  // The 10 ms are counted from the stepped-back reading. Against the earlier acceptance at t0 + 21
  // ms the clock would still be almost an hour behind.
  b.clock.Advance(10 * kMs);
  EXPECT_EQ(b.Consume(a.Initiate()).rejection, InitiationRejection::Flood);
}

// Handshake workers holding copies of one initiation race: exactly one of them answers it.
TEST(NoiseProtocol, DuplicateInitiationAcceptedOnce) {
  for (int round = 0; round < 10; round++) {
    Pair pair;
    MessageInitiation m = pair.a.Initiate();
    PeerLookup lookup = pair.b.Lookup();
    std::atomic<int> accepted{0}, replays{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; i++) {
      workers.emplace_back([&] {
        // The workers share one message and one handshake and call the function directly, so
        // checking the timestamp and recording it must act as a single step. If two workers could
        // pass the check before either stored the new timestamp, both would accept.
        ConsumedInitiation c = ConsumeMessageInitiation(pair.b.env, m, lookup);
        if (c) accepted++;
        if (c.rejection == InitiationRejection::Replay) replays++;
      });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(accepted.load(), 1);
    // The clock stands still, so the losers are inside the flood window too, yet they count as
    // replays because the timestamp is judged first.
    EXPECT_EQ(replays.load(), 3);
  }
}

// With no clocks injected the handshake runs on the real TAI64N and wall clocks.
TEST(NoiseProtocol, DefaultClocks) {
  Pair pair;
  for (Side* s : {&pair.a, &pair.b}) {
    // A null clock and an empty timestampNow select the real clocks.
    s->env.clock = nullptr;
    s->env.timestampNow = {};
  }
  const tai64n::Timestamp before = tai64n::Now();
  ASSERT_TRUE(Pair::Run(pair.a, pair.b));
  // Written as "not after" because the two readings may be equal. The stamp stored by b is the one
  // that a put into its initiation.
  EXPECT_FALSE(before.After(pair.b.hs.lastTimestamp));
  EXPECT_GT(pair.a.keypairs.Current()->created, 0);
}

TEST(NoiseProtocol, StateErrors) {
  Pair pair;
  Side& a = pair.a;

  auto r = CreateMessageResponse(a.env, nullptr, a.hs, MessageResponseType);
  EXPECT_EQ(r.err.Message(), "handshake initiation must be consumed first");
  base::Error e = BeginSymmetricSession(a.env, a.hs, a.keypairs);
  EXPECT_EQ(e.Message(), "invalid state for keypair derivation: handshakeZeroed");

  // Moves the handshake to handshakeInitiationCreated. Having sent an initiation is not the same
  // as having consumed one, so creating a response must still fail.
  a.Initiate();
  r = CreateMessageResponse(a.env, nullptr, a.hs, MessageResponseType);
  EXPECT_EQ(r.err.Message(), "handshake initiation must be consumed first");
  // Kept to show that a refused derivation changes nothing: the pending attempt can still be
  // completed by a valid response.
  const NoiseHash hashBefore = a.hs.hash;
  e = BeginSymmetricSession(a.env, a.hs, a.keypairs);
  EXPECT_EQ(e.Message(), "invalid state for keypair derivation: handshakeInitiationCreated");
  EXPECT_EQ(a.hs.state, handshakeState::handshakeInitiationCreated);
  EXPECT_EQ(a.hs.hash, hashBefore);
  EXPECT_EQ(a.keypairs.Current(), nullptr);

  EXPECT_EQ(ToString(handshakeState::handshakeResponseConsumed), "handshakeResponseConsumed");
  EXPECT_EQ(ToString(static_cast<handshakeState>(7)), "Handshake(UNKNOWN:7)");
}

TEST(NoiseProtocol, InitiationNeedsUsableKeys) {
  Pair pair;
  Side& a = pair.a;
  a.hs.precomputedStaticStatic.fill(0);
  auto r = CreateMessageInitiation(a.env, nullptr, a.hs, MessageInitiationType);
  EXPECT_TRUE(r.err.Is(ErrInvalidPublicKey()));
  EXPECT_EQ(r.err.Message(), "invalid public key");
  EXPECT_EQ(a.hs.state, handshakeState::handshakeZeroed);
  // The failed attempt must not leave an index allocated, or repeated failures would fill the
  // table.
  EXPECT_EQ(a.table.Size(), 0u);

  // A small-order remote key fails the first agreement.
  Pair bad;
  // The stored static-static value is still the usable one from Know, so the error here comes from
  // the agreement with the remote key itself.
  bad.a.hs.remoteStatic.fill(0);
  r = CreateMessageInitiation(bad.a.env, nullptr, bad.a.hs, MessageInitiationType);
  EXPECT_TRUE(r.err.Is(ErrInvalidPublicKey()));
  EXPECT_EQ(bad.a.table.Size(), 0u);
}

TEST(NoiseProtocol, RejectedResponses) {
  struct Case {
    const char* name;
    std::function<void(Pair&, MessageResponse&)> spoil;
  } cases[] = {
      {"type not 2", [](Pair&, MessageResponse& m) { m.Type = 1; }},
      {"unknown receiver", [](Pair&, MessageResponse& m) { m.Receiver ^= 0x5a5a; }},
      {"empty tag tampered", [](Pair&, MessageResponse& m) { m.Empty[0] ^= 1; }},
      {"ephemeral replaced", [](Pair&, MessageResponse& m) { m.Ephemeral = newPrivateKey().value.publicKey(); }},
      // A newer initiation replaced the attempt this response answers.
      {"superseded attempt", [](Pair& p, MessageResponse&) { p.a.Initiate(); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair pair;
    ASSERT_TRUE(pair.b.Consume(pair.a.Initiate()));
    MessageResponse m = pair.b.Respond();
    // Both ends have done their part properly by now, so the rejection below can come from this
    // change alone.
    tc.spoil(pair, m);
    EXPECT_FALSE(pair.a.ConsumeResponse(m));
    // The attempt survives a bad response, so a valid one could still complete it. In the
    // superseded case this is the state of the newer attempt.
    EXPECT_EQ(pair.a.hs.state, handshakeState::handshakeInitiationCreated);
  }

  // The same response twice: the second finds the handshake already past it.
  Pair pair;
  ASSERT_TRUE(pair.b.Consume(pair.a.Initiate()));
  MessageResponse m = pair.b.Respond();
  EXPECT_TRUE(pair.a.ConsumeResponse(m));
  EXPECT_FALSE(pair.a.ConsumeResponse(m));
}

TEST(NoiseProtocol, InitiatorSwitchesToResponder) {
  Pair pair;
  Side& a = pair.a;
  Side& b = pair.b;
  a.Initiate();
  // Saved now because the exchange below overwrites localIndex in the same handshake.
  const uint32_t abandoned = a.hs.localIndex;
  ASSERT_NE(a.table.Lookup(abandoned).handshake, nullptr);

  // b's initiation wins: a answers it instead.
  ASSERT_TRUE(Pair::Run(b, a));
  EXPECT_EQ(a.table.Lookup(abandoned).handshake, nullptr);
  auto kb = b.keypairs.Current();
  // a ends up as the responder here, so its keypair is in Next and b's is Current, the reverse of
  // a run that a starts.
  auto ka = a.keypairs.Next();
  ASSERT_TRUE(ka && kb);
  EXPECT_TRUE(Carries(*kb, *ka, 0));
  EXPECT_EQ(a.table.Size(), 1u);
}

TEST(NoiseProtocol, ClearWipesTheAttempt) {
  Pair pair;
  Side& a = pair.a;
  a.Initiate();
  ASSERT_FALSE(isZero(a.hs.chainKey));
  // The entry is removed first because Clear sets localIndex to 0, after which the index to delete
  // would be lost.
  a.table.Delete(a.hs.localIndex);
  a.hs.Clear();
  EXPECT_EQ(a.hs.state, handshakeState::handshakeZeroed);
  EXPECT_EQ(a.hs.localIndex, 0u);
  EXPECT_TRUE(isZero(a.hs.hash));
  EXPECT_TRUE(isZero(a.hs.chainKey));
  EXPECT_TRUE(a.hs.localEphemeral.IsZero());
  // What configuration set stays.
  EXPECT_FALSE(a.hs.remoteStatic.IsZero());
  EXPECT_FALSE(isZero(a.hs.precomputedStaticStatic));
}

TEST(NoiseProtocol, WireLayouts) {
  MessageInitiation mi;
  mi.Type = 0x01020304;
  mi.Sender = 0xa1b2c3d4;
  mi.Ephemeral.fill(0xe0);
  mi.Static.fill(0x5a);
  mi.Timestamp.fill(0x7b);
  mi.MAC1.fill(0x11);
  mi.MAC2.fill(0x22);
  auto b = mi.Bytes();
  struct At {
    size_t offset;
    // Integers are little-endian: Type 0x01020304 puts 0x04 at offset 0 and 0x01 at offset 3. For
    // the byte arrays the first and last offsets are checked, such as 40 and 87 for the 48 bytes
    // of Static, so a field that moves or changes size is noticed.
    uint8_t want;
  } initiation[] = {{0, 0x04}, {3, 0x01}, {4, 0xd4}, {7, 0xa1}, {8, 0xe0},  {39, 0xe0}, {40, 0x5a},
                    {87, 0x5a}, {88, 0x7b}, {115, 0x7b}, {116, 0x11}, {131, 0x11}, {132, 0x22}, {147, 0x22}};
  for (auto at : initiation) EXPECT_EQ(b[at.offset], at.want) << at.offset;

  MessageResponse mr;
  mr.Type = 2;
  mr.Sender = 0x01020304;
  mr.Receiver = 0x05060708;
  mr.Ephemeral.fill(0xe0);
  mr.Empty.fill(0xee);
  mr.MAC1.fill(0x11);
  mr.MAC2.fill(0x22);
  auto rb = mr.Bytes();
  // Receiver takes offsets 8 to 11, which pushes Ephemeral to 12, and MAC2 ends at 91 for a total
  // of 92 bytes.
  At response[] = {{0, 2}, {4, 0x04}, {8, 0x08}, {12, 0xe0}, {43, 0xe0}, {44, 0xee}, {59, 0xee}, {60, 0x11}, {76, 0x22}, {91, 0x22}};
  for (auto at : response) EXPECT_EQ(rb[at.offset], at.want) << at.offset;

  MessageCookieReply mc;
  mc.Type = 3;
  mc.Receiver = 0x0a0b0c0d;
  mc.Nonce.fill(0x44);
  mc.Cookie.fill(0x55);
  auto cb = mc.Bytes();
  At cookie[] = {{0, 3}, {4, 0x0d}, {7, 0x0a}, {8, 0x44}, {31, 0x44}, {32, 0x55}, {63, 0x55}};
  for (auto at : cookie) EXPECT_EQ(cb[at.offset], at.want) << at.offset;

  // Round trips, and exact sizes only.
  MessageInitiation mi2;
  ASSERT_TRUE(MessageInitiation::Unmarshal(b, mi2));
  EXPECT_EQ(mi2.Bytes(), b);
  MessageResponse mr2;
  ASSERT_TRUE(MessageResponse::Unmarshal(rb, mr2));
  EXPECT_EQ(mr2.Bytes(), rb);
  MessageCookieReply mc2;
  ASSERT_TRUE(MessageCookieReply::Unmarshal(cb, mc2));
  EXPECT_EQ(mc2.Bytes(), cb);
  std::vector<uint8_t> buf(200);
  // One byte less and one byte more than the 148-byte message must both fail, so trailing data is
  // refused as well as truncation. The 200-byte buffer is large enough to supply the longer spans.
  for (size_t n : {0, 147, 149}) EXPECT_FALSE(MessageInitiation::Unmarshal(std::span(buf).first(n), mi2)) << n;
  for (size_t n : {91, 93}) EXPECT_FALSE(MessageResponse::Unmarshal(std::span(buf).first(n), mr2)) << n;
  for (size_t n : {63, 65}) EXPECT_FALSE(MessageCookieReply::Unmarshal(std::span(buf).first(n), mc2)) << n;

  MessageTransportHeader th{4, 0x01020304, 0x1122334455667788ull};
  std::array<uint8_t, MessageKeepaliveSize> tb{};
  // Marshal fills just the front of the buffer: Receiver starts at offset 4 and Counter covers 8
  // to 15, low byte first.
  th.Marshal(std::span(tb).first<MessageTransportHeaderSize>());
  EXPECT_EQ(tb[4], 0x04);
  EXPECT_EQ(tb[8], 0x88);
  EXPECT_EQ(tb[15], 0x11);
  MessageTransportHeader th2;
  ASSERT_TRUE(MessageTransportHeader::Unmarshal(tb, th2));
  EXPECT_EQ(th2.Receiver, th.Receiver);
  EXPECT_EQ(th2.Counter, th.Counter);
  // 31 bytes would hold the header, but Unmarshal also requires room beyond it and refuses the
  // span.
  EXPECT_FALSE(MessageTransportHeader::Unmarshal(std::span(tb).first(31), th2));
}

}  // namespace

// The handshake message pair between two fixed identities. Per input, on a random stream
// started afresh (so an input replays): the initiator creates its initiation; the input's
// first 148 bytes (or that initiation, for shorter inputs) go to the responder, which
// answers when it accepts; the next 92 bytes (or that answer) go back to the initiator.
// Whenever both accept, the two sessions must carry data both ways.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/crypto.h"
#include "base/rand.h"
#include "device/indextable.h"
#include "device/keypair.h"
#include "device/noise-protocol.h"

#include "fuzz_seed.h"

namespace {

using namespace device;

struct Side {
  StaticIdentity identity;
  IndexTable table;
  Handshake hs;
  Keypairs keypairs;
  NoiseEnv env;
  base::ManualClock clock{1'900'000'000LL * 1'000'000'000LL};
  uint64_t stamp = 1000;

  explicit Side(uint8_t fill) {
    identity.privateKey.fill(fill);
    identity.privateKey[0] &= 248;
    identity.privateKey[31] = static_cast<uint8_t>((identity.privateKey[31] & 127) | 64);
    identity.publicKey = identity.privateKey.publicKey();
    env.identity = &identity;
    env.indexTable = &table;
    env.clock = &clock;
    env.timestampNow = [this] { return tai64n::Stamp(static_cast<int64_t>(stamp++), 0); };
  }
  void Know(const NoisePublicKey& remote) {
    hs.remoteStatic = remote;
    hs.precomputedStaticStatic = identity.privateKey.sharedSecret(remote).value;
  }
  PeerLookup Lookup() {
    return [this](const NoisePublicKey& pk) -> PeerRef {
      if (!pk.Equals(hs.remoteStatic)) return {};
      return {nullptr, &hs};
    };
  }
};

bool carries(const Keypair& from, const Keypair& to) {
  const std::array<uint8_t, 5> pt = {1, 2, 3, 4, 5};
  std::array<uint8_t, 5 + AEAD::Overhead> ct{};
  std::array<uint8_t, 5> back{};
  return from.send.Seal(ct, 7, pt) && to.receive.Open(back, 7, ct) && back == pt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::testing::UseSeededRandom(1);
  Side a(0x11), b(0x22);
  a.Know(b.identity.publicKey);
  b.Know(a.identity.publicKey);

  auto m1 = CreateMessageInitiation(a.env, nullptr, a.hs, MessageInitiationType);
  if (m1.err) std::abort();
  std::span<const uint8_t> in(data, size);
  const auto own1 = m1.value.Bytes();
  MessageInitiation init;
  if (!MessageInitiation::Unmarshal(in.size() >= MessageInitiationSize ? in.first(MessageInitiationSize) : own1, init)) {
    return 0;
  }
  init.Type = MessageInitiationType;
  const bool accepted = static_cast<bool>(ConsumeMessageInitiation(b.env, init, b.Lookup()));
  std::array<uint8_t, MessageResponseSize> own2{};
  if (accepted) {
    auto m2 = CreateMessageResponse(b.env, nullptr, b.hs, MessageResponseType);
    if (m2.err) std::abort();
    own2 = m2.value.Bytes();
    if (BeginSymmetricSession(b.env, b.hs, b.keypairs)) std::abort();
  }
  // OSKAVEL_FUZZ_DUMP=<file> with an empty input writes the genuine pair: the seed corpus.
  if (const char* dump = std::getenv("OSKAVEL_FUZZ_DUMP"); dump && size == 0 && accepted) {
    if (FILE* f = std::fopen(dump, "wb")) {
      std::fwrite(own1.data(), 1, own1.size(), f);
      std::fwrite(own2.data(), 1, own2.size(), f);
      std::fclose(f);
    }
  }
  if (in.size() >= MessageInitiationSize) in = in.subspan(MessageInitiationSize);
  MessageResponse resp;
  if (!MessageResponse::Unmarshal(in.size() >= MessageResponseSize ? in.first(MessageResponseSize)
                                                                   : std::span<const uint8_t>(own2),
                                  resp)) {
    return 0;
  }
  resp.Type = MessageResponseType;
  PeerRef ref = ConsumeMessageResponse(a.env, resp);
  if (!ref) return 0;
  if (ref.handshake != &a.hs) std::abort();
  if (BeginSymmetricSession(a.env, a.hs, a.keypairs)) std::abort();
  // A response the initiator accepts comes from the responder's keys: with the stream
  // started afresh that is this run's responder, or a genuine answer to the same
  // initiation from an earlier run. Either way, when this responder accepted, both hold
  // one session.
  if (!accepted) return 0;
  auto ka = a.keypairs.Current();
  auto kb = b.keypairs.Next();
  if (!ka || !kb || !carries(*ka, *kb) || !carries(*kb, *ka)) std::abort();
  return 0;
}

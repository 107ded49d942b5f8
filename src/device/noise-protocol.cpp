/*
 * Runs the two-message handshake that gives two peers their session keys. The initiator goes
 * through CreateMessageInitiation, ConsumeMessageResponse and BeginSymmetricSession; the responder
 * through ConsumeMessageInitiation, CreateMessageResponse and BeginSymmetricSession. The hash h
 * and chaining key ck carry the exchange from step to step: both sides must mix the same values in
 * the same order, or the next open fails. The noisesteps functions change the caller's h and ck,
 * and the operations copy these into the Handshake under its mutex once the step has succeeded.
 * hs.state gates the response and session steps.
 */
#include "device/noise-protocol.h"

#include <cstring>
#include <mutex>
#include <tuple>

#include "base/crypto.h"
#include "base/format.h"
#include "base/wire.h"
#include "device/indextable.h"
#include "device/keypair.h"

namespace device {

namespace crypto = base::crypto;

namespace {

// The nonce can stay constant because each k below is derived just before its seal and seals one
// field.
constexpr std::array<uint8_t, 12> zeroNonce{};

// Secrets on the stack of one operation, wiped on every return path.
template <class... T>
struct Wiper {
  // Held by reference and wiped as raw bytes, so the objects must keep their data inline, as
  // std::array does, and must be declared before the Wiper so that they outlive it.
  std::tuple<T&...> refs;
  explicit Wiper(T&... t) : refs(t...) {}
  ~Wiper() {
    std::apply([](auto&... r) { (crypto::Wipe(&r, sizeof(r)), ...); }, refs);
  }
};

base::Result<NoisePrivateKey> freshEphemeral(const NoiseEnv& env) {
  return env.newEphemeral ? env.newEphemeral() : newPrivateKey();
}

}  // namespace

// --- layouts ---------------------------------------------------------------------

// Each layout is written and read field by field; a size that is not the layout's own is
// refused before any field is read.

void MessageInitiation::Marshal(std::span<uint8_t, MessageInitiationSize> out) const {
  base::WireWriter w(out);
  // 4 + 4 + 32 + 48 + 28 bytes leave 32 of the 148 for the two MACs.
  w.LE32(Type);
  w.LE32(Sender);
  w.Put(Ephemeral);
  w.Put(Static);
  w.Put(Timestamp);
  w.Put(MAC1);
  w.Put(MAC2);
}

std::array<uint8_t, MessageInitiationSize> MessageInitiation::Bytes() const {
  std::array<uint8_t, MessageInitiationSize> b;
  Marshal(b);
  return b;
}

// Type is copied but not judged here; ConsumeMessageInitiation compares it with the expected
// value.
bool MessageInitiation::Unmarshal(std::span<const uint8_t> in, MessageInitiation& out) {
  if (in.size() != MessageInitiationSize) return false;
  base::WireReader r(in);
  return r.LE32(&out.Type) && r.LE32(&out.Sender) && r.Copy(std::span(out.Ephemeral)) &&
         r.Copy(std::span(out.Static)) && r.Copy(std::span(out.Timestamp)) && r.Copy(std::span(out.MAC1)) &&
         r.Copy(std::span(out.MAC2)) && r.Done();
}

void MessageResponse::Marshal(std::span<uint8_t, MessageResponseSize> out) const {
  base::WireWriter w(out);
  w.LE32(Type);
  w.LE32(Sender);
  w.LE32(Receiver);
  w.Put(Ephemeral);
  w.Put(Empty);
  w.Put(MAC1);
  w.Put(MAC2);
}

std::array<uint8_t, MessageResponseSize> MessageResponse::Bytes() const {
  std::array<uint8_t, MessageResponseSize> b;
  Marshal(b);
  return b;
}

bool MessageResponse::Unmarshal(std::span<const uint8_t> in, MessageResponse& out) {
  if (in.size() != MessageResponseSize) return false;
  base::WireReader r(in);
  return r.LE32(&out.Type) && r.LE32(&out.Sender) && r.LE32(&out.Receiver) && r.Copy(std::span(out.Ephemeral)) &&
         r.Copy(std::span(out.Empty)) && r.Copy(std::span(out.MAC1)) && r.Copy(std::span(out.MAC2)) && r.Done();
}

void MessageCookieReply::Marshal(std::span<uint8_t, MessageCookieReplySize> out) const {
  base::WireWriter w(out);
  w.LE32(Type);
  w.LE32(Receiver);
  w.Put(Nonce);
  w.Put(Cookie);
}

std::array<uint8_t, MessageCookieReplySize> MessageCookieReply::Bytes() const {
  std::array<uint8_t, MessageCookieReplySize> b;
  Marshal(b);
  return b;
}

bool MessageCookieReply::Unmarshal(std::span<const uint8_t> in, MessageCookieReply& out) {
  if (in.size() != MessageCookieReplySize) return false;
  base::WireReader r(in);
  return r.LE32(&out.Type) && r.LE32(&out.Receiver) && r.Copy(std::span(out.Nonce)) && r.Copy(std::span(out.Cookie)) &&
         r.Done();
}

void MessageTransportHeader::Marshal(std::span<uint8_t, MessageTransportHeaderSize> out) const {
  base::WireWriter w(out);
  w.LE32(Type);
  w.LE32(Receiver);
  w.LE64(Counter);
}

// The header of a message with content: at least the empty content's tag follows it.
bool MessageTransportHeader::Unmarshal(std::span<const uint8_t> in, MessageTransportHeader& out) {
  if (in.size() < MessageTransportSize) return false;
  base::WireReader r(in);
  // Reads 4 + 4 + 8 = 16 bytes and leaves the content alone, so there is no Done test as in the
  // fixed-size layouts.
  return r.LE32(&out.Type) && r.LE32(&out.Receiver) && r.LE64(&out.Counter);
}

// --- the record -------------------------------------------------------------------

std::string ToString(handshakeState s) {
  switch (s) {
    case handshakeState::handshakeZeroed:
      return "handshakeZeroed";
    case handshakeState::handshakeInitiationCreated:
      return "handshakeInitiationCreated";
    case handshakeState::handshakeInitiationConsumed:
      return "handshakeInitiationConsumed";
    case handshakeState::handshakeResponseCreated:
      return "handshakeResponseCreated";
    case handshakeState::handshakeResponseConsumed:
      return "handshakeResponseConsumed";
  }
  return base::Sprintf("Handshake(UNKNOWN:%d)", static_cast<int64_t>(s));
}

Handshake::~Handshake() {
  setZero(hash);
  setZero(chainKey);
  setZero(precomputedStaticStatic);
}

// Drops the attempt but keeps the peer's static key, preshared key and lastTimestamp, so an old
// initiation still counts as a replay afterwards. It takes no lock and has no index table at hand:
// an entry for localIndex has to be deleted before the number is zeroed here.
void Handshake::Clear() {
  setZero(localEphemeral);
  setZero(remoteEphemeral);
  setZero(chainKey);
  setZero(hash);
  localIndex = 0;
  state = handshakeState::handshakeZeroed;
}

// --- steps -----------------------------------------------------------------------

namespace noisesteps {

// The initiator passes the peer's static key and the responder its own. An initiation made for a
// different responder key therefore starts from another h and fails at its first open.
void begin(const NoiseInitial& initial, const NoisePublicKey& responderStatic, NoiseHash& h, NoiseHash& ck) {
  ck = initial.chainKey;
  h = initial.hash;
  mixHash(h, responderStatic);
}

// On false, h, ck and the output spans may be partly advanced, so the caller has to discard them.
// encPayload holds the plaintext in front with 16 spare bytes behind it and is sealed in place:
// the 28-byte timestamp field carries 12 bytes of plaintext.
bool writeInitiation(NoiseHash& h, NoiseHash& ck, const NoisePrivateKey& ephemeral,
                     const NoisePublicKey& responderStatic, const NoisePublicKey& initiatorStatic,
                     std::span<const uint8_t, 32> staticStatic, std::span<uint8_t, 32> ephemeralOut,
                     std::span<uint8_t, 48> encStatic, std::span<uint8_t> encPayload) {
  NoisePublicKey e = ephemeral.publicKey();
  std::copy(e.begin(), e.end(), ephemeralOut.begin());
  mixKey(ck, e);
  mixHash(h, e);

  auto es = ephemeral.sharedSecret(responderStatic);
  NoiseSymmetricKey k{};
  Wiper wipe(es.value, k);
  if (es.err) return false;
  KDF2(ck, k, ck, es.value);
  // h goes in as associated data, which ties the sealed key to everything mixed so far. The
  // ciphertext is mixed in after sealing, since the reader must open with the same h.
  crypto::ChaChaPolySeal(encStatic, k, zeroNonce, initiatorStatic, h);
  mixHash(h, encStatic);

  if (isZero(staticStatic)) return false;
  KDF2(ck, k, ck, staticStatic);
  // Tested before the subtraction below, which would wrap around for a span shorter than the tag.
  if (encPayload.size() < crypto::kAeadTagSize) return false;
  crypto::ChaChaPolySeal(encPayload, k, zeroNonce, encPayload.first(encPayload.size() - crypto::kAeadTagSize), h);
  mixHash(h, encPayload);
  return true;
}

// Reading is split in two because the payload key needs the static-static secret, and that can be
// looked up only after this half has revealed who the initiator is. h and ck must pass unchanged
// from here to readInitiationPayload.
bool readInitiationStatic(NoiseHash& h, NoiseHash& ck, const NoisePrivateKey& responderPrivate,
                          std::span<const uint8_t, 32> ephemeral, std::span<const uint8_t, 48> encStatic,
                          NoisePublicKey& initiatorStatic) {
  mixHash(h, ephemeral);
  mixKey(ck, ephemeral);
  NoisePublicKey e;
  std::copy(ephemeral.begin(), ephemeral.end(), e.begin());
  auto es = responderPrivate.sharedSecret(e);
  NoiseSymmetricKey k{};
  Wiper wipe(es.value, k);
  if (es.err) return false;
  KDF2(ck, k, ck, es.value);
  if (!crypto::ChaChaPolyOpen(initiatorStatic, k, zeroNonce, encStatic, h)) return false;
  mixHash(h, encStatic);
  return true;
}

bool readInitiationPayload(NoiseHash& h, NoiseHash& ck, std::span<const uint8_t, 32> staticStatic,
                           std::span<const uint8_t> encPayload, std::span<uint8_t> payload) {
  if (isZero(staticStatic)) return false;
  NoiseSymmetricKey k{};
  Wiper wipe(k);
  KDF2(ck, k, ck, staticStatic);
  if (!crypto::ChaChaPolyOpen(payload, k, zeroNonce, encPayload, h)) return false;
  mixHash(h, encPayload);
  return true;
}

bool writeResponse(NoiseHash& h, NoiseHash& ck, const NoisePrivateKey& ephemeral,
                   const NoisePublicKey& initiatorEphemeral, const NoisePublicKey& initiatorStatic,
                   const NoisePresharedKey& psk, std::span<uint8_t, 32> ephemeralOut, std::span<const uint8_t> payload,
                   std::span<uint8_t> encPayload) {
  NoisePublicKey e = ephemeral.publicKey();
  std::copy(e.begin(), e.end(), ephemeralOut.begin());
  mixHash(h, e);
  mixKey(ck, e);

  // Two exchanges with the responder's new ephemeral key: one against the initiator's ephemeral
  // key, one against its static key. readResponse computes the same pair from the initiator's
  // private halves and must mix them in the same order.
  auto ee = ephemeral.sharedSecret(initiatorEphemeral);
  auto se = ephemeral.sharedSecret(initiatorStatic);
  NoiseHash tau{};
  NoiseSymmetricKey k{};
  Wiper wipe(ee.value, se.value, tau, k);
  if (ee.err || se.err) return false;
  mixKey(ck, ee.value);
  mixKey(ck, se.value);
  // One derivation from the preshared key gives the next ck, a value tau for the hash and the
  // sealing key k. With different preshared keys the two sides get different k and h, and the open
  // in readResponse fails.
  KDF3(ck, tau, k, ck, psk);
  mixHash(h, tau);
  if (!crypto::ChaChaPolySeal(encPayload, k, zeroNonce, payload, h)) return false;
  mixHash(h, encPayload);
  return true;
}

bool readResponse(NoiseHash& h, NoiseHash& ck, const NoisePrivateKey& initiatorEphemeral,
                  const NoisePrivateKey& initiatorPrivate, std::span<const uint8_t, 32> responderEphemeral,
                  const NoisePresharedKey& psk, std::span<const uint8_t> encPayload, std::span<uint8_t> payload) {
  mixHash(h, responderEphemeral);
  mixKey(ck, responderEphemeral);
  NoisePublicKey e;
  std::copy(responderEphemeral.begin(), responderEphemeral.end(), e.begin());

  auto ee = initiatorEphemeral.sharedSecret(e);
  auto se = initiatorPrivate.sharedSecret(e);
  NoiseHash tau{};
  NoiseSymmetricKey k{};
  Wiper wipe(ee.value, se.value, tau, k);
  if (ee.err || se.err) return false;
  mixKey(ck, ee.value);
  mixKey(ck, se.value);
  KDF3(ck, tau, k, ck, psk);
  mixHash(h, tau);
  // ConsumeMessageResponse passes an empty payload, so this writes no plaintext; its use is
  // checking the tag, which shows that the responder reached the same k and h.
  if (!crypto::ChaChaPolyOpen(payload, k, zeroNonce, encPayload, h)) return false;
  mixHash(h, encPayload);
  return true;
}

void split(const NoiseHash& ck, std::span<uint8_t, 32> initiatorSend, std::span<uint8_t, 32> initiatorReceive) {
  // The first output is the key for initiator to responder, the second for the way back; the input
  // is empty because ck already holds the whole exchange.
  KDF2(initiatorSend, initiatorReceive, ck, {});
}

}  // namespace noisesteps

// --- operations ------------------------------------------------------------------

base::Result<MessageInitiation> CreateMessageInitiation(const NoiseEnv& env, const std::shared_ptr<Peer>& peer,
                                                        Handshake& hs, uint32_t type) {
  // The identity lock is taken before the handshake lock, as in the two consuming operations; the
  // reverse order could deadlock with them. The index table's lock nests inside both.
  std::shared_lock identityLock(env.identity->mutex);
  std::unique_lock lock(hs.mutex);

  // Worked on temporaries and committed only at the end, so a failed attempt
  // leaves a consumed initiation (state 2) answerable.
  NoiseHash h, ck;
  Wiper wipe(h, ck);
  noisesteps::begin(*env.initial, hs.remoteStatic, h, ck);

  base::Result<NoisePrivateKey> eph = freshEphemeral(env);
  if (eph.err) return {{}, eph.err};

  base::Result<MessageInitiation> r;
  MessageInitiation& msg = r.value;
  // Type and Sender enter neither h nor ck, so Sender can be filled in after sealing. MAC1 and
  // MAC2 are not computed here.
  msg.Type = type;
  const tai64n::Timestamp ts = env.timestamp();
  std::array<uint8_t, NoiseTimestampSize + 16> sealedTs;
  std::copy(ts.bytes.begin(), ts.bytes.end(), sealedTs.begin());
  if (!noisesteps::writeInitiation(h, ck, eph.value, hs.remoteStatic, env.identity->publicKey,
                                   hs.precomputedStaticStatic, msg.Ephemeral, msg.Static, sealedTs)) {
    return {{}, ErrInvalidPublicKey()};
  }
  msg.Timestamp = sealedTs;

  // The earlier attempt's index is removed before a new one is drawn, so a late answer to that
  // attempt finds no entry.
  env.indexTable->Delete(hs.localIndex);
  base::Result<uint32_t> index = env.indexTable->NewIndexForHandshake(peer, &hs);
  if (index.err) return {{}, index.err};
  msg.Sender = index.value;

  hs.localIndex = index.value;
  hs.localEphemeral = eph.value;
  hs.hash = h;
  hs.chainKey = ck;
  hs.state = handshakeState::handshakeInitiationCreated;
  return r;
}

// An empty ref in the result means the message was not accepted as coming from a known peer. A ref
// with a rejection means it was authentic but a replay or too soon after the last one. A ref with
// None means the handshake was updated and CreateMessageResponse may follow. Callers should
// therefore look at ref first.
ConsumedInitiation ConsumeMessageInitiation(const NoiseEnv& env, const MessageInitiation& msg,
                                            const PeerLookup& lookup) {
  ConsumedInitiation out;
  if (msg.Type != MessageInitiationType) return out;

  std::shared_lock identityLock(env.identity->mutex);
  if (env.identity->privateKey.IsZero()) return out;

  NoiseHash h, ck;
  Wiper wipe(h, ck);
  noisesteps::begin(*env.initial, env.identity->publicKey, h, ck);
  NoisePublicKey peerKey;
  if (!noisesteps::readInitiationStatic(h, ck, env.identity->privateKey, msg.Ephemeral, msg.Static, peerKey)) {
    return out;
  }

  // The key found so far is a claim: sealing it took just the responder's public key. The payload
  // step, which needs the static-static secret, backs the claim, so nothing in the handshake is
  // changed before that.
  PeerRef ref = lookup ? lookup(peerKey) : PeerRef{};
  if (!ref) return out;
  Handshake& hs = *ref.handshake;

  tai64n::Timestamp& ts = out.timestamp;
  const int64_t now = env.now();
  // Reads the handshake's fields, so it must be called with hs.mutex held, shared or exclusive.
  // Replay is tested before flood, and both calls use the one reading of now. An elapsed time
  // equal to HandshakeInitiationRate still counts as a flood.
  auto rejection = [&]() {
    if (!ts.After(hs.lastTimestamp)) return InitiationRejection::Replay;
    // A clock stepped back (negative elapsed time) is not a flood; otherwise
    // one backward step would silence the peer until the clock caught up.
    const int64_t elapsed = now - hs.lastInitiationConsumption;
    if (hs.hasConsumedInitiation && elapsed >= 0 && elapsed <= HandshakeInitiationRate) {
      return InitiationRejection::Flood;
    }
    return InitiationRejection::None;
  };
  {
    // A shared lock is enough for decrypting and the first test, so replays and floods are turned
    // away without blocking other readers.
    std::shared_lock lock(hs.mutex);
    if (!noisesteps::readInitiationPayload(h, ck, hs.precomputedStaticStatic, msg.Timestamp, ts.bytes)) return out;
    out.rejection = rejection();
  }
  if (out.rejection == InitiationRejection::None) {
    std::unique_lock lock(hs.mutex);
    // Tested again: two workers holding copies of one initiation may both
    // have passed the first test, and only one of them may answer it.
    out.rejection = rejection();
    if (out.rejection != InitiationRejection::None) {
      out.ref = std::move(ref);
      return out;
    }
    hs.hash = h;
    hs.chainKey = ck;
    // CreateMessageResponse sends this number back as Receiver, which is how the initiator finds
    // its attempt.
    hs.remoteIndex = msg.Sender;
    std::copy(msg.Ephemeral.begin(), msg.Ephemeral.end(), hs.remoteEphemeral.begin());
    hs.lastTimestamp = ts;
    // Also taken when the clock went back, so the flood window keeps working
    // from the new reading instead of lying in the future.
    hs.lastInitiationConsumption = now;
    hs.hasConsumedInitiation = true;
    // This also ends an initiation of our own that was still pending: a response to it now fails
    // the state test in ConsumeMessageResponse.
    hs.state = handshakeState::handshakeInitiationConsumed;
  }
  out.ref = std::move(ref);
  return out;
}

base::Result<MessageResponse> CreateMessageResponse(const NoiseEnv& env, const std::shared_ptr<Peer>& peer,
                                                    Handshake& hs, uint32_t type) {
  // No identity lock here: the response uses a fresh ephemeral key and values already stored in
  // the handshake, not the device's static key.
  std::unique_lock lock(hs.mutex);
  if (hs.state != handshakeState::handshakeInitiationConsumed) {
    return {{}, base::Error::New("handshake initiation must be consumed first")};
  }

  base::Result<NoisePrivateKey> eph = freshEphemeral(env);
  if (eph.err) return {{}, eph.err};

  base::Result<MessageResponse> r;
  MessageResponse& msg = r.value;
  // Copies, so a failure in writeResponse leaves the stored handshake as it was.
  NoiseHash h = hs.hash, ck = hs.chainKey;
  Wiper wipe(h, ck);
  if (!noisesteps::writeResponse(h, ck, eph.value, hs.remoteEphemeral, hs.remoteStatic, hs.presharedKey,
                                 msg.Ephemeral, {}, msg.Empty)) {
    return {{}, ErrInvalidPublicKey()};
  }

  env.indexTable->Delete(hs.localIndex);
  // Cleared before the draw, so that on an error the handshake does not keep an index that is gone
  // from the table and may be issued to someone else.
  hs.localIndex = 0;
  base::Result<uint32_t> index = env.indexTable->NewIndexForHandshake(peer, &hs);
  if (index.err) return {{}, index.err};
  hs.localIndex = index.value;

  msg.Type = type;
  msg.Sender = index.value;
  msg.Receiver = hs.remoteIndex;
  hs.localEphemeral = eph.value;
  hs.hash = h;
  hs.chainKey = ck;
  hs.state = handshakeState::handshakeResponseCreated;
  return r;
}

PeerRef ConsumeMessageResponse(const NoiseEnv& env, const MessageResponse& msg) {
  if (msg.Type != MessageResponseType) return {};
  IndexTableEntry entry = env.indexTable->Lookup(msg.Receiver);
  // Null covers both an unknown index and one already switched to a keypair, so a response
  // repeated after the session began stops here.
  if (entry.handshake == nullptr) return {};
  // The reference points into the peer; the shared pointer in the local entry keeps it alive even
  // if the table drops its own.
  Handshake& hs = *entry.handshake;

  NoiseHash h, ck;
  Wiper wipe(h, ck);
  {
    std::shared_lock identityLock(env.identity->mutex);
    std::shared_lock lock(hs.mutex);
    if (hs.state != handshakeState::handshakeInitiationCreated) return {};
    // Verified on copies, so a forged response leaves the attempt intact and the real one can
    // still complete it.
    h = hs.hash;
    ck = hs.chainKey;
    if (!noisesteps::readResponse(h, ck, hs.localEphemeral, env.identity->privateKey, msg.Ephemeral,
                                  hs.presharedKey, msg.Empty, {})) {
      return {};
    }
  }

  // A shared_mutex cannot be upgraded in place, hence the gap. If index 7 was verified and a new
  // initiation took index 9 meanwhile, the state still matches, and it is the index comparison
  // that refuses the old response.
  std::unique_lock lock(hs.mutex);
  // Between the two locks another worker may have consumed this response or
  // a new initiation may have replaced the attempt; only the attempt that
  // was verified may be completed.
  if (hs.state != handshakeState::handshakeInitiationCreated || hs.localIndex != msg.Receiver) return {};
  hs.hash = h;
  hs.chainKey = ck;
  hs.remoteIndex = msg.Sender;
  hs.state = handshakeState::handshakeResponseConsumed;
  return {std::move(entry.peer), &hs};
}

base::Error BeginSymmetricSession(const NoiseEnv& env, Handshake& hs, Keypairs& keypairs) {
  // Held to the end, over the index table's and the keypair slots' locks, following the lock order
  // given for Keypairs. In any state but the two below, the call returns an error and changes
  // nothing.
  std::unique_lock lock(hs.mutex);
  NoiseSymmetricKey sendKey, receiveKey;
  Wiper wipe(sendKey, receiveKey);
  bool isInitiator;
  if (hs.state == handshakeState::handshakeResponseConsumed) {
    noisesteps::split(hs.chainKey, sendKey, receiveKey);
    isInitiator = true;
  } else if (hs.state == handshakeState::handshakeResponseCreated) {
    // Outputs are swapped for the responder: what the initiator sends with, this side receives
    // with.
    noisesteps::split(hs.chainKey, receiveKey, sendKey);
    isInitiator = false;
  } else {
    return base::Errorf("invalid state for keypair derivation: %v", hs.state);
  }

  // With the secrets wiped and the state zeroed, a second call gets the error above, so one
  // handshake yields one session.
  setZero(hs.hash);
  setZero(hs.chainKey);
  setZero(hs.localEphemeral);
  hs.state = handshakeState::handshakeZeroed;

  auto keypair = std::make_shared<Keypair>(sendKey, receiveKey);
  keypair->created = env.now();
  keypair->isInitiator = isInitiator;
  keypair->localIndex = hs.localIndex;
  keypair->remoteIndex = hs.remoteIndex;

  // The entry is switched before the slots change, so a packet for this index can find the keypair
  // by the time Install makes it current or next.
  env.indexTable->SwapIndexForKeypair(hs.localIndex, keypair);
  // The index now belongs to the session. Left in place, it would be deleted by the next
  // CreateMessageInitiation, cutting off a live keypair.
  hs.localIndex = 0;
  keypairs.Install(std::move(keypair), *env.indexTable);
  return {};
}

}  // namespace device

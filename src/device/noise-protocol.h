// The handshake: wire layouts of the four message kinds, the per-peer
// Handshake record and the operations that build and consume the two
// handshake messages and turn a finished handshake into a session Keypair.
//
// The operations work on explicit records (the device's StaticIdentity and
// IndexTable, the peer's Handshake and Keypairs) so the Device and Peer can
// wrap them thinly. Lock order: identity, then handshake, then keypairs; the
// index table's lock is a leaf inside them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <shared_mutex>
#include <span>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "base/secretpages.h"
#include "device/messages.h"
#include "device/noise-helpers.h"
#include "device/noise-types.h"
#include "tai64n/tai64n.h"

namespace device {

class Peer;
class IndexTable;
class Keypairs;

// --- wire layouts (little-endian, no padding) --------------------------------

inline constexpr size_t NoiseTimestampSize = tai64n::TimestampSize;

struct MessageInitiation {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  std::array<uint8_t, 32> Ephemeral{};
  std::array<uint8_t, 32 + 16> Static{};
  std::array<uint8_t, NoiseTimestampSize + 16> Timestamp{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  void Marshal(std::span<uint8_t, MessageInitiationSize> out) const;
  std::array<uint8_t, MessageInitiationSize> Bytes() const;
  // False unless `in` is exactly MessageInitiationSize bytes.
  static bool Unmarshal(std::span<const uint8_t> in, MessageInitiation& out);
};

struct MessageResponse {
  uint32_t Type = 0;
  uint32_t Sender = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 32> Ephemeral{};
  std::array<uint8_t, 16> Empty{};
  std::array<uint8_t, 16> MAC1{};
  std::array<uint8_t, 16> MAC2{};

  void Marshal(std::span<uint8_t, MessageResponseSize> out) const;
  std::array<uint8_t, MessageResponseSize> Bytes() const;
  static bool Unmarshal(std::span<const uint8_t> in, MessageResponse& out);
};

struct MessageCookieReply {
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  std::array<uint8_t, 24> Nonce{};
  std::array<uint8_t, 16 + 16> Cookie{};

  void Marshal(std::span<uint8_t, MessageCookieReplySize> out) const;
  std::array<uint8_t, MessageCookieReplySize> Bytes() const;
  static bool Unmarshal(std::span<const uint8_t> in, MessageCookieReply& out);
};

// The first 16 bytes of a transport message; the sealed content follows.
struct MessageTransportHeader {
  uint32_t Type = 0;
  uint32_t Receiver = 0;
  uint64_t Counter = 0;

  void Marshal(std::span<uint8_t, MessageTransportHeaderSize> out) const;
  // False when `in` is shorter than a whole transport message (header and tag).
  static bool Unmarshal(std::span<const uint8_t> in, MessageTransportHeader& out);
};

// --- the handshake record ------------------------------------------------------

enum class handshakeState : int64_t {
  handshakeZeroed = 0,
  handshakeInitiationCreated = 1,
  handshakeInitiationConsumed = 2,
  handshakeResponseCreated = 3,
  handshakeResponseConsumed = 4,
};
// "handshakeZeroed" ... ; any other value "Handshake(UNKNOWN:%d)".
std::string ToString(handshakeState s);

// The device's static identity. Written (under the write lock) only when the
// device key changes. The private key outlives every session, so it sits in
// pages of its own, kept out of core dumps where the system allows.
struct StaticIdentity {
  StaticIdentity() : privateKey(*new (keyPages_.Bytes().data()) NoisePrivateKey()) {}
  ~StaticIdentity() { privateKey.~NoisePrivateKey(); }
  StaticIdentity(const StaticIdentity&) = delete;
  StaticIdentity& operator=(const StaticIdentity&) = delete;

  mutable std::shared_mutex mutex;

 private:
  base::SecretPages keyPages_{sizeof(NoisePrivateKey)};

 public:
  NoisePrivateKey& privateKey;  // in keyPages_
  NoisePublicKey publicKey;
};

// One per peer. `mutex` guards every other field.
struct Handshake {
  handshakeState state = handshakeState::handshakeZeroed;
  mutable std::shared_mutex mutex;
  NoiseHash hash{};
  NoiseHash chainKey{};
  NoisePresharedKey presharedKey;
  NoisePrivateKey localEphemeral;
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  NoisePublicKey remoteStatic;
  NoisePublicKey remoteEphemeral;
  // X25519(device private key, remoteStatic); all zero when unset or failed.
  NoiseHash precomputedStaticStatic{};
  tai64n::Timestamp lastTimestamp;
  // Valid once hasConsumedInitiation is set.
  int64_t lastInitiationConsumption = 0;
  bool hasConsumedInitiation = false;
  int64_t lastSentHandshake = 0;

  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();

  // Wipes the ephemerals, chainKey and hash; localIndex and state to 0.
  // The caller holds `mutex` and has removed localIndex from the index table.
  void Clear();
};

// --- what the device supplies ----------------------------------------------------

// A peer found by its static key, with its handshake record (which lives
// inside the peer and stays valid while `peer` is held).
struct PeerRef {
  std::shared_ptr<Peer> peer;
  Handshake* handshake = nullptr;
  explicit operator bool() const { return handshake != nullptr; }
};

// The configured peer with this static key, or an empty ref when there is
// none or it is not running. Called without any handshake lock held.
using PeerLookup = std::function<PeerRef(const NoisePublicKey&)>;

struct NoiseEnv {
  StaticIdentity* identity = nullptr;
  IndexTable* indexTable = nullptr;
  const NoiseInitial* initial = &InitialNoise();
  // Fresh ephemeral keys; newPrivateKey when empty.
  std::function<base::Result<NoisePrivateKey>()> newEphemeral;
  // Every handshake time: monotonic for the flood window and keypair ages, wall for the
  // TAI64N timestamp sealed into initiations. Null: base::SystemClock().
  const base::Clock* clock = nullptr;
  // Replaces the clock's timestamps (fixed sequences for test vectors) when set.
  std::function<tai64n::Timestamp()> timestampNow;

  const base::Clock& clockOrSystem() const { return clock ? *clock : base::SystemClock(); }
  int64_t now() const { return clockOrSystem().Now(); }
  tai64n::Timestamp timestamp() const { return timestampNow ? timestampNow() : tai64n::Now(clockOrSystem()); }
};

// The flood window: a second initiation from one peer within it is dropped.
inline constexpr int64_t HandshakeInitiationRate = 20'000'000;  // ns

// --- the operations ----------------------------------------------------------------

// Builds an initiation to the peer whose handshake is `hs` and registers a
// fresh sender index for it; `type` is the header value to write. MACs are
// left zero. Errors: the random source's, "invalid public key" (no device
// key, or the peer's key is unusable), the index table's. The state is not
// advanced on error.
base::Result<MessageInitiation> CreateMessageInitiation(const NoiseEnv& env, const std::shared_ptr<Peer>& peer,
                                                        Handshake& hs, uint32_t type);

enum class InitiationRejection { None, Invalid, Replay, Flood };

struct ConsumedInitiation {
  // The sending peer: set when accepted, and for Replay and Flood (to log them).
  PeerRef ref;
  InitiationRejection rejection = InitiationRejection::Invalid;
  tai64n::Timestamp timestamp;  // the decrypted timestamp, for the replay line
  explicit operator bool() const { return rejection == InitiationRejection::None; }
};

// The verbose lines the device logs for the two logged rejections (the peer, then the timestamp).
inline constexpr const char* HandshakeReplayFormat = "%v - ConsumeMessageInitiation: handshake replay @ %v";
inline constexpr const char* HandshakeFloodFormat = "%v - ConsumeMessageInitiation: handshake flood";

// Accepts an initiation (Type already set to the kind number and MAC1 already
// checked). Every failure is false; replay and flood are told apart in
// `rejection` (with the peer) so the caller can log them, and leave the
// peer's stored timestamp and consumption time unchanged.
ConsumedInitiation ConsumeMessageInitiation(const NoiseEnv& env, const MessageInitiation& msg,
                                            const PeerLookup& lookup);

// Answers the consumed initiation. Errors: "handshake initiation must be
// consumed first", the random source's, "invalid public key", the index table's.
base::Result<MessageResponse> CreateMessageResponse(const NoiseEnv& env, const std::shared_ptr<Peer>& peer,
                                                    Handshake& hs, uint32_t type);

// Accepts a response to this side's initiation; the peer and handshake of
// the index it names, or empty.
PeerRef ConsumeMessageResponse(const NoiseEnv& env, const MessageResponse& msg);

// Derives the session keypair from a handshake in state 3 or 4, moves the
// handshake's index to it and installs it in `keypairs`. Error "invalid state
// for keypair derivation: %v" in any other state, with the handshake untouched.
base::Error BeginSymmetricSession(const NoiseEnv& env, Handshake& hs, Keypairs& keypairs);

// --- the message steps over the running hash and chaining key ----------------------
//
// The operations above are these steps plus record keeping; they take the
// Noise payload explicitly (the timestamp in the first message, empty in the
// second). Every function returns false on a failed agreement or decryption
// and then leaves its outputs unspecified; callers discard them.
namespace noisesteps {

// h, ck := the starting values, then mixHash(responderStatic).
void begin(const NoiseInitial& initial, const NoisePublicKey& responderStatic, NoiseHash& h, NoiseHash& ck);

// Initiator, first message: e, es, s, ss, then the payload.
// encStatic is 48 bytes; encPayload is payload.size() + 16 bytes.
bool writeInitiation(NoiseHash& h, NoiseHash& ck, const NoisePrivateKey& ephemeral,
                     const NoisePublicKey& responderStatic, const NoisePublicKey& initiatorStatic,
                     std::span<const uint8_t, 32> staticStatic, std::span<uint8_t, 32> ephemeralOut,
                     std::span<uint8_t, 48> encStatic, std::span<uint8_t> encPayload);

// Responder, first message up to the initiator's static key (e, es, s).
bool readInitiationStatic(NoiseHash& h, NoiseHash& ck, const NoisePrivateKey& responderPrivate,
                          std::span<const uint8_t, 32> ephemeral, std::span<const uint8_t, 48> encStatic,
                          NoisePublicKey& initiatorStatic);
// Responder, the rest (ss, payload). payload is encPayload.size() - 16 bytes.
bool readInitiationPayload(NoiseHash& h, NoiseHash& ck, std::span<const uint8_t, 32> staticStatic,
                           std::span<const uint8_t> encPayload, std::span<uint8_t> payload);

// Responder, second message: e, ee, se, psk, then the payload.
bool writeResponse(NoiseHash& h, NoiseHash& ck, const NoisePrivateKey& ephemeral,
                   const NoisePublicKey& initiatorEphemeral, const NoisePublicKey& initiatorStatic,
                   const NoisePresharedKey& psk, std::span<uint8_t, 32> ephemeralOut, std::span<const uint8_t> payload,
                   std::span<uint8_t> encPayload);

// Initiator, second message.
bool readResponse(NoiseHash& h, NoiseHash& ck, const NoisePrivateKey& initiatorEphemeral,
                  const NoisePrivateKey& initiatorPrivate, std::span<const uint8_t, 32> responderEphemeral,
                  const NoisePresharedKey& psk, std::span<const uint8_t> encPayload, std::span<uint8_t> payload);

// The transport keys: (initiator send = responder receive, initiator receive = responder send).
void split(const NoiseHash& ck, std::span<uint8_t, 32> initiatorSend, std::span<uint8_t, 32> initiatorReceive);

}  // namespace noisesteps

}  // namespace device

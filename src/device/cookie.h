// MAC1/MAC2 of handshake messages and cookie replies. The device's
// CookieChecker verifies and answers; each peer's CookieGenerator writes the
// MACs of what it sends and takes the cookies it is handed.
//
// Messages are the marshalled bytes of an initiation or response exactly as
// they go on the wire before masking: MAC1 is bytes L-32..L-17, MAC2 L-16..L-1.
// Each record has its own lock, independent of every other lock.
#pragma once

#include <array>
#include <cstdint>
#include <shared_mutex>
#include <span>

#include "base/clock.h"
#include "base/error.h"
#include "base/secretpages.h"
#include "device/noise-protocol.h"
#include "device/noise-types.h"

namespace device {

// Cookie lifetime and secret rotation interval.
inline constexpr int64_t CookieRefreshTime = 120'000'000'000;  // ns

class CookieChecker {
 public:
  // Secret and cookie ages are read on `clock` (null: base::SystemClock()), which must
  // outlive the checker.
  explicit CookieChecker(const base::Clock* clock = nullptr) : clock_(clock ? clock : &base::SystemClock()) {}
  ~CookieChecker();

  // Derives the MAC1 and cookie keys from the device's public key and
  // forgets the secret, so every MAC2 fails until the next reply.
  void Init(const NoisePublicKey& pk);
  bool CheckMAC1(std::span<const uint8_t> msg) const;
  // `src` is the sender's address bytes (the endpoint's DstToBytes).
  bool CheckMAC2(std::span<const uint8_t> msg, std::span<const uint8_t> src) const;
  // A reply carrying a cookie for `src`, encrypted to the MAC1 of `msg`.
  // Draws a new secret when the current one is older than 120 seconds.
  base::Result<MessageCookieReply> CreateReply(std::span<const uint8_t> msg, uint32_t receiver,
                                               std::span<const uint8_t> src, uint32_t type);

  // Where the secret lives, for tests of its pages; never read through it.
  const void* secretAddress() const { return secret_.data(); }

 private:
  int64_t now() const { return clock_->Now(); }
  bool secretFresh(int64_t now) const;

  mutable std::shared_mutex mutex_;
  struct {
    std::array<uint8_t, 32> key{};
  } mac1_;
  // The secret every cookie is made from lives for the device's lifetime, rotated in
  // place: pages of its own, kept out of core dumps where the system allows.
  base::SecretPages secretPages_{32};
  std::span<uint8_t, 32> secret_{secretPages_.Bytes().first<32>()};
  struct {
    int64_t secretSet = 0;
    bool hasSecret = false;
    std::array<uint8_t, 32> encryptionKey{};
  } mac2_;
  const base::Clock* clock_;
};

class CookieGenerator {
 public:
  explicit CookieGenerator(const base::Clock* clock = nullptr) : clock_(clock ? clock : &base::SystemClock()) {}
  ~CookieGenerator();

  // Keys from the peer's public key; forgets any cookie.
  void Init(const NoisePublicKey& pk);
  // Fills MAC1, and MAC2 while a cookie younger than 120 seconds is held, in
  // place. False (and nothing written) when msg is too short to carry MACs.
  bool AddMacs(std::span<uint8_t> msg);
  // Takes the cookie of a reply to the last message sent; false otherwise.
  bool ConsumeReply(const MessageCookieReply& reply);

 private:
  int64_t now() const { return clock_->Now(); }

  std::shared_mutex mutex_;
  struct {
    std::array<uint8_t, 32> key{};
  } mac1_;
  struct {
    std::array<uint8_t, 16> cookie{};
    int64_t cookieSet = 0;
    bool hasCookie = false;
    bool hasLastMAC1 = false;
    std::array<uint8_t, 16> lastMAC1{};
    std::array<uint8_t, 32> encryptionKey{};
  } mac2_;
  const base::Clock* clock_;
};

}  // namespace device

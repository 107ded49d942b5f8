// The reference a tunnel is measured against: one thread that moves packets between a TUN
// device and a UDP socket, sealing each one (ChaCha20-Poly1305, 8-byte counter in front), with no
// batching, no queues and no obfuscation. bench/tunnel.sh runs two of them beside the engines.
//
// usage: tunnel_relay <tun-name> <listen-port> <peer-ipv4> <peer-port> <key-file of 32 bytes>
#if defined(__linux__)
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

// Reads errno, so it has to be called straight after the failing call. The returned 1 becomes the
// exit status through return die(...).
int die(const char* what) {
  std::fprintf(stderr, "tunnel_relay: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: tunnel_relay <tun> <port> <peer-ipv4> <peer-port> <key-file>\n");
    return 2;
  }
  if (sodium_init() < 0) return 1;
  unsigned char key[crypto_aead_chacha20poly1305_ietf_KEYBYTES];
  {
    FILE* f = std::fopen(argv[5], "rb");
    if (!f || std::fread(key, 1, sizeof key, f) != sizeof key) return die("key file");
    std::fclose(f);
  }
  int tun = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return die("open /dev/net/tun");
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", argv[1]);
  // IFF_NO_PI leaves out the 4-byte packet information, so each read and write carries a bare IP
  // packet.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(tun, TUNSETIFF, &ifr) != 0) return die("TUNSETIFF");

  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return die("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[2])));
  if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return die("bind");
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[4])));
  if (inet_pton(AF_INET, argv[3], &peer.sin_addr) != 1) return die("peer address");

  signal(SIGTERM, onSignal);
  signal(SIGINT, onSignal);
  constexpr size_t kHeader = 8;
  constexpr size_t kTag = crypto_aead_chacha20poly1305_ietf_ABYTES;
  // wire has room for a full plain buffer plus 24 bytes of header and tag, so sealing cannot
  // overrun it. Both directions share the buffers, which works because the single thread finishes
  // one packet before taking the next.
  static unsigned char plain[65536], wire[65536 + kHeader + kTag];
  uint64_t counter = 0;
  pollfd p[2] = {{tun, POLLIN, 0}, {sock, POLLIN, 0}};
  while (!g_stop) {
    // The 200 ms timeout bounds how long a stop request waits when the signal lands between the
    // flag test and poll. An interrupted poll returns -1 and also goes back to the test.
    if (poll(p, 2, 200) <= 0) continue;
    if (p[0].revents & POLLIN) {
      ssize_t n = read(tun, plain, sizeof plain);
      if (n > 0) {
        unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
        std::memcpy(nonce + 4, &counter, 8);
        std::memcpy(wire, &counter, 8);
        ++counter;
        unsigned long long clen = 0;
        // The tag is appended to the ciphertext: a 100-byte packet gives clen 116 and a 124-byte
        // datagram.
        crypto_aead_chacha20poly1305_ietf_encrypt(wire + kHeader, &clen, plain, static_cast<unsigned long long>(n),
                                                  nullptr, 0, nullptr, nonce, key);
        (void)sendto(sock, wire, kHeader + clen, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
      }
    }
    if (p[1].revents & POLLIN) {
      ssize_t n = recv(sock, wire, sizeof wire, 0);
      // Passes from 25 bytes up, that is at least one byte of payload. The signed cast keeps a
      // recv result of -1 from comparing as a huge number.
      if (n > static_cast<ssize_t>(kHeader + kTag)) {
        unsigned char nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
        // Both sides copy the counter as raw bytes, so the nonce matches whatever the byte order
        // of either host.
        std::memcpy(nonce + 4, wire, 8);
        unsigned long long mlen = 0;
        // Nonzero means the tag did not verify, and the datagram is dropped without reaching the
        // TUN device.
        if (crypto_aead_chacha20poly1305_ietf_decrypt(plain, &mlen, nullptr, wire + kHeader,
                                                      static_cast<unsigned long long>(n) - kHeader, nullptr, 0,
                                                      nonce, key) == 0) {
          (void)!write(tun, plain, mlen);
        }
      }
    }
  }
  close(sock);
  close(tun);
  return 0;
}
#else
#error "relay_linux.cpp is built only on Linux"
#endif

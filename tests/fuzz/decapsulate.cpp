// Fuzzes decapsulation: raw datagrams at both ends of a live session, authenticated datagrams
// with arbitrary inner packets, corrupted authenticated datagrams, and timers moving in between.
// Every input starts from a fresh, fully handshaken pair so that a crash reproduces from its input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "util/clock.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/tunnel.hpp"

namespace wg = pelnira::wireguard;

namespace {

// A 64-bit xorshift with a fixed seed, so the tunnels draw the same random bytes on every run;
// each output byte is the low 8 bits of the state after one step.
class SeededRandom : public wg::RandomSource {
 public:
  void fill(std::span<uint8_t> out) override {
    for (auto& b : out) {
      state_ ^= state_ << 13;
      state_ ^= state_ >> 7;
      state_ ^= state_ << 17;
      b = static_cast<uint8_t>(state_);
    }
  }

 private:
  // Must be nonzero: xorshift keeps a zero state at zero forever.
  uint64_t state_ = 0x9e3779b97f4a7c15ull;
};

// Two tunnels share one manual clock, so only the fuzzer moves time. The constructor completes the
// handshake, and each input begins with an established session.
struct Pair {
  std::shared_ptr<pelnira::util::ManualClock> clock = std::make_shared<pelnira::util::ManualClock>();
  std::unique_ptr<wg::Tunnel> a, b;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65535), buf2 = std::vector<uint8_t>(65535);

  Pair() {
    wg::Key a_priv, b_priv, a_pub, b_pub;
    // Fixed private keys make every pair identical.
    a_priv.fill(0x11);
    b_priv.fill(0x22);
    wg::crypto::x25519_public(a_pub.data(), a_priv.data());
    wg::crypto::x25519_public(b_pub.data(), b_priv.data());
    wg::Options o;
    o.clock = clock;
    o.random = std::make_shared<SeededRandom>();
    a = std::move(wg::Tunnel::create(a_priv, b_pub, std::nullopt, uint16_t{25}, 1, o).value());
    b = std::move(wg::Tunnel::create(b_priv, a_pub, std::nullopt, std::nullopt, 2, o).value());
    // The handshake is passed back and forth: a's empty encapsulate starts it, b answers, a reads
    // the answer, and b reads what a sent back.
    auto init = a->encapsulate({}, buf);
    auto resp = b->decapsulate(std::nullopt, init.data, buf2);
    auto ka = a->decapsulate(std::nullopt, resp.data, buf);
    (void)b->decapsulate(std::nullopt, ka.data, buf2);
  }

  // Hands whatever a call produced for the network to the other side.
  void deliver(const wg::TunnResult& r, wg::Tunnel& to) {
    // Any other result kind is dropped.
    if (r.kind != wg::ResultKind::write_to_network) return;
    // Copied first because r.data may view one of the pair's buffers, which the receiving call
    // could overwrite.
    std::vector<uint8_t> d(r.data.begin(), r.data.end());
    (void)to.decapsulate(std::nullopt, d, buf2);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = wg::crypto::init();
  if (!ready) return 0;
  Pair p;
  size_t pos = 0;
  // Records are an op byte, a big-endian 16-bit length and that many bytes, clipped to what
  // remains. For example, 02 00 05 followed by three bytes gives op 2 with a 3-byte chunk and ends
  // the loop.
  while (pos + 3 <= size) {
    const uint8_t op = data[pos];
    const size_t len = std::min<size_t>(size - pos - 3, size_t(data[pos + 1]) << 8 | data[pos + 2]);
    const std::span<const uint8_t> chunk(data + pos + 3, len);
    pos += 3 + len;
    // Every op byte maps to a case. A remainder of 6 goes to default.
    switch (op % 7) {
      case 0: (void)p.b->decapsulate(std::nullopt, chunk, p.buf); break;
      // Only this call passes a source address, a fixed IPv4 one.
      case 1: (void)p.a->decapsulate(wg::SourceAddress::v4({10, 0, 0, 1}, 1), chunk, p.buf); break;
      case 2: {
        auto r = p.a->encapsulate(chunk, p.buf);
        p.deliver(r, *p.b);
        break;
      }
      case 3: {
        auto r = p.a->encapsulate(chunk, p.buf);
        if (r.kind == wg::ResultKind::write_to_network && !r.data.empty() && len > 0) {
          // Flips one bit per chunk byte, at a position that byte chooses. At i=2, chunk byte 7
          // XORs 0x04 into data[7 % size]. Repeated positions may flip a bit back.
          for (size_t i = 0; i < len; ++i) r.data[chunk[i] % r.data.size()] ^= static_cast<uint8_t>(1u << (i % 8));
        }
        p.deliver(r, *p.b);
        break;
      }
      case 4: {
        // Advances the clock by up to 255 seconds, or 1 second on an empty chunk. Each side's
        // timer output is then delivered to the other.
        const unsigned secs = len > 0 ? chunk[0] : 1;
        p.clock->advance(std::chrono::seconds(secs));
        p.deliver(p.a->update_timers(p.buf), *p.b);
        p.deliver(p.b->update_timers(p.buf), *p.a);
        break;
      }
      case 5: {
        // A datagram to a destination buffer of the chunk's chosen size.
        std::vector<uint8_t> small(len > 0 ? chunk[0] : 0);
        (void)p.b->decapsulate(std::nullopt, chunk, small);
        break;
      }
      // b sends and a receives, then a gets an empty datagram and its stats are read.
      default: {
        auto r = p.b->encapsulate(chunk, p.buf);
        p.deliver(r, *p.a);
        (void)p.a->decapsulate(std::nullopt, {}, p.buf);
        (void)p.a->stats();
        break;
      }
    }
  }
  return 0;
}

// Transport throughput of the WireGuard library on one core: encrypting and decrypting IP
// packets of typical sizes over an established session.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "util/clock.hpp"
#include "wireguard/crypto.hpp"
#include "wireguard/tunnel.hpp"

namespace wg = pelnira::wireguard;

namespace {

// Two tunnel ends, each built with its own private key and the other's public key, sharing one
// clock; the constructor brings them to an established session before any timing starts.
struct Pair {
  // A clock that stands still, so the session never ages out during a long run.
  std::shared_ptr<pelnira::util::ManualClock> clock = std::make_shared<pelnira::util::ManualClock>();
  std::unique_ptr<wg::Tunnel> a, b;
  std::vector<uint8_t> buf = std::vector<uint8_t>(65535);

  // Runs the handshake untimed: a's first datagram goes to b, b's answer to a, and a's answer back
  // to b. Outputs alternate between buf and tmp, so no call writes into the buffer its input came
  // from.
  Pair() {
    wg::crypto::init();
    wg::Key a_priv, b_priv, a_pub, b_pub;
    wg::crypto::random_bytes(a_priv);
    wg::crypto::random_bytes(b_priv);
    wg::crypto::x25519_public(a_pub.data(), a_priv.data());
    wg::crypto::x25519_public(b_pub.data(), b_priv.data());
    wg::Options o;
    o.clock = clock;
    a = std::move(wg::Tunnel::create(a_priv, b_pub, std::nullopt, std::nullopt, 1, o).value());
    b = std::move(wg::Tunnel::create(b_priv, a_pub, std::nullopt, std::nullopt, 2, o).value());
    std::vector<uint8_t> tmp(65535);
    auto init = a->encapsulate({}, buf);
    auto resp = b->decapsulate(std::nullopt, init.data, tmp);
    auto ka = a->decapsulate(std::nullopt, resp.data, buf);
    b->decapsulate(std::nullopt, ka.data, tmp);
  }
};

// Builds a len-byte IPv4-shaped packet: version 4 with a 20-byte header, and the total length
// big-endian in bytes 2 and 3 (1380 gives 0x05 and 0x64).
std::vector<uint8_t> ipv4_packet(size_t len) {
  std::vector<uint8_t> p(len, 0xab);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(len >> 8);
  p[3] = static_cast<uint8_t>(len);
  return p;
}

// Times encryption alone. Bytes counted are the plaintext length per packet, so 1000 iterations at
// 512 report 512000 bytes.
void BM_Encapsulate(benchmark::State& state) {
  Pair p;
  const auto packet = ipv4_packet(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = p.a->encapsulate(packet, p.buf);
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_Decapsulate(benchmark::State& state) {
  Pair p;
  const auto packet = ipv4_packet(static_cast<size_t>(state.range(0)));
  // Each datagram decrypts once (the replay window refuses repeats), so batches are made ahead.
  constexpr size_t kBatch = 4096;
  std::vector<std::vector<uint8_t>> batch(kBatch);
  // Starting at kBatch makes the first iteration fill the batch.
  size_t next = kBatch;
  std::vector<uint8_t> out(65535);
  for (auto _ : state) {
    // Refills run with timing paused, so only decapsulation is measured. Each datagram is copied
    // out because the next encapsulate overwrites p.buf.
    if (next == kBatch) {
      state.PauseTiming();
      for (auto& d : batch) {
        auto r = p.a->encapsulate(packet, p.buf);
        d.assign(r.data.begin(), r.data.end());
      }
      next = 0;
      state.ResumeTiming();
    }
    auto r = p.b->decapsulate(std::nullopt, batch[next++], out);
    if (r.kind != wg::ResultKind::write_to_tunnel_v4) state.SkipWithError("decapsulate failed");
    benchmark::DoNotOptimize(r.data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

BENCHMARK(BM_Encapsulate)->Arg(64)->Arg(512)->Arg(1380);
BENCHMARK(BM_Decapsulate)->Arg(64)->Arg(512)->Arg(1380);

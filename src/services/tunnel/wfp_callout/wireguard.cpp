/*
 * Runs one WireGuard peer over a UDP bind for the tunnel. create opens the bind and builds the
 * protocol state. handshake sends an initiation and waits up to five seconds for the reply.
 * start_threads spawns three threads, "wg-encap", "wg-decap" and "wg-timer", and each holds a copy
 * of the Shared block. The threads share the bind and the counters, and every step that touches
 * the protocol state takes protocol_mutex. The encap and decap threads do the cipher work outside
 * that lock, using tickets. stop clears the shared running flag and joins whatever threads were
 * started; the destructor calls it too.
 */
#include "services/tunnel/wfp_callout/wireguard.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "platform/os_error.hpp"
#include "services/tunnel/wfp_callout/thread_priority.hpp"
#include "util/time_text.hpp"
#include "wireguard/tunnel.hpp"

namespace pelnira::services::tunnel::wfp_callout {

namespace log = framework::log;
namespace wgp = ::pelnira::wireguard;
using namespace std::chrono_literals;
using platform::os_error;

namespace {

constexpr std::string_view kWireguardLog = "pelnira_app_lib::services::tunnel::wfp_callout::wireguard";
constexpr auto kHandshakeDeadline = 5s;
constexpr auto kOutboundWait = 100ms;
constexpr auto kRecvErrorPause = 20ms;
// Header and tag around a transport message's encrypted packet.
constexpr size_t kTransportOverhead = 32;

// EINTR counts as a time-out too, so an interrupted receive is retried rather than reported.
bool is_timeout(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// Copies the protocol's counters field by field into the quality module's shape.
quality::ProtocolStats quality_stats(const wgp::Stats& st) {
  return {st.time_since_last_handshake, st.tx_bytes, st.rx_bytes, st.estimated_loss, st.estimated_rtt_ms};
}

// Renders a buffer-size query for the log as "Ok(n)" or "Err(text)".
std::string buffer_size_text(const util::Result<int>& size) {
  return size.ok() ? fmt::format("Ok({})", *size) : fmt::format("Err({})", size.error());
}

}  // namespace

// The session and each thread lambda hold this block through a shared_ptr. The bind is used from
// several threads without protocol_mutex; only protocol is guarded by it.
struct WireGuardSession::Shared {
  std::unique_ptr<UdpBind> bind;
  std::mutex protocol_mutex;
  std::unique_ptr<wgp::Tunnel> protocol;
  RunningFlag running;
  std::shared_ptr<TunnelCounters> counters;
  std::shared_ptr<QualitySlot> quality_slot;

  // 0 once sent, otherwise the system error.
  int send(std::span<const uint8_t> d) const { return bind->send_one(d); }
  // One datagram into `in` (for the handshake): its length, or the system error (EAGAIN after
  // the read time-out).
  BindIo receive(std::span<uint8_t> in, size_t& length) const {
    // A one-element buffer array turns the batch receive into a receive of at most one datagram.
    const std::span<uint8_t> bufs[1] = {in};
    return bind->receive(bufs, std::span<size_t>(&length, 1));
  }
  bool is_running() const { return running->load(); }
  // Hands out what the protocol queued behind a handshake, taking the mutex for each step only.
  void flush(std::span<uint8_t> out) {
    // Each decapsulate call with no input hands back one queued message as write_to_network, until
    // the queue is empty. The first failed send is counted once and ends the loop.
    while (true) {
      wgp::TunnResult r;
      {
        std::lock_guard lock(protocol_mutex);
        r = protocol->decapsulate(std::nullopt, {}, out);
      }
      if (r.kind != wgp::ResultKind::write_to_network) return;
      if (send(r.data) != 0) {
        counters->send_errs.fetch_add(1);
        return;
      }
    }
  }
};

// Each counter is loaded on its own, so the values do not come from a single instant.
quality::CounterValues TunnelCounters::values() const {
  return {pkts_out.load(), pkts_in.load(), chan_drops_out.load(), chan_drops_in.load(),
          decap_errs.load(), send_errs.load(), wintun_drops_in.load()};
}

// The name is not used here. When std::thread cannot start a thread it throws std::system_error,
// and that becomes an error with the system's message and code.
util::Result<std::thread> spawn_os_thread(std::string_view, std::function<void()> body) {
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return util::err(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
  }
}

WireGuardSession::WireGuardSession(std::shared_ptr<Shared> shared, Options options)
    : shared_(std::move(shared)), options_(std::move(options)) {}

WireGuardSession::~WireGuardSession() { stop(); }

// The bind is opened before the protocol is built. A failure in either returns its error, and the
// partly filled Shared block is freed with it.
util::Result<std::unique_ptr<WireGuardSession>> WireGuardSession::create(
    const Key32& private_key, const Key32& peer_public_key, const std::optional<Key32>& preshared_key,
    const net::SocketAddr& endpoint, std::optional<uint16_t> persistent_keepalive, RunningFlag running,
    std::shared_ptr<TunnelCounters> counters, std::shared_ptr<QualitySlot> quality_slot, Options options) {
  auto shared = std::make_shared<Shared>();
  shared->running = std::move(running);
  shared->counters = std::move(counters);
  shared->quality_slot = std::move(quality_slot);

  auto bind = options.open_bind(endpoint);
  if (!bind.ok()) return bind.take_error();
  shared->bind = std::move(*bind);
  log::info(kWireguardLog, "[wireguard] socket connected to {} (rcvbuf={}, sndbuf={})", endpoint.to_string(),
            buffer_size_text(shared->bind->receive_buffer_size()), buffer_size_text(shared->bind->send_buffer_size()));

  wgp::Options wopts;
  wopts.clock = options.clock;
  auto protocol = wgp::Tunnel::create(private_key, peer_public_key, preshared_key, persistent_keepalive, 0, wopts);
  if (!protocol.ok()) return protocol.take_error();
  shared->protocol = std::move(*protocol);
  return std::unique_ptr<WireGuardSession>(new WireGuardSession(std::move(shared), std::move(options)));
}

uint16_t WireGuardSession::local_port() const { return shared_->bind->local_port(); }

quality::ProtocolStats WireGuardSession::protocol_stats() const {
  std::lock_guard lock(shared_->protocol_mutex);
  return quality_stats(shared_->protocol->stats());
}

// Encapsulating an empty packet makes the protocol produce the handshake initiation. The lock is
// released before the wait for the reply.
util::Status WireGuardSession::handshake() {
  Shared& s = *shared_;
  std::vector<uint8_t> in(kPacketBufferSize), out(kPacketBufferSize);
  {
    std::lock_guard lock(s.protocol_mutex);
    auto r = s.protocol->encapsulate({}, out);
    if (r.kind == wgp::ResultKind::error) {
      return util::err(util::ErrorKind::Handshake, fmt::format("Handshake initiation failed: {}", r.error_name()));
    }
    if (r.kind == wgp::ResultKind::write_to_network) {
      if (const int e = s.send(r.data); e != 0) return util::err(util::ErrorKind::Handshake, fmt::format("Failed to send handshake: {}", os_error(e)));
    }
  }
  // The deadline is only checked between receives, so a blocking receive can run past it by up to
  // the bind's read time-out.
  const auto deadline = options_.clock->now_steady() + kHandshakeDeadline;
  while (true) {
    if (options_.clock->now_steady() >= deadline) return util::err(util::ErrorKind::Handshake, "WireGuard handshake timed out after 5s");
    size_t n = 0;
    // A count of 0 means no datagram arrived; the error code tells a time-out from a real failure.
    if (const auto got = s.receive(in, n); got.count == 0) {
      if (is_timeout(got.error)) continue;
      return util::err(util::ErrorKind::Handshake, fmt::format("Socket recv error during handshake: {}", os_error(got.error)));
    }
    // A unique_lock is used so the lock can be dropped before flush, which takes the same
    // non-recursive mutex itself.
    std::unique_lock lock(s.protocol_mutex);
    auto r = s.protocol->decapsulate(std::nullopt, std::span<const uint8_t>(in.data(), n), out);
    bool complete = false;
    switch (r.kind) {
      case wgp::ResultKind::error:
        log::warn(kWireguardLog, "[wireguard] handshake decapsulate error: {}", r.error_name());
        break;
      case wgp::ResultKind::done:
        // A cookie reply also answers done, before any session exists: that is no handshake.
        complete = s.protocol->stats().time_since_last_handshake.has_value();
        break;
      // The protocol's answer must reach the peer. Its send result is not checked, and the
      // handshake counts as complete.
      case wgp::ResultKind::write_to_network:
        s.send(r.data);
        complete = true;
        break;
      case wgp::ResultKind::write_to_tunnel_v4:
      case wgp::ResultKind::write_to_tunnel_v6:
        break;
    }
    if (!complete) continue;
    lock.unlock();
    s.flush(out);
    log::info(kWireguardLog, "[wireguard] handshake completed");
    return {};
  }
}

// A second call is refused while any thread slot is filled. Each thread gets its own copy of
// shared, so the Shared block outlives the session object for as long as a thread runs.
util::Status WireGuardSession::start_threads(PacketReceiver outbound, PacketSender inbound) {
  if (encap_ || decap_ || timer_) return util::err("WireGuard session threads already started");
  auto shared = shared_;
  // On a spawn failure the running flag is cleared first, so the threads already started leave
  // their loops. They are then joined and their slots emptied.
  auto fail = [&](std::string_view name) -> util::Status {
    shared_->running->store(false);
    for (auto* t : {&encap_, &decap_, &timer_}) {
      if (*t) {
        (*t)->join();
        t->reset();
      }
    }
    return util::err(fmt::format("Failed to spawn {} thread", name));
  };
  auto e = options_.spawn("wg-encap", [shared, rx = std::move(outbound)]() mutable {
    wireguard_session::encap_loop(shared, std::move(rx));
  });
  if (!e.ok()) return fail("wg-encap");
  encap_ = std::move(*e);
  auto d = options_.spawn("wg-decap", [shared, tx = std::move(inbound)]() mutable {
    wireguard_session::decap_loop(shared, std::move(tx));
  });
  if (!d.ok()) return fail("wg-decap");
  decap_ = std::move(*d);
  // The clock, the period and the sampling interval are copied into the thread, so later changes
  // to options_ do not reach it.
  auto t = options_.spawn("wg-timer", [shared, clock = options_.clock, period = options_.timer_period,
                                       every = options_.quality_every_rounds] {
    wireguard_session::timer_loop(shared, clock, period, every);
  });
  if (!t.ok()) return fail("wg-timer");
  timer_ = std::move(*t);
  return {};
}

// Threads are reset after joining, so a second call finds no threads and only logs. The flag
// cleared here is the caller's RunningFlag, and anything else that shares it sees it cleared too.
void WireGuardSession::stop() {
  shared_->running->store(false);
  for (auto* t : {&encap_, &decap_, &timer_}) {
    if (*t) {
      if ((*t)->joinable()) (*t)->join();
      t->reset();
    }
  }
  log::info(kWireguardLog, "[wireguard] session stopped");
}

namespace wireguard_session {

namespace {

// Working buffers for a batch, one 65,535-byte slot per datagram, allocated once per thread and
// left uninitialised: only the bytes a datagram takes are ever touched.
class BatchBuffers {
 public:
  // new uint8_t[] leaves the bytes uninitialised. Slot i starts at i times kPacketBufferSize.
  explicit BatchBuffers(size_t slots) : bytes_(new uint8_t[slots * kPacketBufferSize]) {}
  std::span<uint8_t> slot(size_t i) { return {bytes_.get() + i * kPacketBufferSize, kPacketBufferSize}; }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

// Sends the batch in order. A datagram the system refuses counts and is logged on its own, and
// the ones after it still go.
void send_encapsulated(WireGuardSession::Shared& s, std::span<const std::span<const uint8_t>> datagrams) {
  // Example: with 5 datagrams and io.count 2, pkts_out rises by 2 and datagram 2 is counted as a
  // failure and skipped. The next call sends from datagram 3. A count of 0 drops the first
  // datagram. std::min keeps a count larger than the batch from overrunning the span.
  while (!datagrams.empty()) {
    const BindIo io = s.bind->send(datagrams);
    const size_t sent = std::min(io.count, datagrams.size());
    s.counters->pkts_out.fetch_add(sent);
    if (sent == datagrams.size()) return;
    s.counters->send_errs.fetch_add(1);
    log::warn(kWireguardLog, "[wireguard] encap send error: {}", os_error(io.error));
    datagrams = datagrams.subspan(sent + 1);
  }
}

}  // namespace

void encap_loop(std::shared_ptr<WireGuardSession::Shared> sp, PacketReceiver outbound) {
  auto& s = *sp;
  thread_priority::raise_to_time_critical("wg-encap");
  // After the wait for the first packet, the ones already waiting come along, up to a batch: all
  // their counters are taken under one lock, they are sealed outside it and sent in one call.
  constexpr size_t kBatch = UdpBind::kMaxBatch;
  BatchBuffers out(kBatch);
  std::vector<Packet> packets(kBatch);
  std::vector<std::optional<wgp::Tunnel::SendTicket>> tickets(kBatch);
  std::vector<wgp::TunnResult> results(kBatch);
  std::vector<std::span<const uint8_t>> datagrams;
  datagrams.reserve(kBatch);
  while (s.is_running()) {
    size_t n = 0;
    // Waits up to kOutboundWait for the first packet. A time-out goes back to recheck the running
    // flag, and a closed channel ends the thread.
    const auto got = outbound.recv_batch(std::span<Packet>(packets), n, kOutboundWait);
    if (got == util::RecvStatus::timeout) continue;
    if (got == util::RecvStatus::closed) break;
    {
      std::lock_guard lock(s.protocol_mutex);
      for (size_t i = 0; i < n; ++i) {
        // When no ticket is issued, the packet takes the full encapsulate path under the lock. It
        // may then come back as a handshake message, an error or a done.
        tickets[i] = s.protocol->reserve_send(packets[i].size(), kPacketBufferSize);
        if (!tickets[i]) results[i] = s.protocol->encapsulate(packets[i], out.slot(i));
      }
    }
    datagrams.clear();
    for (size_t i = 0; i < n; ++i) {
      if (tickets[i]) {
        // Sealing happens outside protocol_mutex, so the decap and timer threads are not blocked
        // during encryption.
        results[i] = wgp::Tunnel::seal(*tickets[i], packets[i], out.slot(i));
        tickets[i].reset();  // wipes its copy of the key
      }
      if (results[i].kind == wgp::ResultKind::error) {
        log::warn(kWireguardLog, "[wireguard] encap error: {}", results[i].error_name());
      } else if (results[i].kind == wgp::ResultKind::write_to_network) {
        // Each datagram points into out.slot(i), so it stays valid only until the next batch
        // writes over that slot.
        datagrams.push_back(results[i].data);
      }
    }
    send_encapsulated(s, datagrams);
  }
  log::info(kWireguardLog, "[wireguard] encap thread exiting");
}

namespace {

// One received datagram: checked and accepted under the lock, decrypted outside it. A packet for
// the tunnel is decrypted straight into `packet`, which then goes to the channel; the channel
// hands back a spent one in its place.
void decapsulate_one(WireGuardSession::Shared& s, std::span<const uint8_t> datagram, std::span<uint8_t> out,
                     Packet& packet, PacketSender& inbound) {
  wgp::TunnResult r;
  wgp::Tunnel::OpenTicket ticket;
  wgp::Tunnel::OpenStep step;
  {
    std::lock_guard lock(s.protocol_mutex);
    // not_transport sends the datagram through the full decapsulate under the lock; handshake and
    // cookie messages take this path.
    step = s.protocol->begin_open(datagram, ticket, r);
    if (step == wgp::Tunnel::OpenStep::not_transport) r = s.protocol->decapsulate(std::nullopt, datagram, out);
  }
  if (step == wgp::Tunnel::OpenStep::open) {
    reserve_packet(packet);
    // The plaintext is the datagram less its header and tag; for example, a 1412-byte datagram
    // leaves 1380 bytes.
    packet.resize(datagram.size() - kTransportOverhead);
    const auto plain = std::span<uint8_t>(packet);
    // finish_open needs the lock again because it updates protocol state after the decryption done
    // outside it. A failed decryption is reported as invalid_aead_tag and counted as a decap
    // error.
    if (wgp::Tunnel::open(ticket, datagram, plain)) {
      std::lock_guard lock(s.protocol_mutex);
      r = s.protocol->finish_open(ticket, datagram.size(), plain);
    } else {
      r = wgp::TunnResult::fail(wgp::Error::invalid_aead_tag);
    }
  }
  switch (r.kind) {
    case wgp::ResultKind::done:
      break;
    // After the reply goes out, flush sends whatever the protocol had queued behind it.
    case wgp::ResultKind::write_to_network:
      if (s.send(r.data) != 0) s.counters->send_errs.fetch_add(1);
      s.flush(out);
      break;
    case wgp::ResultKind::write_to_tunnel_v4:
    case wgp::ResultKind::write_to_tunnel_v6: {
      s.counters->pkts_in.fetch_add(1);
      // The inner packet is the front of `packet`, or of `out` for a packet that came some
      // other way than the split path.
      if (r.data.data() == packet.data()) {
        packet.resize(r.data.size());
      } else {
        packet.assign(r.data.begin(), r.data.end());
      }
      // try_send does not block. When the channel is full the packet is dropped and counted.
      if (inbound.try_send(packet) == util::TrySend::full) s.counters->chan_drops_in.fetch_add(1);
      break;
    }
    case wgp::ResultKind::error:
      s.counters->decap_errs.fetch_add(1);
      log::trace(kWireguardLog, "[wireguard] decap error: {}", r.error_name());
      break;
  }
}

}  // namespace

void decap_loop(std::shared_ptr<WireGuardSession::Shared> sp, PacketSender inbound) {
  auto& s = *sp;
  thread_priority::raise_to_time_critical("wg-decap");
  // One receive takes the first datagram and those already waiting behind it, up to a batch;
  // each is then handled in the order it came.
  constexpr size_t kBatch = UdpBind::kMaxBatch;
  BatchBuffers in(kBatch);
  std::vector<std::span<uint8_t>> bufs(kBatch);
  for (size_t i = 0; i < kBatch; ++i) bufs[i] = in.slot(i);
  std::vector<size_t> sizes(kBatch);
  std::vector<uint8_t> out(kPacketBufferSize);
  Packet packet;
  uint64_t failures = 0;
  while (s.is_running()) {
    // One receive fills bufs and sizes with as many datagrams as are waiting, up to kBatch.
    const auto got = s.bind->receive(bufs, sizes);
    if (got.count == 0) {
      const int e = got.error;
      if (is_timeout(e)) continue;
      ++failures;
      // Only failures 1, 2 and 3 are logged, then every 100th one (100, 200, ...). The pause below
      // stops a persistent error from spinning the thread.
      if (failures <= 3 || failures % 100 == 0) {
        log::warn(kWireguardLog, "[wireguard] decap recv error #{}: {}", failures, os_error(e));
      }
      std::this_thread::sleep_for(kRecvErrorPause);
      continue;
    }
    // A successful receive resets the run, so a later error is logged again from #1.
    failures = 0;
    // std::min keeps a reported count above kBatch from reading past the buffers.
    for (size_t i = 0; i < std::min(got.count, kBatch); ++i) {
      decapsulate_one(s, std::span<const uint8_t>(bufs[i].data(), sizes[i]), out, packet, inbound);
    }
  }
  log::info(kWireguardLog, "[wireguard] decap thread exiting");
}

void timer_loop(std::shared_ptr<WireGuardSession::Shared> sp, std::shared_ptr<util::Clock> clock,
                std::chrono::milliseconds period, uint32_t quality_every_rounds) {
  auto& s = *sp;
  thread_priority::raise_to_time_critical("wg-timer");
  std::vector<uint8_t> out(kPacketBufferSize);
  quality::QualityBaseline baseline;
  uint64_t round = 0;
  while (s.is_running()) {
    // The sleep comes first, so the first timer update happens one period after the thread starts.
    std::this_thread::sleep_for(period);
    ++round;
    // 0 turns sampling off. With 5, rounds 5, 10, 15 and so on take a quality sample.
    const bool sample_round = quality_every_rounds != 0 && round % quality_every_rounds == 0;
    wgp::TunnResult r;
    quality::ProtocolStats ps;
    {
      std::lock_guard lock(s.protocol_mutex);
      r = s.protocol->update_timers(out);
      // The stats are read under the same lock as update_timers, so they match that update.
      if (sample_round) ps = quality_stats(s.protocol->stats());
    }
    if (r.kind == wgp::ResultKind::error) {
      log::warn(kWireguardLog, "[wireguard] timer error: {}", r.error_name());
    } else if (r.kind == wgp::ResultKind::write_to_network && s.send(r.data) != 0) {
      s.counters->send_errs.fetch_add(1);
    }
    if (!sample_round) continue;
    const auto monotonic = std::chrono::duration_cast<std::chrono::milliseconds>(clock->now_steady().time_since_epoch());
    auto sample = quality::compute_sample(util::unix_millis(clock->now_system()), static_cast<uint64_t>(monotonic.count()),
                                          ps, s.counters->values(), baseline);
    std::lock_guard slot_lock(s.quality_slot->mutex);
    // A round that finishes after the running flag was cleared leaves the slot unchanged.
    if (s.is_running()) s.quality_slot->sample = std::move(sample);
  }
  log::info(kWireguardLog, "[wireguard] timer thread exiting");
}

}  // namespace wireguard_session
}  // namespace pelnira::services::tunnel::wfp_callout

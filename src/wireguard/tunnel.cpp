/*
 * Runs one peer's WireGuard state machine. encapsulate seals packets on current_, or queues them
 * and starts a handshake. decapsulate dispatches each datagram by type and length to the handshake
 * and transport handlers, and update_timers drives retries, rekeys, keepalives and wiping. Up to
 * three sessions coexist: current_ sends, while previous_ and next_ only receive. next_ holds our
 * answered handshake until the initiator's first transport message promotes it.
 */
#include "wireguard/tunnel.hpp"

#include <algorithm>
#include <cstring>

namespace pelnira::wireguard {

namespace hs = handshake;
using crypto::Bytes;
using std::chrono::nanoseconds;

std::string_view error_name(Error e) {
  switch (e) {
    case Error::destination_buffer_too_small: return "DestinationBufferTooSmall";
    case Error::invalid_packet: return "InvalidPacket";
    case Error::invalid_mac: return "InvalidMac";
    case Error::invalid_aead_tag: return "InvalidAeadTag";
    case Error::wrong_key: return "WrongKey";
    case Error::wrong_index: return "WrongIndex";
    case Error::invalid_counter: return "InvalidCounter";
    case Error::duplicate_counter: return "DuplicateCounter";
    case Error::wrong_tai64n_timestamp: return "WrongTai64nTimestamp";
    case Error::connection_expired: return "ConnectionExpired";
    case Error::crypto_failure: return "CryptoFailure";
  }
  return "Unknown";
}

namespace {

uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Whole milliseconds from one instant to a later one, clamped into 32 bits.
uint32_t millis_between(nanoseconds from, nanoseconds to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  // A negative span clamps to 0, and one beyond about 49.7 days clamps to UINT32_MAX.
  return static_cast<uint32_t>(std::clamp<int64_t>(ms, 0, UINT32_MAX));
}

// wrong_key and crypto keep their meaning; any other read failure reports invalid_aead_tag.
TunnResult read_error(hs::ReadError e) {
  switch (e) {
    case hs::ReadError::wrong_key: return TunnResult::fail(Error::wrong_key);
    case hs::ReadError::crypto: return TunnResult::fail(Error::crypto_failure);
    default: return TunnResult::fail(Error::invalid_aead_tag);
  }
}

}  // namespace

util::Result<std::unique_ptr<Tunnel>> Tunnel::create(const Key& private_key, const Key& peer_public_key,
                                                     std::optional<Key> preshared_key,
                                                     std::optional<uint16_t> persistent_keepalive,
                                                     uint32_t local_index, Options options) {
  if (!crypto::init()) return util::err("Failed to initialise the crypto library");
  // A null clock or random source in Options gets a default, so no later code checks them.
  if (!options.clock) options.clock = std::make_shared<util::SystemClock>();
  if (!options.random) options.random = system_random();
  std::unique_ptr<Tunnel> t(new Tunnel(std::move(options), persistent_keepalive, local_index));
  // The preshared key is passed by address only when present; make's result decides success.
  const bool ok = t->id_.make(private_key, peer_public_key, preshared_key ? &*preshared_key : nullptr);
  // The by-value copy of the preshared key is wiped whether or not make succeeded.
  if (preshared_key) crypto::wipe(preshared_key->data(), preshared_key->size());
  if (!ok) return util::err("Invalid peer public key");
  return t;
}

// A persistent keepalive of 0 becomes none. index_base_ keeps the low 24 bits of local_index
// shifted up 8, so 0x123456 gives indices 0x12345600 to 0x123456FF.
Tunnel::Tunnel(Options options, std::optional<uint16_t> persistent_keepalive, uint32_t local_index)
    : clock_(std::move(options.clock)),
      random_(std::move(options.random)),
      limiter_(std::move(options.rate_limiter)),
      keepalive_(persistent_keepalive && *persistent_keepalive > 0 ? persistent_keepalive : std::nullopt),
      index_base_((local_index & 0xffffff) << 8) {
  if (!limiter_) limiter_ = std::make_shared<RateLimiter>(RateLimiter::kDefaultHandshakesPerSecond, clock_, random_);
  random_->fill(std::span<uint8_t>(&index_counter_, 1));
}

Tunnel::~Tunnel() = default;

// At most five indices are in use at once (three sessions, the pending initiation and our last
// response), so the loop finds a free one within six tries.
uint32_t Tunnel::next_index() {
  // Skip the indices still in use so that a datagram always finds its own session.
  for (int i = 0; i < kIndicesPerPeer; ++i) {
    const uint32_t idx = index_base_ | index_counter_++;
    const bool used = (current_ && current_->local_index == idx) || (previous_ && previous_->local_index == idx) ||
                      (next_ && next_->local_index == idx) || (pending_ && pending_->state.local_index == idx) ||
                      (response_index_ && *response_index_ == idx);
    if (!used) return idx;
  }
  return index_base_ | index_counter_++;
}

bool Tunnel::usable_for_sending(const Session& s) const {
  return s.send_counter < kRejectAfterMessages && now() - s.created < kRejectAfterTime;
}

Tunnel::Session* Tunnel::sending_session() {
  return current_ && usable_for_sending(*current_) ? current_.get() : nullptr;
}

std::optional<Tunnel::SendTicket> Tunnel::reserve_on(Session& s, size_t packet_len, size_t dst_capacity) {
  // Rounds up to a multiple of 16: 0 stays 0 (a keepalive), 1 becomes 16, and 1420 becomes 1424.
  const size_t padded = (packet_len + 15) & ~size_t{15};
  const size_t need = hs::kTransportHeaderLen + padded + crypto::kTagLen;
  if (dst_capacity < need) return std::nullopt;
  // Capacity is checked first, so a too-small dst consumes no counter; once reserved, the counter
  // is spent even if seal never runs.
  SendTicket ticket{s.send_key, s.remote_index, s.send_counter++, padded};

  const auto t = now();
  last_sent_ = t;
  // Any send clears the owed keepalive. Only a non-empty packet starts the unanswered-data clock,
  // and only if it is not already running.
  owe_keepalive_since_.reset();
  if (packet_len > 0 && !unanswered_data_since_) unanswered_data_since_ = t;
  // Only the initiator rekeys on age, so that both ends do not start a handshake at once.
  if (s.send_counter >= kRekeyAfterMessages || (s.initiator && t - s.created >= kRekeyAfterTime)) {
    rekey_wanted_ = true;
  }
  tx_bytes_ += need;
  return ticket;
}

std::optional<Tunnel::SendTicket> Tunnel::reserve_send(size_t packet_len, size_t dst_capacity) {
  Session* s = sending_session();
  if (s == nullptr) return std::nullopt;
  return reserve_on(*s, packet_len, dst_capacity);
}

TunnResult Tunnel::seal(const SendTicket& ticket, std::span<const uint8_t> packet, std::span<uint8_t> dst) {
  const size_t need = hs::kTransportHeaderLen + ticket.padded + crypto::kTagLen;
  // The packet may not exceed the length the ticket reserved, and dst must hold the header, the
  // padded body and the tag.
  if (packet.size() > ticket.padded || dst.size() < need) return TunnResult::fail(Error::destination_buffer_too_small);
  uint8_t* out = dst.data();
  hs::store_le32(out, hs::kTypeTransport);
  hs::store_le32(out + 4, ticket.remote_index);
  hs::store_le64(out + 8, ticket.counter);
  uint8_t* body = out + hs::kTransportHeaderLen;
  if (!packet.empty()) std::memmove(body, packet.data(), packet.size());
  std::memset(body + packet.size(), 0, ticket.padded - packet.size());
  // Encrypts the padded body in place, with the ticket's counter as nonce and no associated data.
  crypto::aead_seal(body, ticket.key.data(), ticket.counter, Bytes(body, ticket.padded), Bytes());
  return TunnResult::network(dst.first(need));
}

TunnResult Tunnel::seal_transport(Session& s, std::span<const uint8_t> packet, std::span<uint8_t> dst) {
  auto ticket = reserve_on(s, packet.size(), dst.size());
  if (!ticket) return TunnResult::fail(Error::destination_buffer_too_small);
  return seal(*ticket, packet, dst);
}

// mac1 covers everything before it under mac1_key. mac2 covers everything before it under a cookie
// received less than 120 s ago, and is zeroed otherwise. The mac1 copy lets a later cookie reply
// be opened.
bool Tunnel::add_macs(uint8_t* msg, size_t len, const Key& mac1_key,
                      std::array<uint8_t, crypto::kMacLen>* mac1_out) {
  uint8_t* mac1 = msg + hs::mac1_offset(len);
  uint8_t* mac2 = msg + hs::mac2_offset(len);
  if (!crypto::mac(Bytes(mac1_key), {Bytes(msg, hs::mac1_offset(len))}, mac1)) return false;
  if (mac1_out != nullptr) std::memcpy(mac1_out->data(), mac1, crypto::kMacLen);
  if (cookie_ && now() - cookie_received_ < kCookieLife) {
    return crypto::mac(Bytes(*cookie_), {Bytes(msg, hs::mac2_offset(len))}, mac2);
  }
  std::memset(mac2, 0, crypto::kMacLen);
  return true;
}

// Records the initiation as pending_ and schedules the retry. attempt_started_ is set only by the
// first initiation of an attempt, so the 90 s give-up in update_timers counts across retries.
TunnResult Tunnel::start_handshake(std::span<uint8_t> dst, bool retry) {
  if (dst.size() < hs::kInitiationLen) return TunnResult::fail(Error::destination_buffer_too_small);
  const auto t = now();
  // At most one initiation per REKEY_TIMEOUT, except the timer's own retries.
  if (!retry && pending_ && t - pending_->sent_at < kRekeyTimeout) return TunnResult::done();
  Pending p;
  const uint32_t idx = next_index();
  if (!hs::write_initiation(id_, *random_, hs::tai64n(clock_->now_system().time_since_epoch()), idx, p.state, dst.data())) {
    return TunnResult::fail(Error::crypto_failure);
  }
  if (!add_macs(dst.data(), hs::kInitiationLen, id_.mac1_key_peer, &p.mac1)) {
    return TunnResult::fail(Error::crypto_failure);
  }
  p.sent_at = t;
  // Replacing pending_ discards the older initiation's state, so a response to it no longer
  // matches an index.
  pending_ = std::move(p);
  if (!attempt_started_) attempt_started_ = t;
  uint8_t r[2];
  random_->fill(r);
  // Two random bytes give 0 to 65535, reduced modulo 334: bytes 0x10 then 0x02 give 528 % 334 =
  // 194 ms.
  const auto jitter = std::chrono::milliseconds((r[0] | r[1] << 8) % kRekeyTimeoutJitterMax.count());
  retry_at_ = t + kRekeyTimeout + jitter;
  rekey_wanted_ = false;
  last_sent_ = t;
  tx_bytes_ += hs::kInitiationLen;
  return TunnResult::network(dst.first(hs::kInitiationLen));
}

// Returns nothing when the message may go on to the curve work, and otherwise the result to
// return. Only a message whose mac1 verifies counts toward the load. Under load, mac2 must match
// the cookie for src, or the sender gets a cookie reply.
std::optional<TunnResult> Tunnel::check_macs(const std::optional<SourceAddress>& src, std::span<const uint8_t> msg,
                                             uint32_t sender_index, std::span<uint8_t> dst) {
  const size_t len = msg.size();
  uint8_t expected[crypto::kMacLen];
  if (!crypto::mac(Bytes(id_.mac1_key_own), {msg.first(hs::mac1_offset(len))}, expected)) {
    return TunnResult::fail(Error::crypto_failure);
  }
  if (!crypto::equal(Bytes(expected), msg.subspan(hs::mac1_offset(len), crypto::kMacLen))) {
    return TunnResult::fail(Error::invalid_mac);
  }
  if (!limiter_->under_load()) return std::nullopt;
  // Under load only a sender that proves its address with our cookie gets the curve work.
  const auto cookie = limiter_->cookie_for(src);
  if (!cookie || !crypto::mac(Bytes(*cookie), {msg.first(hs::mac2_offset(len))}, expected)) {
    return TunnResult::fail(Error::crypto_failure);
  }
  if (crypto::equal(Bytes(expected), msg.subspan(hs::mac2_offset(len), crypto::kMacLen))) return std::nullopt;

  if (dst.size() < hs::kCookieReplyLen) return TunnResult::fail(Error::destination_buffer_too_small);
  uint8_t* out = dst.data();
  hs::store_le32(out, hs::kTypeCookieReply);
  hs::store_le32(out + 4, sender_index);
  // The reply carries a random nonce after the header and, at offset 32, the cookie sealed with
  // the received mac1 as associated data, which ties it to that one message.
  random_->fill(std::span<uint8_t>(out + 8, crypto::kXNonceLen));
  crypto::xaead_seal(out + 32, id_.cookie_key_own.data(), out + 8, Bytes(*cookie),
                     msg.subspan(hs::mac1_offset(len), crypto::kMacLen));
  last_sent_ = now();
  tx_bytes_ += hs::kCookieReplyLen;
  return TunnResult::network(dst.first(hs::kCookieReplyLen));
}

// Acts as responder. The initiation is read and its timestamp checked before a response is
// written, and the new keys wait in next_ rather than becoming current_.
TunnResult Tunnel::on_initiation(const std::optional<SourceAddress>& src, std::span<const uint8_t> msg,
                                 std::span<uint8_t> dst) {
  if (auto r = check_macs(src, msg, hs::load_le32(msg.data() + 4), dst)) return *r;
  hs::InitiationSeen seen;
  if (auto e = hs::read_initiation(id_, msg.data(), seen); e != hs::ReadError::none) return read_error(e);
  // TAI64N is big-endian, so byte order is time order; equal means a replayed initiation.
  if (last_timestamp_ && std::memcmp(seen.timestamp.data(), last_timestamp_->data(), hs::kTimestampLen) <= 0) {
    return TunnResult::fail(Error::wrong_tai64n_timestamp);
  }
  if (dst.size() < hs::kResponseLen) return TunnResult::fail(Error::destination_buffer_too_small);
  hs::SessionKeys keys;
  const uint32_t idx = next_index();
  if (!hs::write_response(id_, *random_, seen, idx, dst.data(), keys)) return TunnResult::fail(Error::crypto_failure);
  if (!add_macs(dst.data(), hs::kResponseLen, id_.mac1_key_peer, &response_mac1_)) {
    return TunnResult::fail(Error::crypto_failure);
  }

  const auto t = now();
  // Recorded only after the response was written, so a failure above leaves the initiation
  // acceptable again.
  last_timestamp_ = seen.timestamp;
  // The responder may not send on the new session until the initiator has used it.
  next_ = std::make_unique<Session>(keys, t, false, ++session_serial_);
  // Lets a cookie reply and the RTT refer to this response; an unconfirmed next_ from an earlier
  // initiation is simply replaced.
  response_index_ = idx;
  response_sent_at_ = t;
  last_session_made_ = t;
  unanswered_data_since_.reset();
  last_sent_ = t;
  rx_bytes_ += msg.size();
  tx_bytes_ += hs::kResponseLen;
  return TunnResult::network(dst.first(hs::kResponseLen));
}

TunnResult Tunnel::on_response(const std::optional<SourceAddress>& src, std::span<const uint8_t> msg,
                               std::span<uint8_t> dst) {
  // The receiver index at bytes 8 to 11 must name the pending initiation; this is checked before
  // any MAC work.
  if (!pending_ || hs::load_le32(msg.data() + 8) != pending_->state.local_index) {
    return TunnResult::fail(Error::wrong_index);
  }
  if (auto r = check_macs(src, msg, hs::load_le32(msg.data() + 4), dst)) return *r;
  hs::SessionKeys keys;
  if (auto e = hs::read_response(id_, pending_->state, msg.data(), keys); e != hs::ReadError::none) {
    return read_error(e);
  }
  const auto t = now();
  rtt_ms_ = millis_between(pending_->sent_at, t);
  // As initiator, the new session sends at once. The old current_ keeps receiving as previous_,
  // and the RTT runs from when this initiation was sent.
  previous_ = std::move(current_);
  current_ = std::make_unique<Session>(keys, t, true, ++session_serial_);
  pending_.reset();
  attempt_started_.reset();
  rekey_wanted_ = false;
  last_session_made_ = t;
  unanswered_data_since_.reset();
  rx_bytes_ += msg.size();
  // Key confirmation: the responder starts sending once it has seen the session used.
  return seal_transport(*current_, {}, dst);
}

// Looks for the receiver in the pending initiation, then in our last response. The cookie in bytes
// 32 to 63 is opened with the mac1 we sent in that message, so a reply to any older message fails.
TunnResult Tunnel::on_cookie_reply(std::span<const uint8_t> msg) {
  const uint32_t receiver = hs::load_le32(msg.data() + 4);
  const uint8_t* mac1 = nullptr;
  if (pending_ && receiver == pending_->state.local_index) {
    mac1 = pending_->mac1.data();
  } else if (response_index_ && receiver == *response_index_) {
    mac1 = response_mac1_.data();
  } else {
    return TunnResult::fail(Error::wrong_index);
  }
  std::array<uint8_t, crypto::kMacLen> cookie{};
  if (!crypto::xaead_open(cookie.data(), id_.cookie_key_peer.data(), msg.data() + 8, msg.subspan(32, 32),
                          Bytes(mac1, crypto::kMacLen))) {
    return TunnResult::fail(Error::invalid_aead_tag);
  }
  // The next initiation, sent when the retry timer fires, carries the cookie in mac2.
  cookie_ = cookie;
  cookie_received_ = now();
  rx_bytes_ += msg.size();
  return TunnResult::done();
}

// Only reads state: it finds the session by receiver index among all three, then checks age and
// the replay window without decrypting, so a refused message changes nothing.
Tunnel::OpenStep Tunnel::begin_open(std::span<const uint8_t> datagram, OpenTicket& ticket, TunnResult& rejected) {
  if (datagram.size() < hs::kTransportMinLen || hs::load_le32(datagram.data()) != hs::kTypeTransport) {
    return OpenStep::not_transport;
  }
  const uint32_t receiver = hs::load_le32(datagram.data() + 4);
  const uint64_t counter = hs::load_le64(datagram.data() + 8);
  Session* s = nullptr;
  for (auto* p : {&current_, &previous_, &next_}) {
    if (*p && (*p)->local_index == receiver) s = p->get();
  }
  if (s == nullptr) {
    rejected = TunnResult::fail(Error::wrong_index);
    return OpenStep::rejected;
  }
  if (now() - s->created >= kRejectAfterTime) {
    rejected = TunnResult::fail(Error::connection_expired);
    return OpenStep::rejected;
  }
  switch (s->replay.check(counter)) {
    case ReplayWindow::Verdict::out_of_window: rejected = TunnResult::fail(Error::invalid_counter); return OpenStep::rejected;
    case ReplayWindow::Verdict::duplicate: rejected = TunnResult::fail(Error::duplicate_counter); return OpenStep::rejected;
    case ReplayWindow::Verdict::fresh: break;
  }
  ticket.key = s->recv_key;
  ticket.local_index = receiver;
  ticket.session_serial = s->serial;
  ticket.counter = counter;
  return OpenStep::open;
}

bool Tunnel::open(const OpenTicket& ticket, std::span<const uint8_t> datagram, std::span<uint8_t> dst) {
  // dst must hold datagram.size() - 32 bytes: a 1472-byte datagram decrypts to 1440.
  if (datagram.size() < hs::kTransportMinLen || dst.size() < datagram.size() - hs::kTransportMinLen) return false;
  return crypto::aead_open(dst.data(), ticket.key.data(), ticket.counter, datagram.subspan(hs::kTransportHeaderLen),
                           Bytes());
}

// Finding the session again by index and serial refuses one replaced since begin_open. accept
// refuses a counter that another open of the same message already took.
TunnResult Tunnel::finish_open(const OpenTicket& ticket, size_t datagram_len, std::span<uint8_t> plain) {
  Session* s = nullptr;
  for (auto* p : {&current_, &previous_, &next_}) {
    if (*p && (*p)->local_index == ticket.local_index && (*p)->serial == ticket.session_serial) s = p->get();
  }
  if (s == nullptr) return TunnResult::fail(Error::wrong_index);
  if (!s->replay.accept(ticket.counter)) return TunnResult::fail(Error::duplicate_counter);
  const auto t = now();
  rx_bytes_ += datagram_len;
  unanswered_data_since_.reset();
  if (s == next_.get()) {
    // The initiator used the session we answered: it becomes ours to send on.
    if (response_sent_at_) {
      // For the responder, the RTT runs from our response to the first message on its session.
      rtt_ms_ = millis_between(*response_sent_at_, t);
      response_sent_at_.reset();
    }
    // The old current_ stays as previous_, so messages still in flight on it are received.
    previous_ = std::move(current_);
    current_ = std::move(next_);
  }
  // At 180 - 10 - 5 = 165 s, an initiator still receiving on this session asks for a rekey before
  // it expires.
  if (s == current_.get() && s->initiator && t - s->created >= kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout) {
    rekey_wanted_ = true;
  }
  const size_t plain_len = plain.size();
  if (plain_len == 0) return TunnResult::done();  // a keepalive
  // A non-empty packet owes a keepalive, which any send clears.
  if (!owe_keepalive_since_) owe_keepalive_since_ = t;

  TunnResult r;
  const uint8_t* p = plain.data();
  const unsigned version = p[0] >> 4;
  // The total length at bytes 2 and 3 must cover the 20-byte header and fit the data; bytes past
  // it are padding and are dropped. The source is at bytes 12 to 15.
  if (version == 4 && plain_len >= 20) {
    const size_t total = load_be16(p + 2);
    if (total < 20 || total > plain_len) return TunnResult::fail(Error::invalid_packet);
    r.kind = ResultKind::write_to_tunnel_v4;
    r.data = plain.first(total);
    std::memcpy(r.source.data(), p + 12, 4);
  } else if (version == 6 && plain_len >= 40) {
    // The length is the payload length at bytes 4 and 5 plus the 40-byte header, so a payload of
    // 1240 gives 1280. The source is at bytes 8 to 23.
    const size_t total = size_t{load_be16(p + 4)} + 40;
    if (total > plain_len) return TunnResult::fail(Error::invalid_packet);
    r.kind = ResultKind::write_to_tunnel_v6;
    r.data = plain.first(total);
    std::memcpy(r.source.data(), p + 8, 16);
  } else {
    // Reached after the counter was accepted, so its counter is spent and its bytes are already in
    // rx_bytes_.
    return TunnResult::fail(Error::invalid_packet);
  }
  return r;
}

TunnResult Tunnel::on_transport(std::span<const uint8_t> msg, std::span<uint8_t> dst) {
  OpenTicket ticket;
  TunnResult rejected;
  if (begin_open(msg, ticket, rejected) != OpenStep::open) return rejected;
  const size_t plain_len = msg.size() - hs::kTransportMinLen;
  if (dst.size() < plain_len) return TunnResult::fail(Error::destination_buffer_too_small);
  if (!open(ticket, msg, dst)) return TunnResult::fail(Error::invalid_aead_tag);
  return finish_open(ticket, msg.size(), dst.first(plain_len));
}

// Sends one packet per call. A packet leaves the queue only when sealing produced a datagram, so a
// too-small dst keeps it.
TunnResult Tunnel::flush_queue(std::span<uint8_t> dst) {
  Session* s = sending_session();
  if (s == nullptr || queue_.empty()) return TunnResult::done();
  TunnResult r = seal_transport(*s, queue_.front(), dst);
  if (r.kind == ResultKind::write_to_network) queue_.pop_front();
  return r;
}

void Tunnel::queue_packet(std::span<const uint8_t> packet) {
  if (queue_.size() >= kMaxQueuedPackets) queue_.pop_front();
  queue_.emplace_back(packet.begin(), packet.end());
}

// Drops every session and its keys, the pending handshake, the cookie, the queue and the timer
// state.
void Tunnel::wipe_all() {
  current_.reset();
  previous_.reset();
  next_.reset();
  pending_.reset();
  attempt_started_.reset();
  rekey_wanted_ = false;
  response_index_.reset();
  response_sent_at_.reset();
  cookie_.reset();
  queue_.clear();
  unanswered_data_since_.reset();
  owe_keepalive_since_.reset();
  last_session_made_.reset();
  // last_timestamp_ stays: forgetting it would let an old initiation be replayed.
}

TunnResult Tunnel::encapsulate(std::span<const uint8_t> packet, std::span<uint8_t> dst) {
  if (Session* s = sending_session()) return seal_transport(*s, packet, dst);
  if (!packet.empty()) queue_packet(packet);
  // We just answered the peer's initiation: its first message will make that session usable,
  // so wait for it rather than start a second handshake.
  if (next_ && response_sent_at_ && now() - *response_sent_at_ < kRekeyTimeout) return TunnResult::done();
  // start_handshake itself returns done when an initiation went out less than 5 s ago.
  return start_handshake(dst, false);
}

TunnResult Tunnel::decapsulate(const std::optional<SourceAddress>& src, std::span<const uint8_t> datagram,
                               std::span<uint8_t> dst) {
  if (datagram.empty()) return flush_queue(dst);
  if (datagram.size() < 4) return TunnResult::fail(Error::invalid_packet);
  const size_t n = datagram.size();
  // Each type is taken only at its exact length (transport: at least the minimum); anything else
  // is invalid_packet.
  switch (hs::load_le32(datagram.data())) {
    case hs::kTypeInitiation:
      if (n == hs::kInitiationLen) return on_initiation(src, datagram, dst);
      break;
    case hs::kTypeResponse:
      if (n == hs::kResponseLen) return on_response(src, datagram, dst);
      break;
    case hs::kTypeCookieReply:
      if (n == hs::kCookieReplyLen) return on_cookie_reply(datagram);
      break;
    case hs::kTypeTransport:
      if (n >= hs::kTransportMinLen) return on_transport(datagram, dst);
      break;
    default: break;
  }
  return TunnResult::fail(Error::invalid_packet);
}

// Checks in order and returns at the first outcome: wipe, retry or give-up, requested rekey,
// unanswered data, owed keepalive, persistent keepalive, then queued data.
TunnResult Tunnel::update_timers(std::span<uint8_t> dst) {
  const auto t = now();
  // Wiping does not return, so the rest of this call sees an empty tunnel.
  if (last_session_made_ && t - *last_session_made_ >= kWipeAfterTime) wipe_all();

  if (pending_ && t >= retry_at_) {
    // After 90 s of attempts without a response, the attempt ends with connection_expired.
    if (attempt_started_ && t - *attempt_started_ >= kRekeyAttemptTime) {
      // Give up until there is something to send again; what waited for this handshake goes.
      pending_.reset();
      attempt_started_.reset();
      queue_.clear();
      unanswered_data_since_.reset();
      return TunnResult::fail(Error::connection_expired);
    }
    return start_handshake(dst, true);
  }
  if (rekey_wanted_) {
    if (!pending_) return start_handshake(dst, false);
    // A rekey wanted while a handshake is pending is dropped; that handshake yields the new
    // session.
    rekey_wanted_ = false;
  }
  // Data went out and nothing came back for KEEPALIVE_TIMEOUT + REKEY_TIMEOUT: start afresh.
  if (unanswered_data_since_ && t - *unanswered_data_since_ >= kKeepaliveTimeout + kRekeyTimeout) {
    unanswered_data_since_.reset();
    // The clock is reset even with a handshake pending, so the check fires again only after
    // another 15 s.
    if (!pending_) return start_handshake(dst, false);
  }
  Session* s = sending_session();
  if (s && owe_keepalive_since_ && t - *owe_keepalive_since_ >= kKeepaliveTimeout) {
    return seal_transport(*s, {}, dst);
  }
  // With nothing sent for the interval, or ever, an empty transport message goes out, or a
  // handshake when there is no session.
  if (keepalive_ && (!last_sent_ || t - *last_sent_ >= std::chrono::seconds(*keepalive_))) {
    if (s) return seal_transport(*s, {}, dst);
    if (!pending_) return start_handshake(dst, false);
  }
  if (s && !queue_.empty()) return flush_queue(dst);
  return TunnResult::done();
}

Stats Tunnel::stats() const {
  Stats st;
  if (current_) {
    st.time_since_last_handshake = now() - current_->created;
    st.estimated_loss = current_->replay.loss();
  }
  st.tx_bytes = tx_bytes_;
  st.rx_bytes = rx_bytes_;
  st.estimated_rtt_ms = rtt_ms_;
  return st;
}

}  // namespace pelnira::wireguard

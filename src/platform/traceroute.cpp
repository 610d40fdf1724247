/*
 * Runs an ICMP traceroute in rounds and keeps per-hop statistics. Tracer::create checks the
 * configuration and wraps an echo port in a PortChannel, whose source address is found once by
 * route_source. Tracer::run repeats run_round, which sends one probe per TTL within an in-flight
 * limit, matches replies by echo sequence, and ends on a time limit or once the end of the path
 * has answered. Each round's results go into the HopTable under its mutex, so snapshot can be read
 * from another thread while the trace runs. target_ttl_ lasts across rounds and narrows later
 * ones.
 */
#include "platform/traceroute.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "platform/icmp.hpp"

namespace pelnira::platform::traceroute {

namespace {

// Header sizes for the payload length: packet_size minus the IP header minus the ICMP header, so
// the default 84 over IPv4 leaves 84 - 20 - kIcmpHeader bytes.
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kIcmpHeader = icmp::kHeaderSize;

// Adapts an echo port to ProbeChannel and reports the source address computed once when the
// channel opened.
class PortChannel final : public ProbeChannel {
 public:
  PortChannel(std::unique_ptr<icmp::EchoPort> port, std::optional<IpAddr> source)
      : port_(std::move(port)), source_(source) {}
  util::Status send(const icmp::Echo& probe) override { return port_->send(probe); }
  std::optional<icmp::EchoAnswer> receive(std::chrono::milliseconds timeout) override {
    return port_->receive(timeout);
  }
  std::optional<IpAddr> source_addr() const override { return source_; }

 private:
  std::unique_ptr<icmp::EchoPort> port_;
  std::optional<IpAddr> source_;
};

// The address the system would send from towards `target`: a connected UDP socket sends nothing.
std::optional<IpAddr> route_source(const IpAddr& target) {
  // Connecting a UDP socket only makes the kernel pick a route and a local address. The port is
  // needed to fill the socket address.
  const int family = target.v6 ? AF_INET6 : AF_INET;
  const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_storage to{};
  socklen_t len;
  if (target.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&to);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(33434);
    std::memcpy(&s6->sin6_addr, target.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&to);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(33434);
    std::memcpy(&s4->sin_addr, target.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  }
  std::optional<IpAddr> out;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  // getsockname after connect yields the local address the route chose. Any failure leaves the
  // result empty.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), len) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    if (local.ss_family == AF_INET6)
      out = IpAddr::from_v6(reinterpret_cast<sockaddr_in6*>(&local)->sin6_addr);
    else if (local.ss_family == AF_INET)
      out = IpAddr::from_v4(reinterpret_cast<sockaddr_in*>(&local)->sin_addr);
  }
  ::close(fd);
  return out;
}

}  // namespace

HopStats& HopTable::hop(uint8_t ttl) {
  auto fresh = [](unsigned t) {
    HopStats h;
    h.ttl = static_cast<uint8_t>(t);
    return h;
  };
  if (hops_.empty()) hops_.push_back(fresh(ttl));
  while (ttl < hops_.front().ttl) hops_.insert(hops_.begin(), fresh(hops_.front().ttl - 1u));
  while (ttl > hops_.back().ttl) hops_.push_back(fresh(hops_.back().ttl + 1u));
  return hops_[ttl - hops_.front().ttl];
}

// Every probe counts as sent; an empty rtt is a loss. samples keeps only the newest max_samples_
// entries. jitter is the gap to the previous reply: 10 ms then 14 ms gives 4 ms.
void HopTable::add_probe(uint8_t ttl, const std::optional<IpAddr>& from, const std::optional<Duration>& rtt) {
  std::lock_guard lock(m_);
  HopStats& h = hop(ttl);
  ++h.sent;
  h.samples.push_back(rtt);
  while (h.samples.size() > max_samples_) h.samples.pop_front();
  if (!rtt) return;
  ++h.recv;
  h.total += *rtt;
  if (h.last) h.jitter = *rtt > *h.last ? *rtt - *h.last : *h.last - *rtt;
  h.last = rtt;
  if (!h.best || *rtt < *h.best) h.best = rtt;
  if (!h.worst || *rtt > *h.worst) h.worst = rtt;
  // Addresses are kept without duplicates, in the order they first answered.
  if (from && std::find(h.addrs.begin(), h.addrs.end(), *from) == h.addrs.end()) h.addrs.push_back(*from);
}

// Touching both ends is enough, because hop fills every TTL in between.
void HopTable::cover(uint8_t first, uint8_t last) {
  std::lock_guard lock(m_);
  if (first > last) return;
  hop(first);
  hop(last);
}

// Used once the target's TTL is known, so hops past it disappear from snapshots.
void HopTable::truncate_after(uint8_t ttl) {
  std::lock_guard lock(m_);
  while (!hops_.empty() && hops_.back().ttl > ttl) hops_.pop_back();
}

// Returns a copy made under the lock.
Snapshot HopTable::snapshot() const {
  std::lock_guard lock(m_);
  return Snapshot{hops_};
}

util::Result<std::unique_ptr<ProbeChannel>> open_echo_channel(const Config& config) {
  auto port = icmp::open_echo_port(config.target.v6);
  if (!port.ok()) return util::err("cannot open a raw ICMP socket: " + port.error());
  std::unique_ptr<ProbeChannel> ch = std::make_unique<PortChannel>(std::move(*port), route_source(config.target));
  return ch;
}

Tracer::Tracer(Config config, std::unique_ptr<ProbeChannel> channel)
    : config_(std::move(config)),
      channel_(std::move(channel)),
      table_(config_.max_samples),
      sequence_(config_.initial_sequence),
      payload_len_(config_.packet_size - (config_.target.v6 ? kIpv6Header : kIpv4MinHeader) - kIcmpHeader) {}

// Only this overload caps packet_size at 1500. The lower bound is checked again in the overload
// below.
util::Result<std::unique_ptr<Tracer>> Tracer::create(const Config& config) {
  const size_t headers = (config.target.v6 ? kIpv6Header : kIpv4MinHeader) + kIcmpHeader;
  if (config.packet_size < headers || config.packet_size > 1500)
    return util::err(fmt::format("packet size {} is out of range ({} to 1500)", config.packet_size, headers));
  auto channel = open_echo_channel(config);
  if (!channel) return channel.take_error();
  return create(config, std::move(*channel));
}

// A first_ttl of 0 and a zero in-flight limit are rejected here. Because packet_size is at least
// the headers, the constructor's payload subtraction cannot go below zero.
util::Result<std::unique_ptr<Tracer>> Tracer::create(const Config& config, std::unique_ptr<ProbeChannel> channel) {
  if (config.protocol != Protocol::Icmp) return util::err("only ICMP probes are supported");
  if (config.first_ttl == 0 || config.first_ttl > config.max_ttl)
    return util::err(fmt::format("first TTL {} must lie between 1 and the maximum TTL {}", config.first_ttl,
                                 config.max_ttl));
  if (config.max_inflight == 0) return util::err("at least one probe must be allowed in flight");
  if (config.min_round_duration > config.max_round_duration)
    return util::err("the minimum round duration exceeds the maximum");
  if (!config.privileged) return util::err("ICMP probes need privileged mode");
  const size_t headers = (config.target.v6 ? kIpv6Header : kIpv4MinHeader) + kIcmpHeader;
  if (config.packet_size < headers) return util::err(fmt::format("packet size {} is below {}", config.packet_size, headers));
  return std::unique_ptr<Tracer>(new Tracer(config, std::move(channel)));
}

// Returns the current sequence, then advances. After 0xffff it wraps to initial_sequence, so with
// the default of 33434 the sequence 65535 is followed by 33434.
uint16_t Tracer::next_sequence() {
  const uint16_t s = sequence_;
  // Wrap back to the start well before 0: a round never holds more than 255 probes.
  sequence_ = sequence_ == 0xffff ? config_.initial_sequence : static_cast<uint16_t>(sequence_ + 1);
  return s;
}

// With no max_rounds this loops until stop returns true. stop is checked before each round, and
// the first failing round ends the run with its error.
util::Status Tracer::run(const RoundCallback& on_round, const std::function<bool()>& stop) {
  for (uint64_t done = 0; !config_.max_rounds || done < *config_.max_rounds; ++done) {
    if (stop && stop()) break;
    auto round = run_round();
    if (!round) return round.take_error();
    on_round(*round);
  }
  return {};
}

util::Result<Round> Tracer::run_round() {
  const auto start = Clock::now();
  const uint8_t first = config_.first_ttl;
  // Once the target has answered, later rounds probe no deeper than its TTL.
  const uint8_t upper = target_ttl_ ? std::min(*target_ttl_, config_.max_ttl) : config_.max_ttl;
  struct Slot {
    ProbeInfo info;
  };
  // One slot per TTL from first to upper, at index ttl minus first.
  std::vector<Slot> slots;
  for (unsigned t = first; t <= upper; ++t) {
    Slot s{};
    s.info.ttl = static_cast<uint8_t>(t);
    slots.push_back(s);
  }
  // Maps each sent probe's sequence to its slot, so replies find their probe.
  std::map<uint16_t, size_t> by_sequence;
  unsigned next = first;
  unsigned inflight = 0;
  std::optional<uint8_t> found;  // lowest TTL the target (or the end of the path) answered in this round
  Clock::time_point found_at{};
  unsigned sent = 0;
  std::string send_error;

  // The limit shrinks to the lowest end-of-path TTL, so no deeper probes are sent after it.
  auto limit = [&] { return found ? *found : upper; };
  // Resolved means every TTL up to the limit has been tried and none of them is still awaited.
  auto all_resolved = [&] {
    if (next <= limit()) return false;
    for (const auto& s : slots)
      if (s.info.ttl <= limit() && s.info.state == ProbeState::Awaited) return false;
    return true;
  };

  for (;;) {
    // Fills up to max_inflight. Each reply frees room, so the next TTLs go out on later passes of
    // the outer loop.
    while (next <= limit() && inflight < config_.max_inflight) {
      Slot& s = slots[next - first];
      s.info.sequence = next_sequence();
      icmp::Echo probe;
      probe.target = config_.target;
      probe.identifier = config_.trace_identifier;
      probe.sequence = s.info.sequence;
      probe.size = static_cast<uint16_t>(payload_len_);
      probe.pattern = config_.payload_pattern;
      probe.ttl = s.info.ttl;
      probe.tos = config_.tos;
      // An answer after its round is not counted.
      probe.timeout = config_.max_round_duration;
      if (auto st = channel_->send(probe); st) {
        s.info.state = ProbeState::Awaited;
        by_sequence[s.info.sequence] = next - first;
        ++inflight;
        ++sent;
      } else {
        s.info.state = ProbeState::Failed;
        send_error = st.error();
      }
      ++next;
    }
    // Nothing of the round could be sent (no route, say): the trace cannot go on.
    if (sent == 0 && !send_error.empty()) return util::err("cannot send a probe: " + send_error);
    const auto now = Clock::now();
    const auto elapsed = now - start;
    // A hard stop at max_round_duration. With the defaults, min and max are both 1000 ms, so this
    // fires first and the early exit below never ends a round sooner.
    if (elapsed >= config_.max_round_duration) break;
    if (elapsed >= config_.min_round_duration &&
        (all_resolved() || (found && now >= found_at + config_.grace_duration)))
      break;
    // Rounded up so the wait never reaches zero before the round ends. read_timeout caps it so
    // sending and stopping are re-checked often.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(config_.max_round_duration - elapsed);
    auto reply = channel_->receive(std::min(config_.read_timeout, left));
    // Replies with another identifier or an unknown sequence are dropped, and so are duplicates
    // for an already completed slot.
    if (!reply || reply->identifier != config_.trace_identifier) continue;
    auto it = by_sequence.find(reply->sequence);
    if (it == by_sequence.end()) continue;
    Slot& s = slots[it->second];
    if (s.info.state != ProbeState::Awaited) continue;
    s.info.state = ProbeState::Complete;
    s.info.from = reply->from;
    s.info.rtt = reply->round_trip;
    --inflight;
    // The end of the path is a reply from the target or an unreachable. The lowest such TTL wins,
    // and found_at moves only when found is lowered.
    const bool end_of_path = reply->from == config_.target || reply->kind == icmp::AnswerKind::Unreachable;
    if (end_of_path && (!found || s.info.ttl < *found)) {
      found = s.info.ttl;
      found_at = Clock::now();
    }
  }

  Round round;
  // Without an answer from the end of the path, the count reaches the last TTL tried. For example,
  // first 1 and upper 30 end with next at 31, which gives 30.
  const uint8_t counted_to = found ? *found : static_cast<uint8_t>(std::max<unsigned>(first, next - 1));
  for (auto& s : slots) {
    // Probes past counted_to are marked skipped. At or below it, awaited probes count as losses,
    // while failed probes are not folded in.
    if (s.info.ttl > counted_to && s.info.state != ProbeState::NotSent) s.info.state = ProbeState::Skipped;
    if (s.info.ttl <= counted_to && (s.info.state == ProbeState::Complete || s.info.state == ProbeState::Awaited))
      table_.add_probe(s.info.ttl, s.info.from, s.info.rtt);
    round.probes.push_back(s.info);
  }
  if (found) {
    // target_ttl_ only ever decreases, and the table is cut to it.
    target_ttl_ = target_ttl_ ? std::min(*target_ttl_, *found) : *found;
    table_.truncate_after(*target_ttl_);
  }
  // Gives every TTL up to the counted limit an entry, so hops that never answered still appear in
  // snapshots.
  table_.cover(first, std::min<uint8_t>(counted_to, target_ttl_.value_or(counted_to)));
  round.largest_ttl = counted_to;
  return round;
}

}  // namespace pelnira::platform::traceroute

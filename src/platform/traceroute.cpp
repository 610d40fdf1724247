#include "platform/traceroute.hpp"

#include <arpa/inet.h>
#include <net/if.h>  // before <linux/icmp.h>, which would otherwise clash with it under Asio
#include <linux/icmp.h>
#include <netinet/icmp6.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "platform/icmp.hpp"
#include "platform/os_error.hpp"
#include "util/ip_text.hpp"

namespace pelnira::platform::traceroute {

namespace {

constexpr uint8_t kIcmpEchoReply = icmp::kEchoReply;
constexpr uint8_t kIcmpUnreachable = icmp::kDestinationUnreachable;
constexpr uint8_t kIcmpEchoRequest = icmp::kEchoRequest;
constexpr uint8_t kIcmpTimeExceeded = icmp::kTimeExceeded;
constexpr uint8_t kIcmp6Unreachable = 1;
constexpr uint8_t kIcmp6TimeExceeded = 3;
constexpr uint8_t kIcmp6EchoRequest = 128;
constexpr uint8_t kIcmp6EchoReply = 129;
constexpr size_t kIpv4MinHeader = 20;
constexpr size_t kIpv6Header = 40;
constexpr size_t kIcmpHeader = icmp::kHeaderSize;
constexpr uint8_t kProtoIcmp = 1;
constexpr uint8_t kProtoIcmp6 = 58;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// The quoted datagram of an ICMPv4 error: our echo request to the target?
std::optional<uint16_t> quoted_v4(std::span<const uint8_t> quoted, const IpAddr& target, uint16_t identifier) {
  if (quoted.size() < kIpv4MinHeader) return std::nullopt;
  if ((quoted[0] >> 4) != 4) return std::nullopt;
  const size_t ihl = static_cast<size_t>(quoted[0] & 0x0f) * 4;
  if (ihl < kIpv4MinHeader || quoted.size() < ihl + kIcmpHeader) return std::nullopt;
  if (quoted[9] != kProtoIcmp) return std::nullopt;
  if (!std::equal(quoted.begin() + 16, quoted.begin() + 20, target.bytes.begin())) return std::nullopt;
  const uint8_t* icmp = quoted.data() + ihl;
  if (icmp[0] != kIcmpEchoRequest || be16(icmp + 4) != identifier) return std::nullopt;
  return be16(icmp + 6);
}

std::optional<uint16_t> quoted_v6(std::span<const uint8_t> quoted, const IpAddr& target, uint16_t identifier) {
  if (quoted.size() < kIpv6Header + kIcmpHeader) return std::nullopt;
  if ((quoted[0] >> 4) != 6 || quoted[6] != kProtoIcmp6) return std::nullopt;
  if (!std::equal(quoted.begin() + 24, quoted.begin() + 40, target.bytes.begin())) return std::nullopt;
  const uint8_t* icmp = quoted.data() + kIpv6Header;
  if (icmp[0] != kIcmp6EchoRequest || be16(icmp + 4) != identifier) return std::nullopt;
  return be16(icmp + 6);
}

class RawChannel final : public ProbeChannel {
 public:
  RawChannel(int fd, const Config& c, std::optional<IpAddr> source) : fd_(fd), config_(c), source_(source) {}
  ~RawChannel() override { ::close(fd_); }

  util::Status send(uint8_t ttl, std::span<const uint8_t> message) override {
    const int hops = ttl;
    sockaddr_storage to{};
    socklen_t len = 0;
    if (config_.target.v6) {
      if (setsockopt(fd_, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) != 0) return util::err(os_error(errno));
      auto* s6 = reinterpret_cast<sockaddr_in6*>(&to);
      s6->sin6_family = AF_INET6;
      std::memcpy(&s6->sin6_addr, config_.target.bytes.data(), 16);
      len = sizeof(sockaddr_in6);
    } else {
      if (setsockopt(fd_, IPPROTO_IP, IP_TTL, &hops, sizeof hops) != 0) return util::err(os_error(errno));
      auto* s4 = reinterpret_cast<sockaddr_in*>(&to);
      s4->sin_family = AF_INET;
      std::memcpy(&s4->sin_addr, config_.target.bytes.data(), 4);
      len = sizeof(sockaddr_in);
    }
    const ssize_t n = ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<sockaddr*>(&to), len);
    if (n < 0) return util::err(os_error(errno));
    return {};
  }

  std::optional<Received> receive(std::chrono::milliseconds timeout) override {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    Received r;
    r.bytes.resize(2048);
    sockaddr_storage from{};
    iovec iov{r.bytes.data(), r.bytes.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT);
    // The stamp is wall-clock time and is moved onto the monotonic clock by how long ago it was.
    // Both clocks are read here together, the wall clock first: a pause between the readings can
    // then only make a round trip read longer, never shorter than the path allows.
    const auto wall_now = std::chrono::system_clock::now();
    r.at = Clock::now();
    if (n <= 0) return std::nullopt;
    r.bytes.resize(static_cast<size_t>(n));
    // The kernel's arrival time, so a reply read after a burst of sends is not counted late.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec ts;
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      const auto arrived = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
      const auto waited = wall_now - arrived;
      if (waited >= std::chrono::system_clock::duration::zero() && waited < std::chrono::seconds(1))
        r.at -= std::chrono::duration_cast<Clock::duration>(waited);
    }
    if (from.ss_family == AF_INET6)
      r.from = IpAddr::from_v6(reinterpret_cast<sockaddr_in6*>(&from)->sin6_addr);
    else
      r.from = IpAddr::from_v4(reinterpret_cast<sockaddr_in*>(&from)->sin_addr);
    return r;
  }

  std::optional<IpAddr> source_addr() const override { return source_; }

 private:
  int fd_;
  Config config_;
  std::optional<IpAddr> source_;
};

// The address the system would send from towards `target`: a connected UDP socket sends nothing.
std::optional<IpAddr> route_source(const IpAddr& target) {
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

IpAddr IpAddr::from_v4(const in_addr& a) {
  IpAddr out;
  std::memcpy(out.bytes.data(), &a, 4);
  return out;
}

IpAddr IpAddr::from_v6(const in6_addr& a) {
  IpAddr out;
  out.v6 = true;
  std::memcpy(out.bytes.data(), &a, 16);
  return out;
}

std::optional<IpAddr> IpAddr::parse(const std::string& text) {
  if (auto a4 = util::parse_ipv4(text)) return from_v4(*a4);
  if (auto a6 = util::parse_ipv6(text)) return from_v6(*a6);
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

std::vector<uint8_t> build_echo_request(bool v6, uint16_t identifier, uint16_t sequence, size_t payload_len,
                                        uint8_t pattern) {
  const std::vector<uint8_t> payload(payload_len, pattern);
  auto m = icmp::build_echo_request(identifier, sequence, payload);
  if (v6) {
    // The same layout as an ICMPv6 echo request; the kernel fills in its checksum.
    m[0] = kIcmp6EchoRequest;
    m[2] = m[3] = 0;
  }
  return m;
}

std::optional<Reply> match_reply(std::span<const uint8_t> packet, const IpAddr& from, const IpAddr& target,
                                 uint16_t identifier) {
  if (from.v6 != target.v6) return std::nullopt;
  std::span<const uint8_t> icmp = packet;
  if (!target.v6) {
    if (packet.size() < kIpv4MinHeader || (packet[0] >> 4) != 4) return std::nullopt;
    const size_t ihl = static_cast<size_t>(packet[0] & 0x0f) * 4;
    if (ihl < kIpv4MinHeader || packet.size() < ihl + kIcmpHeader || packet[9] != kProtoIcmp) return std::nullopt;
    icmp = packet.subspan(ihl);
  }
  if (icmp.size() < kIcmpHeader) return std::nullopt;
  const uint8_t type = icmp[0];
  const auto quoted = icmp.subspan(kIcmpHeader);
  const uint8_t echo_reply = target.v6 ? kIcmp6EchoReply : kIcmpEchoReply;
  const uint8_t time_exceeded = target.v6 ? kIcmp6TimeExceeded : kIcmpTimeExceeded;
  const uint8_t unreachable = target.v6 ? kIcmp6Unreachable : kIcmpUnreachable;
  if (type == echo_reply) {
    if (from != target || be16(icmp.data() + 4) != identifier) return std::nullopt;
    return Reply{Reply::Kind::EchoReply, from, be16(icmp.data() + 6)};
  }
  if (type != time_exceeded && type != unreachable) return std::nullopt;
  auto seq = target.v6 ? quoted_v6(quoted, target, identifier) : quoted_v4(quoted, target, identifier);
  if (!seq) return std::nullopt;
  return Reply{type == time_exceeded ? Reply::Kind::TimeExceeded : Reply::Kind::Unreachable, from, *seq};
}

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
  if (from && std::find(h.addrs.begin(), h.addrs.end(), *from) == h.addrs.end()) h.addrs.push_back(*from);
}

void HopTable::cover(uint8_t first, uint8_t last) {
  std::lock_guard lock(m_);
  if (first > last) return;
  hop(first);
  hop(last);
}

void HopTable::truncate_after(uint8_t ttl) {
  std::lock_guard lock(m_);
  while (!hops_.empty() && hops_.back().ttl > ttl) hops_.pop_back();
}

Snapshot HopTable::snapshot() const {
  std::lock_guard lock(m_);
  return Snapshot{hops_};
}

util::Result<std::unique_ptr<ProbeChannel>> open_raw_channel(const Config& config) {
  const bool v6 = config.target.v6;
  auto opened = icmp::open_raw_socket(v6);
  if (!opened.ok()) return util::err("cannot open a raw ICMP socket: " + opened.error());
  const int fd = *opened;
  const int tos = config.tos;
  bool ok = true;
  if (v6) {
    // Only the three kinds of message a probe can draw; neighbour discovery and the rest stay out.
    icmp6_filter filter;
    ICMP6_FILTER_SETBLOCKALL(&filter);
    ICMP6_FILTER_SETPASS(kIcmp6EchoReply, &filter);
    ICMP6_FILTER_SETPASS(kIcmp6TimeExceeded, &filter);
    ICMP6_FILTER_SETPASS(kIcmp6Unreachable, &filter);
    ok = setsockopt(fd, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) == 0 &&
         setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos) == 0;
  } else {
    icmp_filter filter{};
    filter.data = ~((1u << kIcmpEchoReply) | (1u << kIcmpUnreachable) | (1u << kIcmpTimeExceeded));
    ok = setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) == 0 &&
         setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
  }
  const int on = 1;
  ok = ok && setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
  if (!ok) {
    const int e = errno;
    ::close(fd);
    return util::err("cannot set up the raw ICMP socket: " + os_error(e));
  }
  std::unique_ptr<ProbeChannel> ch = std::make_unique<RawChannel>(fd, config, route_source(config.target));
  return ch;
}

Tracer::Tracer(Config config, std::unique_ptr<ProbeChannel> channel)
    : config_(std::move(config)),
      channel_(std::move(channel)),
      table_(config_.max_samples),
      sequence_(config_.initial_sequence),
      payload_len_(config_.packet_size - (config_.target.v6 ? kIpv6Header : kIpv4MinHeader) - kIcmpHeader) {}

util::Result<std::unique_ptr<Tracer>> Tracer::create(const Config& config) {
  const size_t headers = (config.target.v6 ? kIpv6Header : kIpv4MinHeader) + kIcmpHeader;
  if (config.packet_size < headers || config.packet_size > 1500)
    return util::err(fmt::format("packet size {} is out of range ({} to 1500)", config.packet_size, headers));
  auto channel = open_raw_channel(config);
  if (!channel) return channel.take_error();
  return create(config, std::move(*channel));
}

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

uint16_t Tracer::next_sequence() {
  const uint16_t s = sequence_;
  // Wrap back to the start well before 0: a round never holds more than 255 probes.
  sequence_ = sequence_ == 0xffff ? config_.initial_sequence : static_cast<uint16_t>(sequence_ + 1);
  return s;
}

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
  const uint8_t upper = target_ttl_ ? std::min(*target_ttl_, config_.max_ttl) : config_.max_ttl;
  struct Slot {
    ProbeInfo info;
    Clock::time_point sent_at;
  };
  std::vector<Slot> slots;
  for (unsigned t = first; t <= upper; ++t) {
    Slot s{};
    s.info.ttl = static_cast<uint8_t>(t);
    slots.push_back(s);
  }
  std::map<uint16_t, size_t> by_sequence;
  unsigned next = first;
  unsigned inflight = 0;
  std::optional<uint8_t> found;  // lowest TTL the target (or the end of the path) answered in this round
  Clock::time_point found_at{};
  unsigned sent = 0;
  std::string send_error;

  auto limit = [&] { return found ? *found : upper; };
  auto all_resolved = [&] {
    if (next <= limit()) return false;
    for (const auto& s : slots)
      if (s.info.ttl <= limit() && s.info.state == ProbeState::Awaited) return false;
    return true;
  };

  for (;;) {
    while (next <= limit() && inflight < config_.max_inflight) {
      Slot& s = slots[next - first];
      s.info.sequence = next_sequence();
      const auto msg = build_echo_request(config_.target.v6, config_.trace_identifier, s.info.sequence, payload_len_,
                                          config_.payload_pattern);
      s.sent_at = Clock::now();
      if (auto st = channel_->send(s.info.ttl, msg); st) {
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
    if (elapsed >= config_.max_round_duration) break;
    if (elapsed >= config_.min_round_duration &&
        (all_resolved() || (found && now >= found_at + config_.grace_duration)))
      break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(config_.max_round_duration - elapsed);
    auto got = channel_->receive(std::min(config_.read_timeout, left));
    if (!got) continue;
    auto reply = match_reply(got->bytes, got->from, config_.target, config_.trace_identifier);
    if (!reply) continue;
    auto it = by_sequence.find(reply->sequence);
    if (it == by_sequence.end()) continue;
    Slot& s = slots[it->second];
    if (s.info.state != ProbeState::Awaited) continue;
    s.info.state = ProbeState::Complete;
    s.info.from = reply->from;
    s.info.rtt = std::chrono::duration_cast<Duration>(got->at - s.sent_at);
    --inflight;
    const bool end_of_path = reply->from == config_.target || reply->kind == Reply::Kind::Unreachable;
    if (end_of_path && (!found || s.info.ttl < *found)) {
      found = s.info.ttl;
      found_at = got->at;
    }
  }

  Round round;
  const uint8_t counted_to = found ? *found : static_cast<uint8_t>(std::max<unsigned>(first, next - 1));
  for (auto& s : slots) {
    if (s.info.ttl > counted_to && s.info.state != ProbeState::NotSent) s.info.state = ProbeState::Skipped;
    if (s.info.ttl <= counted_to && (s.info.state == ProbeState::Complete || s.info.state == ProbeState::Awaited))
      table_.add_probe(s.info.ttl, s.info.from, s.info.rtt);
    round.probes.push_back(s.info);
  }
  if (found) {
    target_ttl_ = target_ttl_ ? std::min(*target_ttl_, *found) : *found;
    table_.truncate_after(*target_ttl_);
  }
  table_.cover(first, std::min<uint8_t>(counted_to, target_ttl_.value_or(counted_to)));
  round.largest_ttl = counted_to;
  return round;
}

}  // namespace pelnira::platform::traceroute

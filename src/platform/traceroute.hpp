#pragma once
// The traceroute engine: ICMP echo probes of rising TTL sent in rounds through the echo port
// (IPv4 and IPv6; echo_port.hpp), answers taken to their probes, and per-hop statistics that can
// be read at any moment. Runs blocking on the caller's thread.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/echo_port.hpp"
#include "platform/ip_addr.hpp"
#include "util/result.hpp"

namespace pelnira::platform::traceroute {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;
using platform::IpAddr;

enum class Protocol { Icmp };
enum class MultipathStrategy { Classic };
enum class PortDirection { None };

struct Config {
  Protocol protocol = Protocol::Icmp;
  IpAddr target;
  uint8_t first_ttl = 1;
  uint8_t max_ttl = 30;
  // None: rounds until the process ends.
  std::optional<uint64_t> max_rounds;
  uint16_t packet_size = 84;  // IP header included
  uint8_t payload_pattern = 0;
  uint8_t tos = 0;
  uint16_t initial_sequence = 33434;
  uint16_t trace_identifier = 0;  // the echo identifier on the wire
  std::chrono::milliseconds read_timeout{10};
  std::chrono::milliseconds tcp_connect_timeout{1000};  // not used by ICMP
  std::chrono::milliseconds grace_duration{300};
  std::chrono::milliseconds min_round_duration{1000};
  std::chrono::milliseconds max_round_duration{1000};
  uint8_t max_inflight = 24;
  size_t max_samples = 256;
  size_t max_flows = 64;  // one flow with the classic strategy
  bool privileged = true;
  bool icmp_extensions = false;
  MultipathStrategy multipath = MultipathStrategy::Classic;
  PortDirection port_direction = PortDirection::None;
  std::optional<IpAddr> source_addr;
  std::optional<std::string> interface;
};

enum class ProbeState {
  Complete,  // its reply came
  Awaited,   // sent, no reply in its round
  Failed,    // could not be sent
  NotSent,   // never sent this round (in-flight limit, round over)
  Skipped,   // sent past the TTL at which the target answered; not counted
};

struct ProbeInfo {
  uint8_t ttl = 0;
  ProbeState state = ProbeState::NotSent;
  uint16_t sequence = 0;
  std::optional<IpAddr> from;
  std::optional<Duration> rtt;
};

struct Round {
  std::vector<ProbeInfo> probes;  // one per TTL this round could use, ascending
  uint8_t largest_ttl = 0;        // the highest TTL counted in this round
};

struct HopStats {
  uint8_t ttl = 0;
  std::vector<IpAddr> addrs;  // in order of their first answer
  uint64_t sent = 0;
  uint64_t recv = 0;
  Duration total{0};
  std::optional<Duration> last, best, worst;
  std::optional<Duration> jitter;  // |last - previous|, from the second reply on
  std::deque<std::optional<Duration>> samples;  // the latest probes' times, none for a loss
};

struct Snapshot {
  std::vector<HopStats> hops;  // ascending TTL, every TTL covered so far
};

// The per-hop statistics of a trace; thread-safe.
class HopTable {
 public:
  explicit HopTable(size_t max_samples) : max_samples_(max_samples) {}
  // Folds one probe in: counted as sent; a reply adds its time and address.
  void add_probe(uint8_t ttl, const std::optional<IpAddr>& from, const std::optional<Duration>& rtt);
  // Makes sure every TTL from `first` to `last` has an entry.
  void cover(uint8_t first, uint8_t last);
  // Drops the entries past `ttl`.
  void truncate_after(uint8_t ttl);
  Snapshot snapshot() const;

 private:
  HopStats& hop(uint8_t ttl);
  mutable std::mutex m_;
  size_t max_samples_;
  std::vector<HopStats> hops_;  // hops_[i].ttl ascending, contiguous
};

// Sends probes and hands back the answers to them; the echo port's by default, fakes in tests.
class ProbeChannel {
 public:
  virtual ~ProbeChannel() = default;
  virtual util::Status send(const icmp::Echo& probe) = 0;
  // Waits at most `timeout` for the answer to one of the probes.
  virtual std::optional<icmp::EchoAnswer> receive(std::chrono::milliseconds timeout) = 0;
  virtual std::optional<IpAddr> source_addr() const = 0;
};

// The echo port of the family of `config.target`.
util::Result<std::unique_ptr<ProbeChannel>> open_echo_channel(const Config& config);

class Tracer {
 public:
  using RoundCallback = std::function<void(const Round&)>;

  // Checks the configuration and opens the echo port; the error text tells why not.
  static util::Result<std::unique_ptr<Tracer>> create(const Config& config);
  // The same over a given channel.
  static util::Result<std::unique_ptr<Tracer>> create(const Config& config, std::unique_ptr<ProbeChannel> channel);

  // Performs the configured rounds, calling `on_round` after each on this thread; ends early,
  // between rounds, once `stop` says so.
  util::Status run(const RoundCallback& on_round, const std::function<bool()>& stop = {});
  std::optional<IpAddr> source_addr() const { return channel_->source_addr(); }
  Snapshot snapshot() const { return table_.snapshot(); }

 private:
  Tracer(Config config, std::unique_ptr<ProbeChannel> channel);
  util::Result<Round> run_round();
  uint16_t next_sequence();

  Config config_;
  std::unique_ptr<ProbeChannel> channel_;
  HopTable table_;
  std::optional<uint8_t> target_ttl_;  // lowest TTL at which the target answered
  uint16_t sequence_;
  size_t payload_len_;
};

}  // namespace pelnira::platform::traceroute

#pragma once
// A simulated IPv4 path for the traceroute engine: routers that answer a probe whose TTL runs
// out with Time Exceeded (quoting the probe), silent routers, and a target that answers echoes,
// each reply delayed by its hop's time. The messages are real ICMP bytes, read by the echo
// port's own matcher, so the matching is exercised as on the wire.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/echo_port.hpp"
#include "platform/icmp.hpp"
#include "platform/traceroute.hpp"

namespace pelnira::test {

namespace tr = platform::traceroute;

struct FakeHop {
  std::optional<std::string> address;  // none: never answers
  std::chrono::microseconds delay{500};
};

class FakeTracePath : public tr::ProbeChannel {
 public:
  // `routers` in order; the target answers at TTL routers.size() + 1 and above.
  FakeTracePath(std::vector<FakeHop> routers, std::string target, std::chrono::microseconds target_delay = std::chrono::microseconds(800))
      : routers_(std::move(routers)), target_(*tr::IpAddr::parse(target)), target_delay_(target_delay) {}

  // Every n-th probe at this TTL goes unanswered (0: none).
  void drop_every(uint8_t ttl, unsigned n) { drops_.push_back({ttl, n, 0}); }
  // A foreign message (another program's echo traffic) after every probe; give it a checksum
  // (with_checksum) for it to be read at all.
  void add_noise(std::vector<uint8_t> packet, std::string from) { noise_.push_back({std::move(packet), *tr::IpAddr::parse(from)}); }
  // Sending at this TTL fails; or at every TTL.
  void fail_ttl(uint8_t ttl) { fail_ttl_ = ttl; }
  void fail_all() { fail_all_ = true; }

  unsigned sent() const { std::lock_guard l(m_); return sent_; }

  util::Status send(const platform::icmp::Echo& probe) override {
    std::lock_guard l(m_);
    const uint8_t ttl = probe.ttl;
    if (fail_all_ || (fail_ttl_ && ttl == *fail_ttl_)) return util::err("Network is unreachable (os error 101)");
    ++sent_;
    const auto now = tr::Clock::now();
    const uint16_t wire = matcher_.expect(probe, 0, platform::icmp::SentAt::now());
    const auto msg = platform::icmp::EchoMatcher::request_bytes(false, probe, wire);
    for (auto& [n_ttl, n_every, count] : drops_) {
      if (n_ttl == ttl && n_every && (++count % n_every) == 0) return {};
    }
    for (const auto& [bytes, from] : noise_) queue_.push_back({now, bytes, from});
    if (ttl <= routers_.size()) {
      const FakeHop& hop = routers_[ttl - 1];
      if (!hop.address) return {};
      const auto from = *tr::IpAddr::parse(*hop.address);
      queue_.push_back({now + hop.delay, time_exceeded(from, msg), from});
    } else {
      std::vector<uint8_t> reply(msg.begin(), msg.end());
      reply[0] = 0;  // echo reply
      queue_.push_back({now + target_delay_, ipv4(target_, target_src(), with_checksum(reply)), target_});
    }
    std::sort(queue_.begin(), queue_.end(), [](const auto& a, const auto& b) { return a.at < b.at; });
    cv_.notify_all();
    return {};
  }

  std::optional<platform::icmp::EchoAnswer> receive(std::chrono::milliseconds timeout) override {
    std::unique_lock l(m_);
    const auto deadline = tr::Clock::now() + timeout;
    for (;;) {
      const auto now = tr::Clock::now();
      if (!queue_.empty() && queue_.front().at <= now) {
        auto q = queue_.front();
        queue_.erase(queue_.begin());
        if (auto a = matcher_.offer(q.bytes, q.from, std::nullopt, now)) return a->second;
        continue;
      }
      if (now >= deadline) return std::nullopt;
      auto wake = deadline;
      if (!queue_.empty()) wake = std::min(wake, queue_.front().at);
      cv_.wait_until(l, wake);
    }
  }

  std::optional<tr::IpAddr> source_addr() const override { return target_src(); }

  // An IPv4 datagram carrying `icmp`.
  static std::vector<uint8_t> ipv4(const tr::IpAddr& src, const tr::IpAddr& dst, const std::vector<uint8_t>& icmp,
                                   uint8_t proto = 1) {
    std::vector<uint8_t> p(20, 0);
    p[0] = 0x45;
    const size_t total = 20 + icmp.size();
    p[2] = static_cast<uint8_t>(total >> 8);
    p[3] = static_cast<uint8_t>(total);
    p[8] = 64;
    p[9] = proto;
    std::copy(src.bytes.begin(), src.bytes.begin() + 4, p.begin() + 12);
    std::copy(dst.bytes.begin(), dst.bytes.begin() + 4, p.begin() + 16);
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
  }

  // An ICMP message with its checksum filled in.
  static std::vector<uint8_t> with_checksum(std::vector<uint8_t> icmp) {
    icmp[2] = icmp[3] = 0;
    const uint16_t sum = platform::icmp::checksum(icmp);
    icmp[2] = static_cast<uint8_t>(sum >> 8);
    icmp[3] = static_cast<uint8_t>(sum);
    return icmp;
  }

  // A router's Time Exceeded for our probe `msg`, quoting its IP header and 8 bytes.
  std::vector<uint8_t> time_exceeded(const tr::IpAddr& router, std::span<const uint8_t> msg) const {
    std::vector<uint8_t> icmp = {11, 0, 0, 0, 0, 0, 0, 0};
    std::vector<uint8_t> probe(msg.begin(), msg.begin() + 8);
    auto quoted = ipv4(target_src(), target_, probe);
    icmp.insert(icmp.end(), quoted.begin(), quoted.end());
    return ipv4(router, target_src(), with_checksum(icmp));
  }

  static tr::IpAddr target_src() { return *tr::IpAddr::parse("10.9.0.1"); }
  const tr::IpAddr& target() const { return target_; }

 private:
  struct Queued {
    tr::Clock::time_point at;
    std::vector<uint8_t> bytes;
    tr::IpAddr from;
  };
  struct Drop {
    uint8_t ttl;
    unsigned every;
    unsigned count;
  };
  mutable std::mutex m_;
  std::condition_variable cv_;
  platform::icmp::EchoMatcher matcher_{false};
  std::vector<FakeHop> routers_;
  tr::IpAddr target_;
  std::chrono::microseconds target_delay_;
  std::vector<Queued> queue_;
  std::vector<Drop> drops_;
  std::vector<std::pair<std::vector<uint8_t>, tr::IpAddr>> noise_;
  std::optional<uint8_t> fail_ttl_;
  bool fail_all_ = false;
  unsigned sent_ = 0;
};

// The engine's settings with short rounds, for tests that run many.
inline tr::Config quick_config(tr::Config c, std::chrono::milliseconds round = std::chrono::milliseconds(40)) {
  c.min_round_duration = round;
  c.max_round_duration = round;
  c.grace_duration = std::chrono::milliseconds(5);
  c.read_timeout = std::chrono::milliseconds(2);
  return c;
}

}  // namespace pelnira::test

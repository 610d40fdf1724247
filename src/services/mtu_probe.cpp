#include "services/mtu_probe.hpp"

#include <arpa/inet.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "framework/log.hpp"
#include "platform/icmp.hpp"
#include "platform/traceroute.hpp"
#include "util/debug.hpp"

namespace pelnira::services::mtu_probe {

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::services::mtu_probe";
constexpr int kTtl = 128;
constexpr uint16_t kTunnelOverhead = 60;
namespace log = framework::log;
namespace tr = platform::traceroute;
using Clock = std::chrono::steady_clock;

std::atomic<bool> g_ran{false};

class RawDfEcho final : public EchoSender {
 public:
  RawDfEcho(int fd, tr::IpAddr target, std::chrono::milliseconds timeout)
      : fd_(fd), target_(target), timeout_(timeout),
        // Our own identifier, never the traceroute engine's 0, so neither takes the other's replies.
        id_(static_cast<uint16_t>((::getpid() & 0x7fff) | 0x8000)) {}
  ~RawDfEcho() override { ::close(fd_); }

  bool send_df_echo(uint16_t payload) override {
    const uint16_t seq = ++seq_;
    const auto msg = tr::build_echo_request(false, id_, seq, payload, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, target_.bytes.data(), 4);
    // EMSGSIZE when the kernel already knows a smaller path MTU: unanswered, at once.
    if (::sendto(fd_, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return false;
    const auto deadline = Clock::now() + timeout_;
    std::vector<uint8_t> buf(payload + 128);
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      auto reply = tr::match_reply(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)),
                                   tr::IpAddr::from_v4(from.sin_addr), target_, id_);
      if (!reply || reply->sequence != seq) continue;
      // An error about our echo (fragmentation needed, time exceeded) ends it unanswered.
      return reply->kind == tr::Reply::Kind::EchoReply;
    }
  }

 private:
  int fd_;
  tr::IpAddr target_;
  std::chrono::milliseconds timeout_;
  uint16_t id_;
  uint16_t seq_ = 0;
};
}  // namespace

std::unique_ptr<EchoSender> open_df_echo(const std::string& target, std::chrono::milliseconds timeout) {
  auto addr = tr::IpAddr::parse(target);
  if (!addr || addr->v6) return nullptr;
  auto opened = platform::icmp::open_raw_socket(false);
  if (!opened.ok()) return nullptr;
  const int fd = *opened;
  const int df = IP_PMTUDISC_DO, ttl = kTtl, tos = 0;
  icmp_filter filter{};
  filter.data = ~((1u << 0) | (1u << 3) | (1u << 11));  // echo reply, unreachable, time exceeded
  if (setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &df, sizeof df) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0 ||
      setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<RawDfEcho>(fd, *addr, timeout);
}

std::optional<uint16_t> probe_ladder(EchoSender& echo, uint32_t& probes) {
  for (const Rung& rung : kLadder) {
    ++probes;
    if (echo.send_df_echo(rung.payload) || echo.send_df_echo(rung.payload)) return rung.path_mtu;
  }
  return std::nullopt;
}

uint16_t tunnel_budget(uint16_t path_mtu) {
  return path_mtu < kTunnelOverhead ? 0 : static_cast<uint16_t>(path_mtu - kTunnelOverhead);
}

ProbeEnv default_env() {
  ProbeEnv env;
  env.open = [](const std::string& target) { return open_df_echo(target, std::chrono::milliseconds(1500)); };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return env;
}

ProbeEnv app_env(framework::App& app) {
  ProbeEnv env = default_env();
  env.sleep = [&app](std::chrono::milliseconds d) { app.runtime().sleep_unless_stopping(d); };
  env.stopped = [&app] { return app.runtime().stopping(); };
  // Each echo asks first, so a quit waits for one echo at most.
  env.open = [&app](const std::string& target) -> std::unique_ptr<EchoSender> {
    struct Stoppable final : EchoSender {
      std::unique_ptr<EchoSender> inner;
      framework::App* app;
      bool send_df_echo(uint16_t payload) override {
        return !app->runtime().stopping() && inner->send_df_echo(payload);
      }
    };
    auto inner = open_df_echo(target, std::chrono::milliseconds(1500));
    if (!inner) return nullptr;
    auto s = std::make_unique<Stoppable>();
    s->inner = std::move(inner);
    s->app = &app;
    return s;
  };
  return env;
}

void probe(telemetry::TelemetryState& telemetry, const std::string& target, const ProbeEnv& env) {
  auto echo = env.open(target);
  if (!echo) {
    log::warn(kLogTarget, "[mtu_probe] IcmpCreateFile failed — skipping probe");
    telemetry.record("path_mtu", util::json{{"error", "icmp_open_failed"}, {"pathMtu", nullptr}, {"target", target}});
    return;
  }
  const auto started = Clock::now();
  uint32_t probes = 0;
  auto result = probe_ladder(*echo, probes);
  if (!result && !env.stopped()) {
    log::info(kLogTarget, "[mtu_probe] no reply at floor — retrying in 30s");
    env.sleep(env.pause);
    if (!env.stopped()) result = probe_ladder(*echo, probes);
  }
  if (env.stopped()) return;
  const uint64_t duration_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  log::info(kLogTarget, "[mtu_probe] path MTU to {}: {} ({} probes, {}ms)", target, util::debug(result), probes,
            duration_ms);
  util::json payload = util::json::object();
  payload["durationMs"] = duration_ms;
  payload["pathMtu"] = result ? util::json(*result) : util::json(nullptr);
  payload["probes"] = probes;
  payload["target"] = target;
  payload["tunnelBudget"] = result ? util::json(tunnel_budget(*result)) : util::json(nullptr);
  telemetry.record("path_mtu", std::move(payload));
}

std::string probe_target() {
  const char* v = std::getenv(kTargetEnv);
  return v && *v ? std::string(v) : std::string(kDefaultTarget);
}

void run_once(telemetry::TelemetryState& telemetry, const ProbeEnv& env) {
  if (g_ran.exchange(true)) {
    log::debug(kLogTarget, "[mtu_probe] already ran this launch — skipping");
    return;
  }
  probe(telemetry, probe_target(), env);
}

void run_once(framework::App& app) { run_once(app.get_state<telemetry::TelemetryState>(), app_env(app)); }

}  // namespace pelnira::services::mtu_probe

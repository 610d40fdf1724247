/*
 * Runs the path MTU probe once per process. It opens a don't-fragment echo sender towards the
 * target and walks the size ladder from its largest rung down until an echo is answered. If none
 * is, it waits the environment's pause and walks the ladder once more. PortDfEcho wraps the
 * platform echo port, numbering each echo and waiting only for the reply that carries that number;
 * app_env wraps it again so each echo first checks whether the runtime is stopping. The result,
 * the rungs tried and the elapsed time go to the log and to the telemetry event "path_mtu", unless
 * the program stops first, in which case nothing is recorded.
 */
#include "services/mtu_probe.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "framework/log.hpp"
#include "platform/echo_port.hpp"
#include "util/debug.hpp"

namespace pelnira::services::mtu_probe {

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::services::mtu_probe";
constexpr uint8_t kTtl = 128;
constexpr uint16_t kTunnelOverhead = 60;
namespace log = framework::log;
namespace icmp = platform::icmp;
using Clock = std::chrono::steady_clock;

// The first run_once sets this through exchange, so every later or concurrent call sees true and
// skips; nothing resets it.
std::atomic<bool> g_ran{false};

class PortDfEcho final : public EchoSender {
 public:
  // The identifier keeps the low 15 bits of the process id and sets the top bit: pid 70000
  // (0x11170) gives 0x1170 | 0x8000 = 0x9170, so it is never 0.
  PortDfEcho(std::unique_ptr<icmp::EchoPort> port, platform::IpAddr target, std::chrono::milliseconds timeout)
      : port_(std::move(port)), target_(target), timeout_(timeout),
        // Our own identifier, never the traceroute engine's 0.
        id_(static_cast<uint16_t>((::getpid() & 0x7fff) | 0x8000)) {}

  bool send_df_echo(uint16_t payload) override {
    icmp::Echo e;
    e.target = target_;
    e.identifier = id_;
    // Pre-incremented, so the first echo carries sequence 1 and every later echo a new number,
    // which lets the wait below tell replies to earlier rungs apart.
    e.sequence = ++seq_;
    e.size = payload;
    e.ttl = kTtl;
    e.tos = 0;
    e.dont_fragment = true;
    e.timeout = timeout_;
    // Refused at once (EMSGSIZE) when the kernel already knows a smaller path MTU: unanswered.
    if (!port_->send(e)) return false;
    // The deadline counts from after the send. Each turn recomputes the time left, rounded up, so
    // 0.3 ms left still waits 1 ms, and only a non-positive remainder ends the echo.
    const auto deadline = Clock::now() + timeout_;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || port_->ended()) return false;
      auto answer = port_->receive(left);
      // A late reply to an earlier echo, or an empty receive, does not end the wait; the loop goes
      // on until the deadline or until the port reports it has ended.
      if (!answer || answer->sequence != e.sequence) continue;
      // An error about our echo (fragmentation needed, time exceeded) ends it unanswered.
      return answer->kind == icmp::AnswerKind::EchoReply;
    }
  }

 private:
  std::unique_ptr<icmp::EchoPort> port_;
  platform::IpAddr target_;
  std::chrono::milliseconds timeout_;
  uint16_t id_;
  uint16_t seq_ = 0;
};
}  // namespace

std::unique_ptr<EchoSender> open_df_echo(const std::string& target, std::chrono::milliseconds timeout) {
  auto addr = platform::IpAddr::parse(target);
  // Only an IPv4 literal is accepted: a host name or an IPv6 address gives null, which probe
  // records as "icmp_open_failed".
  if (!addr || addr->v6) return nullptr;
  auto port = icmp::open_echo_port(false);
  if (!port.ok()) return nullptr;
  return std::make_unique<PortDfEcho>(std::move(*port), *addr, timeout);
}

std::optional<uint16_t> probe_ladder(EchoSender& echo, uint32_t& probes) {
  for (const Rung& rung : kLadder) {
    ++probes;
    // The second echo is sent only when the first goes unanswered, and the pair counts as one
    // probe. In the worst case a pass costs 13 rungs × 2 echoes × 1.5 s = 39 s.
    if (echo.send_df_echo(rung.payload) || echo.send_df_echo(rung.payload)) return rung.path_mtu;
  }
  return std::nullopt;
}

uint16_t tunnel_budget(uint16_t path_mtu) {
  // For example, 1500 gives 1440. A path MTU below 60 gives 0 rather than wrapping around.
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
  // The lambdas capture the app by reference, so this environment must not outlive the app.
  env.sleep = [&app](std::chrono::milliseconds d) { app.runtime().sleep_unless_stopping(d); };
  env.stopped = [&app] { return app.runtime().stopping(); };
  // Each echo asks first, so a quit waits for one echo at most.
  env.open = [&app](const std::string& target) -> std::unique_ptr<EchoSender> {
    struct Stoppable final : EchoSender {
      std::unique_ptr<EchoSender> inner;
      framework::App* app;
      bool send_df_echo(uint16_t payload) override {
        // Once stopping, every remaining rung fails at once without sending, so the ladder runs
        // out quickly and probe then sees stopped() and records nothing.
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
  // The second pass runs only when nothing answered and no stop is pending; a stop during the
  // pause skips it.
  if (!result && !env.stopped()) {
    log::info(kLogTarget, "[mtu_probe] no reply at floor — retrying in 30s");
    env.sleep(env.pause);
    if (!env.stopped()) result = probe_ladder(*echo, probes);
  }
  // A stop at any point discards even an answered result: no log line and no telemetry.
  if (env.stopped()) return;
  const uint64_t duration_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  log::info(kLogTarget, "[mtu_probe] path MTU to {}: {} ({} probes, {}ms)", target, util::debug(result), probes,
            duration_ms);
  util::json payload = util::json::object();
  payload["durationMs"] = duration_ms;
  // Null when no rung answered in either pass; tunnelBudget follows the same rule.
  payload["pathMtu"] = result ? util::json(*result) : util::json(nullptr);
  payload["probes"] = probes;
  payload["target"] = target;
  payload["tunnelBudget"] = result ? util::json(tunnel_budget(*result)) : util::json(nullptr);
  telemetry.record("path_mtu", std::move(payload));
}

std::string probe_target() {
  const char* v = std::getenv(kTargetEnv);
  // An empty variable counts as unset.
  return v && *v ? std::string(v) : std::string(kDefaultTarget);
}

void run_once(telemetry::TelemetryState& telemetry, const ProbeEnv& env) {
  // exchange returns the previous value, so only the call that flips the flag from false goes on
  // to probe.
  if (g_ran.exchange(true)) {
    log::debug(kLogTarget, "[mtu_probe] already ran this launch — skipping");
    return;
  }
  probe(telemetry, probe_target(), env);
}

void run_once(framework::App& app) { run_once(app.get_state<telemetry::TelemetryState>(), app_env(app)); }

}  // namespace pelnira::services::mtu_probe

/*
 * Turns the traceroute engine's output into the JSON the app sends. A run starts with resolve_host
 * and tracer_config; run_trace then makes an engine through the state's factory and drives it with
 * run_tracer_rounds, which logs each round and emits a "diagnostics-progress" event holding the
 * current hop table. After the run, the engine's final snapshot becomes DiagnosticHop rows through
 * hops_from_trace. hop_summary and completed_event_payload reduce those rows to rounded figures
 * for the completion event. The state's cancel flag only silences progress events; the stop
 * callback is what is handed to the engine's run.
 */
#include "services/diagnostics.hpp"

#include <cmath>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "services/net.hpp"
#include "util/debug.hpp"

namespace pelnira::services::diagnostics {

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::services::diagnostics";
constexpr size_t kSummaryHops = 30;
namespace log = framework::log;

// Absent values become JSON null, so every key of a hop is written whether or not it was measured.
util::ordered_json opt_number(const std::optional<double>& v) {
  return v ? util::ordered_json(*v) : util::ordered_json(nullptr);
}

std::optional<double> opt_ms(const std::optional<tr::Duration>& d) {
  if (!d) return std::nullopt;
  return duration_ms(*d);
}
}  // namespace

util::ordered_json DiagnosticHop::to_json() const {
  util::ordered_json j = util::ordered_json::object();
  j["ttl"] = ttl;
  j["ip"] = util::text_or_null(ip);
  j["sent"] = sent;
  j["recv"] = recv;
  j["lossPct"] = loss_pct;
  j["lastMs"] = opt_number(last_ms);
  j["avgMs"] = avg_ms;
  j["bestMs"] = opt_number(best_ms);
  j["worstMs"] = opt_number(worst_ms);
  j["jitterMs"] = opt_number(jitter_ms);
  return j;
}

util::ordered_json hops_json(const std::vector<DiagnosticHop>& hops) {
  util::ordered_json a = util::ordered_json::array();
  for (const auto& h : hops) a.push_back(h.to_json());
  return a;
}

// Whole seconds are split off before the division so the nanosecond part keeps its precision in
// the double; e.g. 1 s plus 500,000 ns gives (1 + 0.0005) × 1000 = 1000.5 ms.
double duration_ms(tr::Duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = d - secs;
  return (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1'000'000'000.0) * 1000.0;
}

tr::Config tracer_config(const tr::IpAddr& target, uint64_t rounds) {
  tr::Config c;  // the engine's defaults are the run's settings
  c.target = target;
  c.max_rounds = rounds;
  return c;
}

util::Result<tr::IpAddr> resolve_host(const std::string& host) {
  auto target = net::resolve_target(host);
  if (!target) return target.take_error();
  tr::IpAddr ip;
  // IPv6 sets the v6 flag and copies all sixteen bytes; IPv4 copies only four bytes and leaves the
  // flag as constructed.
  if (target->is_v4()) {
    const auto b = target->to_v4().to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
  } else {
    ip.v6 = true;
    const auto b = target->to_v6().to_bytes();
    std::copy(b.begin(), b.end(), ip.bytes.begin());
  }
  return ip;
}

DiagnosticHop hops_from_trace(const tr::HopStats& hop) {
  DiagnosticHop h;
  h.ttl = hop.ttl;
  // Only the first address that answered at this TTL is shown; a hop with no address keeps ip
  // absent.
  if (!hop.addrs.empty()) h.ip = hop.addrs.front().to_string();
  h.sent = hop.sent;
  h.recv = hop.recv;
  // Loss is (sent − recv) / sent as a percentage, e.g. 10 sent and 7 received gives 30.0; nothing
  // sent counts as 0, and the average stays 0 until a reply arrives.
  h.loss_pct = hop.sent ? static_cast<double>(hop.sent - hop.recv) / static_cast<double>(hop.sent) * 100.0 : 0.0;
  h.avg_ms = hop.recv ? duration_ms(hop.total) / static_cast<double>(hop.recv) : 0.0;
  h.last_ms = opt_ms(hop.last);
  h.best_ms = opt_ms(hop.best);
  h.worst_ms = opt_ms(hop.worst);
  h.jitter_ms = opt_ms(hop.jitter);
  return h;
}

std::vector<DiagnosticHop> snapshot_hops(const tr::Snapshot& snapshot) {
  std::vector<DiagnosticHop> out;
  out.reserve(snapshot.hops.size());
  for (const auto& hop : snapshot.hops) out.push_back(hops_from_trace(hop));
  return out;
}

void log_round(uint64_t round, const tr::Round& probes, const std::optional<tr::IpAddr>& source) {
  // NotSent and Skipped probes are counted together as idle.
  unsigned complete = 0, awaited = 0, failed = 0, idle = 0;
  for (const auto& p : probes.probes) {
    switch (p.state) {
      case tr::ProbeState::Complete: ++complete; break;
      case tr::ProbeState::Awaited: ++awaited; break;
      case tr::ProbeState::Failed: ++failed; break;
      case tr::ProbeState::NotSent:
      case tr::ProbeState::Skipped: ++idle; break;
    }
  }
  const std::string src = source ? "Some(" + source->to_string() + ")" : "None";
  log::info(kLogTarget, "[diagnostics] round={} complete={} awaited={} failed={} idle={} largest_ttl={} source={}", round,
            complete, awaited, failed, idle, probes.largest_ttl, src);
}

util::Status run_tracer_rounds(tr::Tracer& tracer, DiagnosticsState& state, uint64_t rounds,
                               const ProgressEmitter& emit, const std::function<bool()>& stop) {
  // The round number comes from this counter, starting at 1, and not from the engine.
  std::atomic<uint64_t> counter{0};
  return tracer.run([&](const tr::Round& r) {
    const uint64_t round = counter.fetch_add(1) + 1;
    log_round(round, r, tracer.source_addr());
    // A cancelled run still logs every round but emits no progress event; cancel does not end
    // tracer.run here.
    if (state.cancel.load()) return;
    util::ordered_json payload = util::ordered_json::object();
    // Clamped so the reported round never exceeds totalRounds: a 12th callback in a 10-round run
    // still reports 10.
    payload["round"] = std::min(round, rounds);
    payload["totalRounds"] = rounds;
    payload["hops"] = hops_json(snapshot_hops(tracer.snapshot()));
    // A failed emit is only logged, and the run goes on.
    if (auto s = emit(payload); !s.ok()) log::warn(kLogTarget, "[diagnostics] progress emit failed: {}", s.error());
  }, stop);
}

util::Result<std::vector<DiagnosticHop>> run_trace(framework::App& app, std::shared_ptr<DiagnosticsState> state,
                                                   const tr::IpAddr& target, uint64_t rounds) {
  // The state's factory gives the engine, or a test one; a factory error ends the job before any
  // round.
  auto tracer = state->make_tracer(tracer_config(target, rounds));
  if (!tracer) return util::err("Failed to start tracer: " + tracer.error());
  auto ran = run_tracer_rounds(
      **tracer, *state, rounds,
      [&app](const util::ordered_json& payload) { return app.emit("diagnostics-progress", payload); },
      [&app] { return app.runtime().stopping(); });
  if (!ran) return util::err("Trace failed: " + ran.error());
  // The final table is read from the engine after run returns, not taken from the last progress
  // payload.
  return snapshot_hops((*tracer)->snapshot());
}

// e.g. 12.345 → 123.45 → 123 → 12.3, and 0.25 → 2.5 → 3 → 0.3.
double round1(double x) { return std::round(x * 10.0) / 10.0; }

util::json hop_summary(const DiagnosticHop& hop) {
  util::json s = util::json::object();
  s["ttl"] = hop.ttl;
  s["ip"] = hop.ip ? util::json(*hop.ip) : util::json(nullptr);
  s["loss"] = round1(hop.loss_pct);
  s["sent"] = hop.sent;
  // Latency fields are written only for hops that answered with an address; the other hops carry
  // just ttl, a null ip, loss and sent.
  if (hop.ip) {
    s["avg"] = round1(hop.avg_ms);
    if (hop.best_ms) s["best"] = round1(*hop.best_ms);
    if (hop.worst_ms) s["worst"] = round1(*hop.worst_ms);
  }
  return s;
}

util::json summarize_hops(const std::vector<DiagnosticHop>& hops) {
  util::json a = util::json::array();
  // Hops past the 30th are left out of the summary.
  for (size_t i = 0; i < hops.size() && i < kSummaryHops; ++i) a.push_back(hop_summary(hops[i]));
  return a;
}

util::json completed_event_payload(const std::string& server_slug, const std::string& target, const std::string& mode,
                                   uint64_t rounds, uint64_t duration_ms, const std::vector<DiagnosticHop>& hops) {
  // util::json keeps object keys sorted, so the order written here is also the order in the
  // output.
  return util::json{{"durationMs", duration_ms}, {"hops", summarize_hops(hops)}, {"mode", mode},
                    {"rounds", rounds},          {"serverSlug", server_slug},   {"targetIp", target}};
}

}  // namespace pelnira::services::diagnostics

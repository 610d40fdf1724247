#pragma once
// Traceroute and MTR runs towards a relay: the registered state that allows one run at a time,
// the blocking job that drives the traceroute engine round by round with progress events, and
// the per-hop table with its telemetry summary.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "platform/traceroute.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::services::diagnostics {

namespace tr = platform::traceroute;

using TracerFactory = std::function<util::Result<std::unique_ptr<tr::Tracer>>(const tr::Config&)>;

struct DiagnosticsState {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};
  // How a run gets its engine: the raw-socket one; tests give their own.
  TracerFactory make_tracer = [](const tr::Config& c) { return tr::Tracer::create(c); };
};

struct DiagnosticHop {
  uint8_t ttl = 0;
  std::optional<std::string> ip;
  uint64_t sent = 0;
  uint64_t recv = 0;
  double loss_pct = 0;
  std::optional<double> last_ms;
  double avg_ms = 0;
  std::optional<double> best_ms;
  std::optional<double> worst_ms;
  std::optional<double> jitter_ms;

  // {"ttl","ip","sent","recv","lossPct","lastMs","avgMs","bestMs","worstMs","jitterMs"}.
  util::ordered_json to_json() const;
};

util::ordered_json hops_json(const std::vector<DiagnosticHop>& hops);

// Whole seconds plus nanoseconds, in milliseconds, unrounded.
double duration_ms(tr::Duration d);

// The engine's configuration for a run of `rounds` rounds.
tr::Config tracer_config(const tr::IpAddr& target, uint64_t rounds);

// An IP literal as it is, otherwise the system resolver's first address, IPv4 first.
util::Result<tr::IpAddr> resolve_host(const std::string& host);

DiagnosticHop hops_from_trace(const tr::HopStats& hop);
std::vector<DiagnosticHop> snapshot_hops(const tr::Snapshot& snapshot);

void log_round(uint64_t round, const tr::Round& probes, const std::optional<tr::IpAddr>& source);

// Emits one progress payload; a failure is the emitter's text.
using ProgressEmitter = std::function<util::Status(const util::ordered_json&)>;

// The engine's round loop with the per-round log line and, unless cancelled, a progress event.
// `stop`: the program is ending (the rest of the run would be thrown away).
util::Status run_tracer_rounds(tr::Tracer& tracer, DiagnosticsState& state, uint64_t rounds,
                               const ProgressEmitter& emit, const std::function<bool()>& stop = {});

// The blocking job: engine, rounds, final table.
util::Result<std::vector<DiagnosticHop>> run_trace(framework::App& app, std::shared_ptr<DiagnosticsState> state,
                                                   const tr::IpAddr& target, uint64_t rounds);

// r(x): one decimal, halves away from zero.
double round1(double x);
util::json hop_summary(const DiagnosticHop& hop);
// The first 30 hops' summaries.
util::json summarize_hops(const std::vector<DiagnosticHop>& hops);
util::json completed_event_payload(const std::string& server_slug, const std::string& target, const std::string& mode,
                                   uint64_t rounds, uint64_t duration_ms, const std::vector<DiagnosticHop>& hops);

}  // namespace pelnira::services::diagnostics

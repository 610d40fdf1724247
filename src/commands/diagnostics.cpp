/*
 * Runs a traceroute or MTR diagnostic to a host and cancels it on request, with one shared
 * DiagnosticsState gating runs. The mode picks the round count, the host is resolved on the
 * blocking pool, and the trace itself runs there too. Its hops are answered as JSON. A run that
 * finished and was not cancelled also records a "diagnostics_completed" telemetry event with its
 * duration.
 */
#include "commands/diagnostics.hpp"

#include <chrono>

#include "framework/log.hpp"
#include "services/diagnostics.hpp"
#include "services/telemetry.hpp"

namespace pelnira::commands::diagnostics {

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::commands::diagnostics";
namespace log = framework::log;
namespace ipc = framework::ipc;
namespace diag = services::diagnostics;
using services::telemetry::TelemetryState;

framework::Task<ipc::Outcome> run_diagnostics(ipc::Args& a) {
  auto state = a.state<diag::DiagnosticsState>("diag");
  auto telemetry = a.state<TelemetryState>("telemetry");
  std::string host = a.text("host");
  std::string mode = a.text("mode");
  std::string server_slug = a.text("serverSlug");
  framework::App& app = a.app();

  uint64_t rounds = 0;
  // "traceroute" gives 3 rounds and "mtr" 60; any other mode fails before any lookup or state
  // change.
  if (mode == "traceroute")
    rounds = 3;
  else if (mode == "mtr")
    rounds = 60;
  else
    co_return util::err(fmt::format("Unknown diagnostics mode '{}'", mode));

  // A name lookup blocks: keep it off the runtime's workers. (Named lambdas: g++ 12 mishandles
  // temporaries inside co_await.)
  auto resolve = [host] { return diag::resolve_host(host); };
  auto target = co_await app.runtime().run_blocking(std::move(resolve));
  if (!target) co_return target.take_error();

  // exchange returns the prior value, so of two concurrent starts only one sees false and runs;
  // the other fails as busy. The cancel flag is reset only after winning, so a stale cancel does
  // not end the new run.
  if (state->running.exchange(true)) co_return util::err("DiagnosticsBusy: a run is already in progress");
  state->cancel.store(false);
  const std::string target_text = target->to_string();
  log::info(kLogTarget, "[diagnostics] start mode={} host={} target={} rounds={}", mode, host, target_text, rounds);
  const auto started = std::chrono::steady_clock::now();

  std::optional<util::Result<std::vector<diag::DiagnosticHop>>> result;
  std::string panic;
  // A throw from the trace job is caught as text, so the running flag below is always cleared and
  // later runs are not locked out.
  try {
    auto job = [&app, state, t = *target, rounds] { return diag::run_trace(app, state, t, rounds); };
    result = co_await app.runtime().run_blocking(std::move(job));
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown failure";
  }
  // The cancel flag is read before running is cleared, so a new run's reset cannot hide this run's
  // cancel.
  const bool cancelled = state->cancel.load();
  state->running.store(false);

  if (!result) co_return util::err("Diagnostics task panicked: " + panic);
  // A trace error is answered as is, even when a cancel was also requested.
  if (!*result) co_return result->take_error();
  if (cancelled) {
    log::info(kLogTarget, "[diagnostics] run cancelled, discarding result");
    co_return util::err("Cancelled");
  }
  const auto& hops = **result;
  const uint64_t duration_ms = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  telemetry->record("diagnostics_completed",
                    diag::completed_event_payload(server_slug, target_text, mode, rounds, duration_ms, hops));
  log::info(kLogTarget, "[diagnostics] done hops={} duration_ms={}", hops.size(), duration_ms);
  co_return ipc::Answer(diag::hops_json(hops));
}

// Only sets the flag; the running trace sees the same state and its result is discarded. With
// nothing running, the next run's reset clears the flag.
ipc::Outcome cancel_diagnostics(ipc::Args& a) {
  auto state = a.state<diag::DiagnosticsState>("diag");
  log::info(kLogTarget, "[diagnostics] cancel requested");
  state->cancel.store(true);
  return ipc::Answer();
}
}  // namespace

void register_diagnostics_commands(ipc::Dispatcher& d) {
  d.add_task("run_diagnostics", run_diagnostics);
  d.add_inline("cancel_diagnostics", cancel_diagnostics);
}

}  // namespace pelnira::commands::diagnostics

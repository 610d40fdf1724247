#include "commands/telemetry.hpp"

#include "framework/log.hpp"
#include "framework/page/ipc.hpp"
#include "services/api_client.hpp"
#include "services/auth_session.hpp"
#include "services/tunnel/quality.hpp"
#include "util/time_text.hpp"

namespace pelnira::commands::telemetry {
namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::commands::telemetry";
namespace log = framework::log;
namespace ipc = framework::ipc;
namespace api_client = services::api_client;
namespace quality = services::tunnel::quality;
using services::telemetry::BeatResponse;
using services::telemetry::TelemetryState;
using services::tunnel::TunnelManager;

// Records the engine's latest quality sample when it is at most a minute old (one stamped in the
// future counts as fresh, so a clock step does not hide it).
void record_fresh_quality(TelemetryState& telemetry, const TunnelManager& tunnel_mgr,
                          const std::optional<std::string>& server_id) {
  std::optional<quality::QualitySnapshot> sample;
  if (auto engine = tunnel_mgr.engine()) sample = engine->quality();
  if (!sample) return;
  const uint64_t now_ms = util::unix_millis(telemetry.clock().now_system());
  const bool fresh = sample->sampled_at_ms >= now_ms ||
                     now_ms - sample->sampled_at_ms <= static_cast<uint64_t>(services::telemetry::kQualityFreshMs);
  if (fresh) telemetry.record("tunnel_quality", quality::snapshot_json(*sample, server_id));
}

ipc::Outcome record_test_command(ipc::Args& a) {
  auto telemetry = a.state<TelemetryState>("telemetry");
  util::json payload = a.value("payload");
  auto r = telemetry_record_test(*telemetry, payload);
  if (!r) return r.take_error();
  return ipc::Answer(*r);
}

framework::Task<ipc::Outcome> beat_command(ipc::Args& a) {
  auto telemetry = a.state<TelemetryState>("telemetry");
  auto tunnel_mgr = a.state<TunnelManager>("tunnelMgr");
  (void)a.text("token");  // required of the caller; the token always comes from the session
  const bool is_final = a.boolean("isFinal");
  framework::App& app = a.app();
  auto r = co_await telemetry_beat(app, std::move(telemetry), std::move(tunnel_mgr), is_final);
  if (!r) co_return r.take_error();
  co_return ipc::Answer(*r);
}

}  // namespace

util::Result<util::json> telemetry_record_test(TelemetryState& telemetry, const util::json& payload) {
  if (!payload.is_object()) return util::json(nullptr);
  if (!services::telemetry::payload_text_within_limit(payload)) {
    log::warn(kLogTarget, "[telemetry] test payload too large, recording marker only");
    telemetry.record("test_completed", services::telemetry::payload_marker());
  } else {
    telemetry.record("test_completed", payload);
  }
  return util::json(nullptr);
}

framework::Task<util::Result<util::json>> telemetry_beat(framework::App& app, std::shared_ptr<TelemetryState> telemetry,
                                                         std::shared_ptr<TunnelManager> tunnel_mgr, bool is_final) {
  // No token: nothing taken from the queue, nothing recorded.
  auto token = co_await services::auth_session::bearer_token(app);
  if (!token) co_return token.take_error();

  const services::telemetry::BeatSnapshot snapshot = telemetry->beat_snapshot();
  // The engine is asked only while a connection is recorded.
  if (snapshot.connected) record_fresh_quality(*telemetry, *tunnel_mgr, snapshot.server_id);

  std::vector<services::telemetry::TelemetryEvent> batch = telemetry->take_batch(services::telemetry::kMaxBeatEvents);
  const size_t n = batch.size();
  auto answer = co_await api_client::post_authed<BeatResponse>(
      app.runtime(), "/telemetry/beat", std::move(*token), services::telemetry::beat_request(snapshot, is_final, batch),
      services::telemetry::decode_beat_response);
  if (answer) co_return util::json(nullptr);  // delivered, whatever "ok" says

  const std::string& error = answer.error();
  if (answer.error_kind() == util::ErrorKind::Unauthorized) {
    telemetry->requeue(std::move(batch));
    co_return answer.take_error();
  }
  // 408 and 429 (RetryLater) say "not now", not "never": those batches come back like a server error's.
  if (answer.error_kind() == util::ErrorKind::Refused) {
    // The service will not take this batch however often it comes back.
    log::warn(kLogTarget, "[telemetry] beat rejected, dropping {} event(s): {}", n, log::outside(error));
    co_return util::json(nullptr);
  }
  log::warn(kLogTarget, "[telemetry] beat failed, requeueing {} event(s): {}", n, log::outside(error));
  telemetry->requeue(std::move(batch));
  co_return util::json(nullptr);
}

void register_telemetry_commands(ipc::Dispatcher& d) {
  d.add_inline("telemetry_record_test", record_test_command);
  d.add_task("telemetry_beat", beat_command);
}

}  // namespace pelnira::commands::telemetry

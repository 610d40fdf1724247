#include "commands/telemetry.hpp"

#include "framework/ipc.hpp"
#include "framework/log.hpp"

namespace pelnira::commands::telemetry {
namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::commands::telemetry";
namespace log = framework::log;
namespace ipc = framework::ipc;
using services::telemetry::TelemetryState;

ipc::Outcome record_test_command(ipc::Args& a) {
  auto telemetry = a.state<TelemetryState>("telemetry");
  util::json payload = a.value("payload");
  auto r = telemetry_record_test(*telemetry, payload);
  if (!r) return r.take_error();
  return ipc::Answer(*r);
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

void register_telemetry_commands(ipc::Dispatcher& d) {
  d.add_inline("telemetry_record_test", record_test_command);
}

}  // namespace pelnira::commands::telemetry

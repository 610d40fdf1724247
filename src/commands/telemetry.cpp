#include "commands/telemetry.hpp"

#include "framework/log.hpp"

namespace pelnira::commands::telemetry {
namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::commands::telemetry";
namespace log = framework::log;
using services::telemetry::TelemetryState;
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

}  // namespace pelnira::commands::telemetry

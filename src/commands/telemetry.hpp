#pragma once
// The page's telemetry commands.
#include "services/telemetry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::commands::telemetry {

// Stores the summary of a finished match test as "test_completed". Anything but an object is
// ignored; the reply is always null.
util::Result<util::json> telemetry_record_test(services::telemetry::TelemetryState& telemetry,
                                               const util::json& payload);

}  // namespace pelnira::commands::telemetry

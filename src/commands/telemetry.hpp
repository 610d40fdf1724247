#pragma once
// The page's telemetry commands: the beat that delivers the queue, and the match-test record.
#include "services/telemetry.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework::ipc {
class Dispatcher;
}

namespace pelnira::commands::telemetry {

// Stores the summary of a finished match test as "test_completed". Anything but an object is
// ignored; the reply is always null.
util::Result<util::json> telemetry_record_test(services::telemetry::TelemetryState& telemetry,
                                               const util::json& payload);

void register_telemetry_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::telemetry

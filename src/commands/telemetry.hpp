#pragma once
// The page's telemetry commands: the beat that delivers the queue, and the match-test record.
#include <memory>

#include "framework/app.hpp"
#include "framework/runtime.hpp"
#include "services/telemetry.hpp"
#include "services/tunnel/manager.hpp"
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

// Sends one beat: the session, the tunnel's state and up to 100 of the oldest events (with a fresh
// quality sample recorded first while connected). A batch the service refused as a bad request is
// dropped; one that failed on the way, at the server or for want of a valid token is put back.
// Only the token's own failure and a 401 fail the command; the reply is otherwise null.
framework::Task<util::Result<util::json>> telemetry_beat(framework::App& app,
                                                         std::shared_ptr<services::telemetry::TelemetryState> telemetry,
                                                         std::shared_ptr<services::tunnel::TunnelManager> tunnel_mgr,
                                                         bool is_final);

void register_telemetry_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::telemetry

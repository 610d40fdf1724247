#pragma once
// The tunnel's page commands: connect_tunnel, disconnect_tunnel, get_tunnel_status and
// get_tunnel_quality. The engine behind TunnelManager does the tunnel's own work; these add the
// preparation before a connect, the server id bookkeeping, the log lines and the telemetry.
#include <string>
#include <string_view>

#include "framework/page/ipc.hpp"
#include "services/telemetry.hpp"
#include "util/result.hpp"

namespace pelnira::commands::tunnel {

// The error kind telemetry reports for a failed connect, read from its text: "auth", "network",
// ..., "handshake_timeout", "other".
std::string connect_error_kind(std::string_view text);
// Records "tunnel_connect_failed" with the kind and the first 500 characters of the text.
void record_connect_failure(services::telemetry::TelemetryState& telemetry, const std::string& engine_name,
                            const std::string& server_id, std::string_view error_text);

void register_tunnel_commands(framework::ipc::Dispatcher& d);

// Ends the telemetry state's connection whenever the tunnel goes down, whatever took it down
// (the tray, a command, a failed connect), so that no beat reports a tunnel that is down as up.
void listen_tunnel_down(framework::App& app);

}  // namespace pelnira::commands::tunnel

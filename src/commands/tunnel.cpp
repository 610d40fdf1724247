/*
 * Connects and disconnects the tunnel for the page and records each step in telemetry.
 * connect_tunnel checks the session token and that the engine is idle, records the attempt and
 * hands off to connect_after_attempt. That function loads the device key, syncs the server list,
 * builds the configuration and asks the engine to connect, and it reports every failure through
 * record_connect_failure. The TunnelManager holds the engine and the claimed server id, and
 * TelemetryState holds the open connection; disconnect_tunnel takes that connection, and the
 * "tunnel-status" listener from listen_tunnel_down ends it when the tunnel reports down.
 */
#include "commands/tunnel.hpp"

#include <chrono>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "services/app_registry.hpp"
#include "services/auth_session.hpp"
#include "services/device_key.hpp"
#include "services/server_sync.hpp"
#include "services/tunnel/manager.hpp"
#include "services/wg_config.hpp"
#include "util/debug.hpp"
#include "util/unicode.hpp"

namespace pelnira::commands::tunnel {
namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::commands::tunnel";
// The longest error detail, in characters, kept in a tunnel_connect_failed record.
constexpr size_t kErrorDetailChars = 500;
namespace log = framework::log;
namespace ipc = framework::ipc;
using services::DeviceKey;
using services::app_registry::AppRegistryState;
using services::telemetry::TelemetryState;
using services::tunnel::TunnelManager;
using services::tunnel::TunnelStatus;

// Renders names for the log as a bracketed list, each name through util::debug and separated by ",
// "; an empty list gives [].
std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += util::debug(names[i]);
  }
  return out + "]";
}

// Everything from the device key to the engine's answer; the caller has recorded the attempt.
framework::Task<ipc::Outcome> connect_after_attempt(framework::App& app, std::shared_ptr<TunnelManager> mgr,
                                                    std::shared_ptr<AppRegistryState> registry,
                                                    std::shared_ptr<TelemetryState> telemetry,
                                                    std::string engine_name, std::string server_id,
                                                    std::string token) {
  // Every failure below goes through this helper, so each early return records
  // tunnel_connect_failed with the error's text before the error reaches the page.
  auto fail = [&](util::Error error) -> ipc::Outcome {
    record_connect_failure(*telemetry, engine_name, server_id, error.text);
    return error;
  };
  auto key = DeviceKey::load(app);
  // A missing device key is reported as "DeviceNotInitialized", which connect_error_kind maps to
  // device_not_initialized.
  if (!key) co_return fail(util::err("DeviceNotInitialized"));
  auto pub = DeviceKey::public_key(*key);
  if (!pub) co_return fail(pub.take_error());
  // The server list is synced with this device's public key, and the chosen server's peer comes
  // from that reply.
  auto servers = co_await services::server_sync::sync(app.runtime(), token, *pub);
  if (!servers) co_return fail(servers.take_error());
  const services::ServerWithPeer* entry = nullptr;
  // The first entry with a matching id wins. No match gives ServerNotFound, and a match without a
  // peer gives EnrollFailed.
  for (const auto& s : *servers) {
    if (s.server.id == server_id) {
      entry = &s;
      break;
    }
  }
  if (!entry) co_return fail(util::err("ServerNotFound"));
  if (!entry->peer) co_return fail(util::err("EnrollFailed: no peer for selected server"));
  log::info(kLogTarget, "[tunnel] connect_tunnel resolved endpoint={} assigned_ip={}", entry->server.endpoint,
            entry->peer->assignedIp);
  // A host name endpoint needs a lookup: keep it off the runtime's threads.
  auto build = [&] { return services::wg_config::build_config(*key, *entry->peer); };
  auto config = co_await app.runtime().run_blocking(std::move(build));
  if (!config) co_return fail(config.take_error());
  auto allowed = registry->allowed_exe_names();
  // An empty allow list stops the connect before the server id is claimed or the engine is
  // touched.
  if (allowed.empty()) co_return fail(util::err("No apps enabled. Enable at least one app before connecting."));
  log::info(kLogTarget, "[tunnel] connect_tunnel allowed_apps={}", debug_list(allowed));
  // The returned claim is released if the engine fails and settled once the engine connects.
  const uint64_t claim = mgr->claim_server_id(server_id);

  // Timing starts here, so connectMs covers only the engine's connect and not the token, sync or
  // configuration steps.
  const auto started = std::chrono::steady_clock::now();
  auto engine = mgr->engine();
  auto r = co_await engine->connect(app, *config, allowed);
  if (!r) {
    log::warn(kLogTarget, "[tunnel] connect_tunnel failed engine={}: {}", engine_name, log::outside(r.error()));
    mgr->release_server_id(claim);
    co_return fail(r.take_error());
  }
  log::info(kLogTarget, "[tunnel] connect_tunnel handshake-ok engine={}", engine_name);
  mgr->settle_server_id(claim);
  // begin_connect opens the connection record. If the status check then finds the tunnel not
  // connected, end_connect closes the record again, and tunnel_connected below is recorded in
  // either case.
  telemetry->begin_connect(server_id);
  // Taken down before the connection was recorded (its "disconnected" already heard): not up.
  if (co_await engine->status() != TunnelStatus::Connected) (void)telemetry->end_connect();
  const auto elapsed = std::chrono::steady_clock::now() - started;
  // Whole milliseconds, rounded down: 1.8 s elapsed gives connectMs 1800.
  const uint64_t connect_ms =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  telemetry->record("tunnel_connected", util::json{{"connectMs", connect_ms}, {"engine", engine_name},
                                                   {"serverId", server_id}});
  co_return ipc::Answer();
}

framework::Task<ipc::Outcome> connect_tunnel(ipc::Args& a) {
  auto mgr = a.state<TunnelManager>("tunnelMgr");
  auto registry = a.state<AppRegistryState>("appRegistry");
  auto telemetry = a.state<TelemetryState>("telemetry");
  (void)a.text("token");  // required of the page; the token always comes from the session
  std::string server_id = a.text("serverId");
  framework::App& app = a.app();

  log::info(kLogTarget, "[tunnel] connect_tunnel start server_id={}", server_id);
  // A missing token fails before anything is recorded. An engine that is already connected or
  // connecting fails with "Already connected", which is not recorded either.
  auto token = co_await services::auth_session::bearer_token(app);
  if (!token) co_return token.take_error();
  auto guard_engine = mgr->engine();
  const TunnelStatus status = co_await guard_engine->status();
  if (status == TunnelStatus::Connected || status == TunnelStatus::Connecting) {
    co_return util::err("Already connected");
  }
  std::string engine_name = mgr->engine_name();
  // From here on every outcome leaves a record: this attempt, then either tunnel_connect_failed or
  // tunnel_connected.
  telemetry->record("tunnel_connect_attempt",
                    util::json{{"engine", engine_name}, {"serverId", server_id}, {"trigger", "user"}});
  auto r = co_await connect_after_attempt(app, std::move(mgr), std::move(registry), std::move(telemetry),
                                          std::move(engine_name), std::move(server_id), std::move(*token));
  co_return r;
}

framework::Task<ipc::Outcome> disconnect_tunnel(ipc::Args& a) {
  auto mgr = a.state<TunnelManager>("tunnelMgr");
  auto telemetry = a.state<TelemetryState>("telemetry");
  std::optional<std::string> cause = a.opt_text("cause");
  framework::App& app = a.app();

  auto engine = mgr->engine();
  const TunnelStatus prior = co_await engine->status();
  log::info(kLogTarget, "[tunnel] disconnect_tunnel start prior_status={}", services::tunnel::status_log_text(prior));
  // If the tunnel is already disconnected, nothing is taken or recorded, but the server id below
  // is still cleared.
  if (prior != TunnelStatus::Disconnected) {
    // Taken first: the tunnel's "disconnected" ends the connection before the engine returns.
    auto connection = telemetry->take_connect();
    auto r = co_await engine->disconnect(app);
    if (!r) {
      // Puts the connection back so that a later disconnect can still record it.
      telemetry->restore_connect(std::move(connection));
      co_return r.take_error();
    }
    // The cause defaults to "user" when the page sends none.
    telemetry->record_disconnected(cause.value_or("user"), connection);
  }
  mgr->set_server_id(std::nullopt);
  log::info(kLogTarget, "[tunnel] disconnect_tunnel done");
  co_return ipc::Answer();
}

framework::Task<ipc::Outcome> get_tunnel_status(ipc::Args& a) {
  auto mgr = a.state<TunnelManager>("tunnelMgr");
  auto engine = mgr->engine();
  const TunnelStatus status = co_await engine->status();
  // make_status_info reports the server id only while connected or connecting.
  auto info = services::tunnel::make_status_info(status, mgr->server_id(), engine->connected_since());
  // The status info is already JSON text and is sent as it is.
  co_return ipc::Answer::from_text(info.to_json());
}

framework::Task<ipc::Outcome> get_tunnel_quality(ipc::Args& a) {
  auto mgr = a.state<TunnelManager>("tunnelMgr");
  auto sample = mgr->engine()->quality();
  // With no quality sample yet, the reply is an empty answer.
  if (!sample) co_return ipc::Answer();
  co_return ipc::Answer::from_text(sample->to_json());
}

}  // namespace

// Prefixes are tried in table order and the first match wins; only after that is the lowered text
// searched for "handshake". "NetworkError: timed out" gives network, and "Handshake did not
// complete" gives handshake_timeout. "Invalid endpoint 'handshake-host'" gives other because its
// prefix is tried first, and any other text also gives other.
std::string connect_error_kind(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kPrefixes[] = {
      {"Unauthorized", "auth"},
      {"NetworkError", "network"},
      {"ServerError", "server_error"},
      {"ServerNotFound", "server_not_found"},
      {"EnrollFailed", "enroll_failed"},
      {"DeviceNotInitialized", "device_not_initialized"},
      {"No apps enabled", "no_apps_enabled"},
      // The configuration's own failure quotes the server's endpoint: a host name that holds the
      // word is not a handshake that failed.
      {"Invalid endpoint '", "other"},
  };
  for (const auto& [prefix, kind] : kPrefixes) {
    if (text.starts_with(prefix)) return std::string(kind);
  }
  if (util::to_lower(text).find("handshake") != std::string::npos) return "handshake_timeout";
  return "other";
}

void record_connect_failure(TelemetryState& telemetry, const std::string& engine_name, const std::string& server_id,
                            std::string_view error_text) {
  // errorDetail keeps the first 500 characters as util::take_chars counts them, while errorKind is
  // computed from the full text.
  telemetry.record("tunnel_connect_failed", util::json{{"engine", engine_name},
                                                       {"errorDetail", util::take_chars(error_text, kErrorDetailChars)},
                                                       {"errorKind", connect_error_kind(error_text)},
                                                       {"serverId", server_id}});
}

void listen_tunnel_down(framework::App& app) {
  // The listener keeps a raw pointer to the app, so the app must outlive its event listeners.
  framework::App* a = &app;
  app.events().listen("tunnel-status", [a](const std::string& payload) {
    // Payloads are compared as exact text with the serialized Disconnected and Error statuses, and
    // any other status is ignored.
    if (payload != services::tunnel::status_to_json(TunnelStatus::Disconnected) &&
        payload != services::tunnel::status_to_json(TunnelStatus::Error))
      return;
    // Does nothing when the app has no TelemetryState; end_connect's result is not used.
    if (auto telemetry = a->try_state<TelemetryState>()) (void)telemetry->end_connect();
  });
}

// The page reaches these four handlers by name, and all of them run as tasks.
void register_tunnel_commands(ipc::Dispatcher& d) {
  d.add_task("connect_tunnel", connect_tunnel);
  d.add_task("disconnect_tunnel", disconnect_tunnel);
  d.add_task("get_tunnel_status", get_tunnel_status);
  d.add_task("get_tunnel_quality", get_tunnel_quality);
}

}  // namespace pelnira::commands::tunnel

#pragma once
// The registered tunnel state: the engine's name, the relay server of the current (or last)
// connect, and the one engine behind `TunnelEngine`. Every other part reaches the tunnel
// through this object.
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/runtime.hpp"
#include "services/tunnel/quality.hpp"
#include "services/wg_config.hpp"
#include "util/result.hpp"

namespace pelnira::framework {
class App;
}

namespace pelnira::services::tunnel {

enum class TunnelStatus { Connected = 0, Disconnected = 1, Connecting = 2, Error = 3 };

// "connected", "disconnected", "connecting", "error": the event payload and JSON form.
std::string_view status_text(TunnelStatus s);
// "Connected", "Disconnected", ...: the form log lines print.
std::string_view status_log_text(TunnelStatus s);
// The text form as a JSON text ("\"connected\"").
std::string status_to_json(TunnelStatus s);

// The reply of get_tunnel_status.
struct TunnelStatusInfo {
  TunnelStatus status = TunnelStatus::Disconnected;
  std::optional<std::string> server_id;
  std::optional<uint64_t> connected_since;

  // {"status":..,"serverId":..,"connectedSince":..}, compact, in this order.
  std::string to_json() const;
};

// Builds the reply: the server id is reported only while connected or connecting.
TunnelStatusInfo make_status_info(TunnelStatus status, std::optional<std::string> server_id,
                                  std::optional<uint64_t> connected_since);

// The tunnel engine. Callers always co_await the asynchronous operations directly, so the
// reference arguments outlive them.
class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;
  virtual framework::Task<util::Status> connect(framework::App& app, const WgConfig& config,
                                                std::vector<std::string> allowed_exes) = 0;
  virtual framework::Task<util::Status> disconnect(framework::App& app) = 0;
  virtual framework::Task<TunnelStatus> status() = 0;
  // Unix milliseconds at which the current tunnel became connected.
  virtual std::optional<uint64_t> connected_since() const = 0;
  virtual std::optional<quality::QualitySnapshot> quality() const = 0;
  virtual void request_stop() = 0;
};

inline constexpr std::string_view kEngineName = "wfp_callout";

class TunnelManager {
 public:
  TunnelManager(std::string engine_name, std::shared_ptr<TunnelEngine> engine);

  // A new handle to the engine; call engine operations on the copy, never under a manager lock.
  std::shared_ptr<TunnelEngine> engine() const { return engine_; }
  const std::string& engine_name() const { return engine_name_; }
  std::optional<std::string> server_id() const;
  // Replaces the server id, and every connect's claim on it, with `id`.
  void set_server_id(std::optional<std::string> id);
  // A connect's claim: its server id becomes the current one until it is released. Releasing it
  // puts back what stood before, unless a later claim stands, so a connect that fails (for
  // instance one the engine refused because another connect got there first) never takes the
  // id of the connect that did get through.
  uint64_t claim_server_id(std::string id);
  void release_server_id(uint64_t claim);
  // The claim's connect got through: the claims made before it are done with.
  void settle_server_id(uint64_t claim);

 private:
  // Both set once by the constructor, so read without a lock.
  const std::string engine_name_;
  const std::shared_ptr<TunnelEngine> engine_;
  mutable std::shared_mutex server_lock_;
  // In the order they were made; the last is the current server id. Claim 0 was set directly.
  std::vector<std::pair<uint64_t, std::string>> server_claims_;
  uint64_t last_claim_ = 0;
};

// Emits "tunnel-status" with the status's text form; a failure to emit is ignored.
void emit_status(framework::App& app, TunnelStatus status);

}  // namespace pelnira::services::tunnel

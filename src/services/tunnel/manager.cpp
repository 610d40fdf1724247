/*
 * Maps tunnel statuses to their text forms and builds the get_tunnel_status reply. It also keeps
 * the manager's server id as a list of claims guarded by a reader-writer lock. Each connect pushes
 * a numbered claim, and releasing or settling that claim removes entries. The last entry left is
 * always the reported server id.
 */
#include "services/tunnel/manager.hpp"

#include <mutex>

#include "framework/app.hpp"
#include "util/json.hpp"

namespace pelnira::services::tunnel {

std::string_view status_text(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Connected: return "connected";
    case TunnelStatus::Disconnected: return "disconnected";
    case TunnelStatus::Connecting: return "connecting";
    case TunnelStatus::Error: return "error";
  }
  // A value outside the four enumerators falls through the switch and reads as "error".
  return "error";
}

std::string_view status_log_text(TunnelStatus s) {
  switch (s) {
    case TunnelStatus::Connected: return "Connected";
    case TunnelStatus::Disconnected: return "Disconnected";
    case TunnelStatus::Connecting: return "Connecting";
    case TunnelStatus::Error: return "Error";
  }
  return "Error";
}

// The texts are fixed lowercase words, so wrapping them in quotes gives valid JSON without
// escaping.
std::string status_to_json(TunnelStatus s) { return "\"" + std::string(status_text(s)) + "\""; }

std::string TunnelStatusInfo::to_json() const {
  util::ordered_json o = util::ordered_json::object();
  o["status"] = std::string(status_text(status));
  o["serverId"] = server_id ? util::ordered_json(*server_id) : util::ordered_json(nullptr);
  o["connectedSince"] =
      connected_since ? util::ordered_json(static_cast<int64_t>(*connected_since)) : util::ordered_json(nullptr);
  return util::to_text(o);
}

TunnelStatusInfo make_status_info(TunnelStatus status, std::optional<std::string> server_id,
                                  std::optional<uint64_t> connected_since) {
  TunnelStatusInfo info;
  info.status = status;
  // A server id passed with Disconnected or Error is dropped and reported as null.
  if (status == TunnelStatus::Connected || status == TunnelStatus::Connecting) info.server_id = std::move(server_id);
  info.connected_since = connected_since;
  return info;
}

TunnelManager::TunnelManager(std::string engine_name, std::shared_ptr<TunnelEngine> engine)
    : engine_name_(std::move(engine_name)), engine_(std::move(engine)) {}

std::optional<std::string> TunnelManager::server_id() const {
  // Readers share the lock, while set, claim, release and settle take it exclusively.
  std::shared_lock lock(server_lock_);
  if (server_claims_.empty()) return std::nullopt;
  return server_claims_.back().second;
}

void TunnelManager::set_server_id(std::optional<std::string> id) {
  std::unique_lock lock(server_lock_);
  server_claims_.clear();
  // Claim 0 sits below every numbered claim, because claim_server_id starts counting at 1.
  if (id) server_claims_.emplace_back(0, std::move(*id));
}

uint64_t TunnelManager::claim_server_id(std::string id) {
  std::unique_lock lock(server_lock_);
  server_claims_.emplace_back(++last_claim_, std::move(id));
  return last_claim_;
}

void TunnelManager::release_server_id(uint64_t claim) {
  std::unique_lock lock(server_lock_);
  // Only the matching claim is removed, so a later claim stays current. A claim that was already
  // released or settled away removes nothing.
  std::erase_if(server_claims_, [claim](const auto& c) { return c.first == claim; });
}

void TunnelManager::settle_server_id(uint64_t claim) {
  std::unique_lock lock(server_lock_);
  // Removes every older claim, including claim 0. Example: with "a" (0), "b" (1) and "c" (2),
  // settle(1) leaves "b" and "c" with "c" current, and settle(2) leaves only "c".
  std::erase_if(server_claims_, [claim](const auto& c) { return c.first < claim; });
}

void emit_status(framework::App& app, TunnelStatus status) {
  (void)app.emit("tunnel-status", status_to_json(status));
}

}  // namespace pelnira::services::tunnel

#pragma once
// Command bodies shaped like rows of the application's table (same names, keys and kinds), so
// the dispatcher's reading rules can be driven before, or without, the real bodies.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "framework/page/ipc.hpp"

namespace pelnira::test {

struct FakeTunnelMgr {
  std::atomic<int> connects{0};
  std::optional<std::string> last_cause = std::string("unset");
};
struct FakeTelemetry {};

namespace table_commands {
using framework::Task;
using framework::ipc::Answer;
using framework::ipc::Args;
using framework::ipc::Outcome;

// connect_tunnel: tunnelMgr, telemetry, token, serverId; answers the server id.
inline Task<Outcome> connect_tunnel(Args& a) {
  auto mgr = a.state<FakeTunnelMgr>("tunnelMgr");
  a.state<FakeTelemetry>("telemetry");
  a.text("token");
  auto server = a.text("serverId");
  mgr->connects++;
  co_return Answer(util::json(server));
}

// disconnect_tunnel: tunnelMgr, optional cause.
inline Task<Outcome> disconnect_tunnel(Args& a) {
  auto mgr = a.state<FakeTunnelMgr>("tunnelMgr");
  mgr->last_cause = a.opt_text("cause");
  co_return Answer();
}

// Not a table row: answers `n` after `delayMs`, for requests in flight together.
inline Task<Outcome> echo_later(Args& a) {
  auto n = a.u64("n");
  auto delay = a.u64("delayMs");
  co_await framework::sleep_for(std::chrono::milliseconds(delay));
  co_return Answer(util::json(n));
}
}  // namespace table_commands

// Registers the bodies above; the caller manages FakeTunnelMgr and FakeTelemetry as needed.
inline void register_table_commands(framework::ipc::Dispatcher& d) {
  d.add_task("connect_tunnel", table_commands::connect_tunnel);
  d.add_task("disconnect_tunnel", table_commands::disconnect_tunnel);
  d.add_task("echo_later", table_commands::echo_later);
}

}  // namespace pelnira::test

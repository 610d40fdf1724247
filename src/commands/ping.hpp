#pragma once
// Latency by ICMP echo: one echo, five averaged with a trimmed mean, the sweep over the page's
// relay list, and the selected-node ping of the ping monitor.
#include <utility>  // before Asio: g++ 12 in C++20 needs it

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "framework/page/ipc.hpp"
#include "platform/icmp.hpp"
#include "services/net.hpp"
#include "services/ping_monitor.hpp"
#include "services/server_node.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework {
class App;
}

namespace pelnira::commands::ping {

// Five echoes: the trimmed mean of the replies, every reply's time in send order, the rest lost.
struct AveragedPing {
  double avg_ms = 0;
  std::vector<double> samples_ms;
  uint32_t lost = 0;
};

// Resolves the host, sends one echo (random identifier, sequence 0, 32 zero bytes, 3 s time-out)
// and gives the round trip in milliseconds. Fails with "Failed to resolve '{}': ...",
// "Failed to create ping client: {}" or "Ping to {} ({}) failed: {}".
boost::asio::awaitable<util::Result<double>> ping_once(std::string host);

// Five `ping_once` one after another, 500 ms apart; fewer than 3 replies fail with
// "Could not reach {}: only {} of {} pings returned.".
boost::asio::awaitable<util::Result<AveragedPing>> ping_averaged(std::string host);

// Nothing below 3 samples; otherwise the mean without one smallest and one largest sample.
std::optional<double> trimmed_mean(const std::vector<double>& samples);

// {"avg_ms", "samples_ms", "lost"} in that order.
util::ordered_json to_json(const AveragedPing& p);

// The sweep's reply: one [id, milliseconds or null] pair per node, in input order.
boost::asio::awaitable<util::ordered_json> ping_server_nodes(std::vector<services::ServerNode> nodes);

// The ping monitor: selection and one measurement of the selected node, sent as "node-ping".
boost::asio::awaitable<void> set_selected_node(services::ping_monitor::PingMonitorState& state,
                                               services::ServerNode node);
boost::asio::awaitable<util::Result<services::ping_monitor::NodePing>> refresh_node_ping(
    framework::App& app, services::ping_monitor::PingMonitorState& state);

// What every echo takes from outside, swapped by tests: the name lookup (run on the blocking
// pool), the echo client and the pause between the averaged ping's echoes.
struct Environment {
  services::net::Resolver lookup = services::net::system_lookup;
  platform::icmp::ClientFactory open_client = platform::icmp::open_system_client;
  std::chrono::milliseconds pause{500};
};

// Installs an environment for as long as it lives, then restores the one before.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(Environment env);
  ~ScopedEnvironment();
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::shared_ptr<const Environment> previous_;
};

// measure_ping, measure_ping_averaged, ping_server_nodes, set_selected_node, refresh_node_ping.
void register_ping_commands(framework::ipc::Dispatcher& d);

}  // namespace pelnira::commands::ping

#pragma once
// The ping monitor's registered state: the node the user selected and its last measured ping,
// each behind a shared async mutex; both none at start. When both are taken, `selected_node`
// comes first.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/async_mutex.hpp"
#include "services/server_node.hpp"
#include "util/json.hpp"

namespace pelnira::services::ping_monitor {

// One measurement of the selected node.
struct NodePing {
  std::string node_id;
  std::string node_name;
  double user_to_node_ms = 0;  // 0.0 when the echo failed
  double node_to_server_ms = 0;
  uint64_t timestamp = 0;  // wall-clock milliseconds since 1970 when the echo ended

  bool operator==(const NodePing&) const = default;
};

// {"node_id", "node_name", "user_to_node_ms", "node_to_server_ms", "timestamp"} in that order.
util::ordered_json to_json(const NodePing& p);

struct PingMonitorState {
  std::shared_ptr<framework::AsyncGuarded<std::optional<ServerNode>>> selected_node =
      std::make_shared<framework::AsyncGuarded<std::optional<ServerNode>>>();
  std::shared_ptr<framework::AsyncGuarded<std::optional<NodePing>>> last_ping =
      std::make_shared<framework::AsyncGuarded<std::optional<NodePing>>>();
};

}  // namespace pelnira::services::ping_monitor

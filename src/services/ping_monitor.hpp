#pragma once
// The ping monitor's registered state: the node the user selected and its last measured ping,
// each behind a shared async mutex; both none at start.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "framework/async_mutex.hpp"
#include "services/server_node.hpp"

namespace pelnira::services::ping_monitor {

struct NodePing {
  std::string node_id;
  std::string node_name;
  double user_to_node_ms = 0;
  double node_to_server_ms = 0;
  int64_t timestamp = 0;
};

struct PingMonitorState {
  std::shared_ptr<framework::AsyncGuarded<std::optional<ServerNode>>> selected =
      std::make_shared<framework::AsyncGuarded<std::optional<ServerNode>>>();
  std::shared_ptr<framework::AsyncGuarded<std::optional<NodePing>>> last_ping =
      std::make_shared<framework::AsyncGuarded<std::optional<NodePing>>>();
};

}  // namespace pelnira::services::ping_monitor

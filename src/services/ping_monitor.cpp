/*
 * Turns one selected-node measurement into JSON for the page; ordered_json keeps the five keys in
 * the order they are set.
 */
#include "services/ping_monitor.hpp"

namespace pelnira::services::ping_monitor {

util::ordered_json to_json(const NodePing& p) {
  util::ordered_json j;
  j["node_id"] = p.node_id;
  j["node_name"] = p.node_name;
  j["user_to_node_ms"] = p.user_to_node_ms;
  j["node_to_server_ms"] = p.node_to_server_ms;
  j["timestamp"] = p.timestamp;
  return j;
}

}  // namespace pelnira::services::ping_monitor

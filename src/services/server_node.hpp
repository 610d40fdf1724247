#pragma once
// A relay server as the page hands it to the ping sweep and the selected-node ping.
#include <cstdint>
#include <string>

#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::services {

struct ServerNode {
  std::string id;
  std::string name;
  std::string ip;
  std::string location;
  uint16_t wg_port = 0;
  uint16_t api_port = 0;

  bool operator==(const ServerNode&) const = default;
};

// Reads one node from the page's JSON: an object with all six members, or an array of the six
// values in member order; ports 0..65535.
util::Result<ServerNode> server_node_from_json(const util::json& v);
util::ordered_json to_json(const ServerNode& n);

}  // namespace pelnira::services

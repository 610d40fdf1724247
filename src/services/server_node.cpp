#include "services/server_node.hpp"

#include <fmt/format.h>

namespace pelnira::services {

util::Result<ServerNode> server_node_from_json(const util::json& v) {
  // The array form holds the six members by position, never fewer or more.
  if (v.is_array() && v.size() != 6)
    return util::err(fmt::format("invalid length {}, expected struct ServerNode with 6 elements", v.size()));
  util::RecordReader r(v, "ServerNode", /*allow_array=*/true);
  ServerNode n;
  n.id = r.str("id");
  n.name = r.str("name");
  n.ip = r.str("ip");
  n.location = r.str("location");
  n.wg_port = r.u16("wg_port");
  n.api_port = r.u16("api_port");
  if (auto s = r.finish(); !s) return s.take_error();
  return n;
}

util::ordered_json to_json(const ServerNode& n) {
  util::ordered_json j;
  j["id"] = n.id;
  j["name"] = n.name;
  j["ip"] = n.ip;
  j["location"] = n.location;
  j["wg_port"] = n.wg_port;
  j["api_port"] = n.api_port;
  return j;
}

}  // namespace pelnira::services

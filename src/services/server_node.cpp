#include "services/server_node.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>

namespace pelnira::services {

util::Result<ServerNode> server_node_from_json(const util::json& v) {
  // The array form holds the six members by position, never fewer or more.
  if (v.is_array() && v.size() != 6)
    return util::err(fmt::format("invalid length {}, expected struct ServerNode with 6 elements", v.size()));
  // Reading an object meets a member of the wrong type (or one given twice) before it can know
  // that another member is missing: those faults come first, keys of other names are skipped.
  if (v.is_object()) {
    for (std::string_view key : {"id", "name", "ip", "location", "wg_port", "api_port"}) {
      auto it = v.find(key);
      if (it == v.end()) continue;
      if (util::is_repeated_member_mark(*it)) return util::err(fmt::format("duplicate field `{}`", key));
      std::optional<std::string> fault;
      if (key.ends_with("_port")) {
        if (auto p = util::read_number<uint16_t>(*it); !p) fault = p.error();
      } else if (auto t = util::read_string(*it); !t) {
        fault = t.error();
      }
      if (fault) return util::err(fmt::format("{} for field `{}`", *fault, key));
    }
  }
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

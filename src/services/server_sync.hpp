#pragma once
// The relay catalogue as the service lists it, the device's peer on each relay, and the sync
// that enrolls the device's key and joins the two lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::services {

struct PublicServer {
  std::string id, slug, region, city, country, endpoint, publicKey;

  static util::Result<PublicServer> from_json_object(const util::json& v);
  static util::Result<std::vector<PublicServer>> list_from_json(std::string_view body);
  util::ordered_json to_json() const;
};

struct PublicPeer {
  std::string id, serverId, serverSlug, serverEndpoint, serverPublicKey, assignedIp;
  bool enabled = false;

  static util::Result<PublicPeer> from_json_object(const util::json& v);
  static util::Result<std::vector<PublicPeer>> list_from_json(std::string_view body);
  util::ordered_json to_json() const;
};

struct ServerWithPeer {
  PublicServer server;
  std::optional<PublicPeer> peer;

  util::ordered_json to_json() const;
};

util::ordered_json to_json(const std::vector<ServerWithPeer>& list);

}  // namespace pelnira::services

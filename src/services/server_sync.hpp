#pragma once
// The relay catalogue as the service lists it, the device's peer on each relay, and the sync
// that enrolls the device's key and joins the two lists.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::services {

struct PublicServer {
  std::string id, slug, region, city, country, endpoint, publicKey;

  static util::Result<PublicServer> from_json_object(const util::json& v);
  static util::Result<std::vector<PublicServer>> list_from_json(std::string_view body);
  // The same for an answer the API client has parsed already.
  static util::Result<std::vector<PublicServer>> list_from_value(const util::json& v);
  util::ordered_json to_json() const;
};

struct PublicPeer {
  std::string id, serverId, serverSlug, serverEndpoint, serverPublicKey, assignedIp;
  bool enabled = false;

  static util::Result<PublicPeer> from_json_object(const util::json& v);
  static util::Result<std::vector<PublicPeer>> list_from_json(std::string_view body);
  // The same for an answer the API client has parsed already.
  static util::Result<std::vector<PublicPeer>> list_from_value(const util::json& v);
  util::ordered_json to_json() const;
};

struct ServerWithPeer {
  PublicServer server;
  std::optional<PublicPeer> peer;

  util::ordered_json to_json() const;
};

util::ordered_json to_json(const std::vector<ServerWithPeer>& list);

}  // namespace pelnira::services

namespace pelnira::framework {
class Runtime;
}

namespace pelnira::services::server_sync {

inline constexpr std::string_view kLogTarget = "pelnira_app_lib::services::server_sync";

struct ServerLists {
  std::vector<PublicServer> servers;
  std::vector<PublicPeer> peers;
};

// POST "/tunnel/enroll" with the device's public key; the service answers the device's peers.
framework::Task<util::Result<std::vector<PublicPeer>>> enroll(framework::Runtime& rt, std::string token,
                                                              std::string public_key);
// GET "/servers", then GET "/tunnel/servers"; the first failure ends it.
framework::Task<util::Result<ServerLists>> fetch_servers(framework::Runtime& rt, std::string token);
// One entry per server, in server order, with the last peer listed for its id.
std::vector<ServerWithPeer> merge_peers(const std::vector<PublicServer>& servers,
                                        const std::vector<PublicPeer>& peers);
// Enrolls (the service treats a repeated enrollment as a no-op), then lists and joins.
framework::Task<util::Result<std::vector<ServerWithPeer>>> sync(framework::Runtime& rt, std::string token,
                                                                std::string public_key);
framework::Task<util::Result<std::vector<ServerWithPeer>>> retry_enroll(framework::Runtime& rt, std::string token,
                                                                        std::string public_key);

}  // namespace pelnira::services::server_sync

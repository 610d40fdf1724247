/*
 * Talks to the service for the relay catalogue. run_sync enrolls the device's public key, fetches
 * the server list and then the peer list, and joins them by server id. sync and retry_enroll both
 * go through run_sync and differ only in their log lines. Each step returns the first failure it
 * meets, so a failed enrollment means no fetch is made.
 */
#include "services/server_sync.hpp"

#include <map>

#include "framework/log.hpp"
#include "services/api_client.hpp"

namespace pelnira::services::server_sync {

namespace {
namespace log = framework::log;
using util::Result;

framework::Task<Result<std::vector<ServerWithPeer>>> run_sync(framework::Runtime& rt, std::string token,
                                                              std::string public_key, bool retry) {
  if (retry) {
    log::info(kLogTarget, "[server_sync] retry_enroll");
  } else {
    log::info(kLogTarget, "[server_sync] sync enrolling (idempotent)");
  }
  // The peers answered by enrollment are only checked for failure; the peers joined below come
  // from the later fetch.
  auto enrolled = co_await enroll(rt, token, std::move(public_key));
  if (!enrolled) co_return enrolled.take_error();
  auto lists = co_await fetch_servers(rt, std::move(token));
  if (!lists) co_return lists.take_error();
  if (retry) {
    log::info(kLogTarget, "[server_sync] retry_enroll post-enroll peers={} of servers={}", lists->peers.size(),
              lists->servers.size());
  } else {
    log::info(kLogTarget, "[server_sync] sync done peers={} of servers={}", lists->peers.size(),
              lists->servers.size());
  }
  co_return merge_peers(lists->servers, lists->peers);
}
}  // namespace

framework::Task<Result<std::vector<PublicPeer>>> enroll(framework::Runtime& rt, std::string token,
                                                        std::string public_key) {
  // The body is {"publicKey": key}, and the answer is decoded as a list of peers.
  util::ordered_json body;
  body["publicKey"] = std::move(public_key);
  co_return co_await api_client::post_authed<std::vector<PublicPeer>>(rt, "/tunnel/enroll", std::move(token),
                                                                      std::move(body), PublicPeer::list_from_value);
}

framework::Task<Result<ServerLists>> fetch_servers(framework::Runtime& rt, std::string token) {
  // token is copied here, not moved, because the second request still needs it.
  auto servers = co_await api_client::get_authed<std::vector<PublicServer>>(rt, "/servers", token,
                                                                            PublicServer::list_from_value);
  if (!servers) co_return servers.take_error();
  auto peers = co_await api_client::get_authed<std::vector<PublicPeer>>(rt, "/tunnel/servers", std::move(token),
                                                                        PublicPeer::list_from_value);
  if (!peers) co_return peers.take_error();
  co_return ServerLists{std::move(*servers), std::move(*peers)};
}

std::vector<ServerWithPeer> merge_peers(const std::vector<PublicServer>& servers,
                                        const std::vector<PublicPeer>& peers) {
  std::map<std::string, const PublicPeer*> by_server;
  // A later peer with the same serverId replaces an earlier one, so the last listed wins. The map
  // holds pointers into peers, which stays unchanged for the whole call.
  for (const auto& p : peers) by_server[p.serverId] = &p;
  std::vector<ServerWithPeer> out;
  out.reserve(servers.size());
  for (const auto& s : servers) {
    auto it = by_server.find(s.id);
    // For example, servers [s1, s2] and peers [p for s2, q for s9] give [{s1, none}, {s2, p}]; q
    // matches no server and is dropped.
    out.push_back(ServerWithPeer{s, it == by_server.end() ? std::nullopt : std::optional<PublicPeer>(*it->second)});
  }
  return out;
}

framework::Task<Result<std::vector<ServerWithPeer>>> sync(framework::Runtime& rt, std::string token,
                                                          std::string public_key) {
  co_return co_await run_sync(rt, std::move(token), std::move(public_key), false);
}

framework::Task<Result<std::vector<ServerWithPeer>>> retry_enroll(framework::Runtime& rt, std::string token,
                                                                  std::string public_key) {
  co_return co_await run_sync(rt, std::move(token), std::move(public_key), true);
}

}  // namespace pelnira::services::server_sync

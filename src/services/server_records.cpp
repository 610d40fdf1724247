/*
 * Reads and writes the catalogue records. Each from_json_object pulls the named members through a
 * RecordReader whose finish decides success. The list readers apply it element by element. Each
 * to_json writes the members back under the same keys and in the same order. ServerWithPeer nests
 * both, with a null peer when the relay has none.
 */
#include "services/server_sync.hpp"

namespace pelnira::services {

namespace {
template <typename T>
util::Result<std::vector<T>> list_from_text(std::string_view body) {
  // A parse failure returns here before any record is read; otherwise the list is read with the
  // same per-record reader that list_from_value uses.
  auto parsed = util::parse_strict(body, {.mark_repeated_members = true});
  if (!parsed) return parsed.take_error();
  return util::read_list<T>(*parsed, T::from_json_object);
}
}  // namespace

util::Result<PublicServer> PublicServer::from_json_object(const util::json& v) {
  // Unlike the ServerNode reader, no allow_array argument is passed here.
  util::RecordReader r(v, "PublicServer");
  PublicServer s;
  s.id = r.str("id");
  s.slug = r.str("slug");
  s.region = r.str("region");
  s.city = r.str("city");
  s.country = r.str("country");
  s.endpoint = r.str("endpoint");
  s.publicKey = r.str("publicKey");
  if (auto st = r.finish(); !st) return st.take_error();
  return s;
}

util::Result<std::vector<PublicServer>> PublicServer::list_from_json(std::string_view body) {
  return list_from_text<PublicServer>(body);
}

util::Result<std::vector<PublicServer>> PublicServer::list_from_value(const util::json& v) {
  return util::read_list<PublicServer>(v, from_json_object);
}

util::ordered_json PublicServer::to_json() const {
  util::ordered_json j;
  j["id"] = id;
  j["slug"] = slug;
  j["region"] = region;
  j["city"] = city;
  j["country"] = country;
  j["endpoint"] = endpoint;
  j["publicKey"] = publicKey;
  return j;
}

util::Result<PublicPeer> PublicPeer::from_json_object(const util::json& v) {
  util::RecordReader r(v, "PublicPeer");
  PublicPeer p;
  p.id = r.str("id");
  p.serverId = r.str("serverId");
  p.serverSlug = r.str("serverSlug");
  p.serverEndpoint = r.str("serverEndpoint");
  p.serverPublicKey = r.str("serverPublicKey");
  p.assignedIp = r.str("assignedIp");
  // enabled is read as a boolean; the other six members are strings.
  p.enabled = r.boolean("enabled");
  if (auto st = r.finish(); !st) return st.take_error();
  return p;
}

util::Result<std::vector<PublicPeer>> PublicPeer::list_from_json(std::string_view body) {
  return list_from_text<PublicPeer>(body);
}

util::Result<std::vector<PublicPeer>> PublicPeer::list_from_value(const util::json& v) {
  return util::read_list<PublicPeer>(v, from_json_object);
}

util::ordered_json PublicPeer::to_json() const {
  util::ordered_json j;
  j["id"] = id;
  j["serverId"] = serverId;
  j["serverSlug"] = serverSlug;
  j["serverEndpoint"] = serverEndpoint;
  j["serverPublicKey"] = serverPublicKey;
  j["assignedIp"] = assignedIp;
  j["enabled"] = enabled;
  return j;
}

util::ordered_json ServerWithPeer::to_json() const {
  util::ordered_json j;
  j["server"] = server.to_json();
  // An absent peer is written as JSON null, so the key is always present.
  j["peer"] = peer ? peer->to_json() : util::ordered_json(nullptr);
  return j;
}

util::ordered_json to_json(const std::vector<ServerWithPeer>& list) {
  util::ordered_json a = util::ordered_json::array();
  for (const auto& e : list) a.push_back(e.to_json());
  return a;
}

}  // namespace pelnira::services

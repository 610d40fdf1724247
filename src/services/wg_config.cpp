/*
 * Turns a device key and a relay's peer record into a WgConfig. Both base64 keys are decoded to 32
 * bytes each. The endpoint text is taken as a literal socket address, or split into host and port
 * and looked up through the given resolver. The tunnel address is the peer's assigned IP as a
 * single-host route. Decoded key bytes are zeroed in the temporary buffers they pass through.
 */
#include "services/wg_config.hpp"

#include <netdb.h>
#include <sodium.h>


#include <fmt/format.h>

#include "framework/log.hpp"

namespace pelnira::services {

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::services::wg_config";
}

// Copies come from the defaulted copy operations, and each copy zeroes its own key bytes here when
// it goes.
WgConfig::~WgConfig() {
  sodium_memzero(private_key.data(), private_key.size());
  sodium_memzero(peer_public_key.data(), peer_public_key.size());
  if (preshared_key) sodium_memzero(preshared_key->data(), preshared_key->size());
}

namespace wg_config {

util::Result<std::vector<net::SocketAddr>> system_resolve(const std::string& host, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  // No service name is looked up; the numeric port is set on each result below.
  int rc = net::lookup_addrinfo(host, nullptr, hints, &res);
  if (rc != 0) return util::err(fmt::format("{} (os error {})", gai_strerror(rc), rc));
  std::vector<net::SocketAddr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    // Entries of other families are skipped, so a lookup can succeed with an empty list;
    // resolve_endpoint turns that into its "no addresses resolved" error.
    if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
    auto a = net::SocketAddr::from_sockaddr(p->ai_addr);
    a.set_port(port);
    out.push_back(a);
  }
  ::freeaddrinfo(res);
  return out;
}

util::Result<Key32> decode_key(const std::string& text) {
  auto raw = decode_base64_strict(text);
  if (!raw) return util::err(fmt::format("Invalid base64 key: {}", raw.error()));
  // The size is saved for the message before the buffer is zeroed, so the failure path also leaves
  // no key bytes behind.
  if (raw->size() != 32) {
    size_t n = raw->size();
    sodium_memzero(raw->data(), raw->size());
    return util::err(fmt::format("Key must be 32 bytes, got {}", n));
  }
  Key32 k;
  std::copy(raw->begin(), raw->end(), k.begin());
  sodium_memzero(raw->data(), raw->size());
  return k;
}

util::Result<net::SocketAddr> resolve_endpoint(const std::string& text, const Resolver& resolver) {
  auto fail = [&](const std::string& why) { return util::err(fmt::format("Invalid endpoint '{}': {}", text, why)); };
  std::vector<net::SocketAddr> addrs;
  if (auto literal = net::SocketAddr::parse(text)) {
    addrs.push_back(*literal);
  } else {
    // Splits at the last colon, so "a:b:+51820" gives host "a:b" and port text "+51820"; one
    // leading plus sign is dropped before the digits are parsed.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return fail("invalid socket address");
    std::string host = text.substr(0, colon);
    std::string_view port_text(text.data() + colon + 1, text.size() - colon - 1);
    if (!port_text.empty() && port_text.front() == '+') port_text.remove_prefix(1);
    auto port = net::parse_port_digits(port_text);
    if (!port) return fail("invalid port value");
    auto found = resolver(host, *port);
    if (!found) return fail(found.error());
    addrs = std::move(*found);
  }
  // A literal and a lookup both feed this one list, and only its first address after
  // net::sort_ipv4_first is returned.
  if (addrs.empty()) return util::err(fmt::format("Invalid endpoint '{}': no addresses resolved", text));
  net::sort_ipv4_first(addrs);
  return addrs.front();
}

util::Result<WgConfig> build_config(const DeviceKey& key, const PublicPeer& peer, const Resolver& resolver) {
  WgConfig cfg;
  auto priv = decode_key(key.private_key);
  if (!priv) return priv.take_error();
  cfg.private_key = *priv;
  // The copy in cfg is kept and the temporary result is zeroed.
  sodium_memzero(priv->data(), priv->size());
  auto pub = decode_key(peer.serverPublicKey);
  if (!pub) return pub.take_error();
  cfg.peer_public_key = *pub;
  auto endpoint = resolve_endpoint(peer.serverEndpoint, resolver);
  if (!endpoint) return endpoint.take_error();
  cfg.endpoint = *endpoint;
  framework::log::info(kLogTarget, "[wg_config] resolved endpoint {} -> {}", peer.serverEndpoint,
                       cfg.endpoint.to_string());
  // preshared_key stays empty here, and keepalive is set to kPersistentKeepalive (25).
  cfg.address = peer.assignedIp + "/32";
  cfg.persistent_keepalive = kPersistentKeepalive;
  return cfg;
}

}  // namespace wg_config
}  // namespace pelnira::services

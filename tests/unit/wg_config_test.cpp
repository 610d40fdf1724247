/*
 * Tests how a peer configuration is built from the device key and a server-supplied peer record.
 * build_config decodes both base64 keys, parses the endpoint, resolves host names through an
 * injected resolver, and stops at the first error in a fixed order. FakeResolver records every
 * host it is asked for and answers with a canned list carrying the requested port, so the tests
 * can tell whether a lookup happened. The last test checks the strict JSON readers and the written
 * field order of the server and peer records.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "framework/log.hpp"
#include "services/server_sync.hpp"
#include "services/wg_config.hpp"
#include "util/base64.hpp"

using namespace pelnira;
using namespace pelnira::services;

namespace {
// Base64 of n bytes all equal to fill; n=33 makes a key one byte too long.
std::string key_b64(uint8_t fill, size_t n = 32) { return util::base64_encode(std::vector<uint8_t>(n, fill)); }

// A valid enabled peer in which only the endpoint varies; its server key decodes to 32 bytes of 7.
PublicPeer peer(std::string endpoint) {
  PublicPeer p;
  p.id = "p1";
  p.serverId = "s1";
  p.serverSlug = "ist-1";
  p.serverEndpoint = std::move(endpoint);
  p.serverPublicKey = key_b64(7);
  p.assignedIp = "10.8.0.2";
  p.enabled = true;
  return p;
}

net::SocketAddr addr(const char* text) { return *net::SocketAddr::parse(text); }

struct FakeResolver {
  // asked collects each host passed in; answer is either an address list or an error, returned as
  // is.
  std::vector<std::string> asked;
  util::Result<std::vector<net::SocketAddr>> answer = std::vector<net::SocketAddr>{};
  wg_config::Resolver fn() {
    return [this](const std::string& host, uint16_t port) -> util::Result<std::vector<net::SocketAddr>> {
      asked.push_back(host);
      if (!answer.ok()) return answer;
      auto list = *answer;
      for (auto& a : list) a.set_port(port);
      return list;
    };
  }
};
}  // namespace

TEST(WgConfig, LiteralEndpointsNeedNoLookup) {
  FakeResolver r;
  DeviceKey key("u", key_b64(1));
  framework::log::Capture cap;
  // A literal address is used without asking the resolver, yet the chosen endpoint is still
  // logged. The address gets /32, keepalive is 25, there is no preshared key, and the key bytes
  // come from the base64 fills.
  auto cfg = wg_config::build_config(key, peer("203.0.113.5:51820"), r.fn());
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_TRUE(r.asked.empty());
  EXPECT_EQ(cfg->endpoint.to_string(), "203.0.113.5:51820");
  EXPECT_EQ(cfg->address, "10.8.0.2/32");
  EXPECT_EQ(cfg->persistent_keepalive, 25);
  EXPECT_FALSE(cfg->preshared_key.has_value());
  EXPECT_EQ(cfg->private_key[0], 1);
  EXPECT_EQ(cfg->peer_public_key[0], 7);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"[wg_config] resolved endpoint 203.0.113.5:51820 -> 203.0.113.5:51820"});

  auto v6 = wg_config::build_config(key, peer("[2001:db8::1]:51820"), r.fn());
  ASSERT_TRUE(v6.ok());
  EXPECT_TRUE(v6->endpoint.is_v6());
  EXPECT_TRUE(r.asked.empty());
}

TEST(WgConfig, PortsOfAnyLengthUpTo65535) {
  struct Case {
    const char* endpoint;
    const char* chosen;  // empty: "invalid port value"
    bool looked_up;
  };
  // Ports are decimal digits of any length, leading zeros included, and a leading "+" is accepted.
  // Values above 65535, digit strings past any integer width, and hex all give the same port
  // message. Literal addresses skip the resolver, while host names are looked up.
  const Case cases[] = {
      {"1.2.3.4:051820", "1.2.3.4:51820", false},
      {"[2001:db8::1]:00000000000000000000051820", "[2001:db8::1]:51820", false},
      {"1.2.3.4:065535", "1.2.3.4:65535", false},
      {"relay.example:000080", "198.51.100.7:80", true},
      {"relay.example:+0000", "198.51.100.7:0", true},
      {"relay.example:065536", "", true},
      {"relay.example:99999999999999999999999", "", true},
      {"relay.example:0x50", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    FakeResolver r;
    r.answer = std::vector<net::SocketAddr>{addr("198.51.100.7:0")};
    auto cfg = wg_config::build_config(DeviceKey("u", key_b64(1)), peer(c.endpoint), r.fn());
    // An empty chosen text means the build must fail with the port message.
    if (*c.chosen == '\0') {
      ASSERT_FALSE(cfg.ok());
      EXPECT_EQ(cfg.error(), fmt::format("Invalid endpoint '{}': invalid port value", c.endpoint));
      continue;
    }
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    EXPECT_EQ(cfg->endpoint.to_string(), c.chosen);
    EXPECT_EQ(r.asked.empty(), !c.looked_up);
  }
}

TEST(WgConfig, HostNamesResolveWithIpv4First) {
  FakeResolver r;
  // From a mixed answer the first IPv4 address wins over an IPv6 one listed earlier. Only the host
  // part, without the port, is passed to the resolver.
  r.answer = std::vector<net::SocketAddr>{addr("[2001:db8::1]:0"), addr("198.51.100.7:0"), addr("198.51.100.8:0")};
  auto cfg = wg_config::build_config(DeviceKey("u", key_b64(1)), peer("relay.example:51820"), r.fn());
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(r.asked, std::vector<std::string>{"relay.example"});
  EXPECT_EQ(cfg->endpoint.to_string(), "198.51.100.7:51820");
}

TEST(WgConfig, ErrorTextsInCheckOrder) {
  FakeResolver r;
  r.answer = util::err("Name or service not known (os error -2)");
  FakeResolver empty;
  struct Case {
    std::string device_key, relay_key, endpoint, error;
    FakeResolver* resolver;
  };
  // The last two cases show the check order. A relay key of 33 bytes is reported before a resolver
  // that would fail. A bad device key is reported before both a bad relay key and an endpoint with
  // no port.
  const Case cases[] = {
      {key_b64(1), key_b64(7), "relay", "Invalid endpoint 'relay': invalid socket address", &r},
      {key_b64(1), key_b64(7), "relay:", "Invalid endpoint 'relay:': invalid port value", &r},
      {key_b64(1), key_b64(7), "relay:70000", "Invalid endpoint 'relay:70000': invalid port value", &r},
      {key_b64(1), key_b64(7), "relay:51820", "Invalid endpoint 'relay:51820': Name or service not known (os error -2)", &r},
      {key_b64(1), key_b64(7), "relay:51820", "Invalid endpoint 'relay:51820': no addresses resolved", &empty},
      {key_b64(1), key_b64(7, 33), "relay:51820", "Key must be 32 bytes, got 33", &r},
      {"bad", key_b64(7, 33), "relay", "Invalid base64 key: Invalid padding", &r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    PublicPeer p = peer(c.endpoint);
    p.serverPublicKey = c.relay_key;
    auto cfg = wg_config::build_config(DeviceKey("u", c.device_key), p, c.resolver->fn());
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error(), c.error);
  }
  // A "+" before a host name's port is accepted too, and the resolver's single answer is used.
  EXPECT_TRUE(wg_config::build_config(DeviceKey("u", key_b64(1)), peer("relay:+51820"),
                                      [](const std::string&, uint16_t port) -> util::Result<std::vector<net::SocketAddr>> {
                                        auto a = *net::SocketAddr::parse("192.0.2.1:0");
                                        a.set_port(port);
                                        return std::vector<net::SocketAddr>{a};
                                      })
                  .ok());
}

TEST(WgConfig, SystemResolverFindsLoopback) {
  // Uses the real system resolver: localhost must give at least one address carrying the requested
  // port.
  auto found = wg_config::system_resolve("localhost", 51820);
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_FALSE(found->empty());
  EXPECT_EQ((*found)[0].port(), 51820);
}

TEST(ServerRecords, StrictListsAndWrittenOrder) {
  const std::string server =
      R"({"id":"s1","slug":"ist","region":"eu","city":"Istanbul","country":"TR","endpoint":"1.2.3.4:443","publicKey":"k"})";
  // list_from_json reads strictly. Whitespace around the array is allowed, but trailing text,
  // repeated keys, wrong types and a non-array are refused. Unknown members are ignored. to_json
  // writes fields in record order, so the written text matches the input exactly.
  auto ok = PublicServer::list_from_json(" [" + server + "] \n");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(util::to_text(ok->front().to_json()), server);
  EXPECT_TRUE(PublicServer::list_from_json("[]")->empty());
  EXPECT_TRUE(PublicServer::list_from_json(
                  R"([{"extra":{"a":[1,{"b":null}]},"id":"s1","slug":"ist","region":"eu","city":"Istanbul","country":"TR","endpoint":"e","publicKey":"k"}])")
                  .ok());
  EXPECT_FALSE(PublicServer::list_from_json("[" + server + "] []").ok());
  EXPECT_FALSE(PublicServer::list_from_json(R"([{"id":"s1","id":"s1","slug":"ist","region":"eu","city":"c","country":"TR","endpoint":"e","publicKey":"k"}])").ok());
  EXPECT_FALSE(PublicServer::list_from_json(R"([{"id":1,"slug":"ist","region":"eu","city":"c","country":"TR","endpoint":"e","publicKey":"k"}])").ok());
  EXPECT_FALSE(PublicServer::list_from_json(R"({"id":"s1"})").ok());

  const std::string peer_text =
      R"({"id":"p","serverId":"s1","serverSlug":"ist","serverEndpoint":"e:1","serverPublicKey":"k","assignedIp":"10.0.0.2","enabled":true})";
  auto peers = PublicPeer::list_from_json("[" + peer_text + "]");
  ASSERT_TRUE(peers.ok());
  EXPECT_EQ(util::to_text(peers->front().to_json()), peer_text);
  std::string capital = peer_text;
  capital.replace(capital.find("serverId"), 8, "ServerId");
  // Field names are case-sensitive: "ServerId" is an unknown member and skipped, so serverId is
  // reported missing.
  EXPECT_EQ(PublicPeer::list_from_json("[" + capital + "]").error(), "missing field `serverId`");
  std::string null_enabled = peer_text;
  null_enabled.replace(null_enabled.find("true"), 4, "null");
  // A null for the required boolean is refused.
  EXPECT_FALSE(PublicPeer::list_from_json("[" + null_enabled + "]").ok());

  ServerWithPeer lone{ok->front(), std::nullopt};
  // An absent peer is written as null rather than left out.
  EXPECT_EQ(util::to_text(lone.to_json()), R"({"server":)" + server + R"(,"peer":null})");
}

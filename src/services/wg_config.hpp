#pragma once
// The WireGuard configuration of one connect: built from the device key and the device's peer on
// the chosen relay, handed to the tunnel engine. Its keys are zeroed when it goes.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "services/device_key.hpp"
#include "services/net.hpp"
#include "services/server_sync.hpp"
#include "util/result.hpp"

namespace pelnira::services {

using Key32 = std::array<uint8_t, 32>;

struct WgConfig {
  std::string address;  // "10.0.0.2/32"
  net::SocketAddr endpoint;
  Key32 private_key{};
  Key32 peer_public_key{};
  std::optional<uint16_t> persistent_keepalive;
  std::optional<Key32> preshared_key;

  WgConfig() = default;
  WgConfig(const WgConfig&) = default;
  WgConfig& operator=(const WgConfig&) = default;
  WgConfig(WgConfig&&) = default;
  WgConfig& operator=(WgConfig&&) = default;
  ~WgConfig();
};

namespace wg_config {

inline constexpr uint16_t kPersistentKeepalive = 25;

// Host name lookup; gives the addresses with the port set, or the failure's text.
using Resolver = std::function<util::Result<std::vector<net::SocketAddr>>(const std::string& host, uint16_t port)>;
util::Result<std::vector<net::SocketAddr>> system_resolve(const std::string& host, uint16_t port);

util::Result<Key32> decode_key(const std::string& text);
// Resolves `endpoint_text` as the peer's endpoint: literal socket addresses need no lookup.
util::Result<net::SocketAddr> resolve_endpoint(const std::string& endpoint_text, const Resolver& resolver);
util::Result<WgConfig> build_config(const DeviceKey& key, const PublicPeer& peer,
                                    const Resolver& resolver = system_resolve);

}  // namespace wg_config
}  // namespace pelnira::services

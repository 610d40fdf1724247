#pragma once
// The device's WireGuard identity: an X25519 private key made here, tied to the account it was
// made for, kept in "device.json" under "wireguard" in protected form only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace pelnira::framework {
class App;
}

namespace pelnira::services {

// Canonical standard base64: RFC 4648 alphabet, "=" padding to a multiple of four, and the
// data-free low bits of the last symbol zero. The error is the description alone; callers put
// their own prefix in front.
util::Result<std::vector<uint8_t>> decode_base64_strict(std::string_view text);

struct DeviceKey {
  std::string clerk_user_id;
  std::string private_key;  // standard base64 of the 32 raw bytes

  DeviceKey() = default;
  DeviceKey(std::string user, std::string key) : clerk_user_id(std::move(user)), private_key(std::move(key)) {}
  DeviceKey(const DeviceKey&) = default;
  DeviceKey(DeviceKey&&) = default;
  DeviceKey& operator=(const DeviceKey&) = default;
  DeviceKey& operator=(DeviceKey&&) = default;
  ~DeviceKey();

  static util::Result<DeviceKey> generate();
  static std::optional<DeviceKey> load(framework::App& app);
  // A save or clear whose file write fails answers "StoreError: …" and still holds for this run:
  // later loads see the change, which the file does not have.
  static util::Status save(framework::App& app, const DeviceKey& key);
  static util::Status clear(framework::App& app);
  // False while the stored record holds such a change.
  static bool saved(framework::App& app);
  static util::Result<std::string> public_key(const DeviceKey& key);
};

namespace device_key {
inline constexpr const char* kStoreFile = "device.json";
inline constexpr const char* kStoreKey = "wireguard";
}  // namespace device_key

}  // namespace pelnira::services

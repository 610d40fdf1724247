#pragma once
// An IPv4 or IPv6 address without a port: what an echo goes to and what answers it.
#include <netinet/in.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace pelnira::platform {

struct IpAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 uses the first four

  static IpAddr from_v4(const in_addr& a);
  static IpAddr from_v6(const in6_addr& a);
  // A whole address literal, nothing before or after it.
  static std::optional<IpAddr> parse(const std::string& text);
  std::string to_string() const;
  bool operator==(const IpAddr&) const = default;
};

}  // namespace pelnira::platform

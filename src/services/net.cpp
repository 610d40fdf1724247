#include "services/net.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace pelnira::services::net {

uint16_t SocketAddr::port() const {
  if (is_v4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

void SocketAddr::set_port(uint16_t p) {
  if (is_v4()) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(p);
  if (is_v6()) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(p);
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
  } else if (is_v6()) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

std::string SocketAddr::to_string() const {
  if (is_v6()) return fmt::format("[{}]:{}", ip_string(), port());
  return fmt::format("{}:{}", ip_string(), port());
}

SocketAddr SocketAddr::from_sockaddr(const sockaddr* sa) {
  SocketAddr a;
  if (sa->sa_family == AF_INET) std::memcpy(&a.storage, sa, sizeof(sockaddr_in));
  if (sa->sa_family == AF_INET6) std::memcpy(&a.storage, sa, sizeof(sockaddr_in6));
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port_digits(port_text);
  if (!port) return std::nullopt;
  SocketAddr a;
  if (text.front() == '[') {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    if (inet_pton(AF_INET6, host.c_str(), &s6->sin6_addr) != 1) return std::nullopt;
    s6->sin6_family = AF_INET6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    if (inet_pton(AF_INET, host.c_str(), &s4->sin_addr) != 1) return std::nullopt;
    s4->sin_family = AF_INET;
  }
  a.set_port(*port);
  return a;
}

std::optional<uint16_t> parse_port_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // stops before any overflow, however long the text
  }
  return static_cast<uint16_t>(value);
}

void sort_ipv4_first(std::vector<SocketAddr>& addrs) {
  std::stable_sort(addrs.begin(), addrs.end(),
                   [](const SocketAddr& a, const SocketAddr& b) { return a.is_v4() && !b.is_v4(); });
}

}  // namespace pelnira::services::net

/*
 * Converts addresses between the system's structures, text and the 16-byte form of IpAddr.
 */
#include "platform/ip_addr.hpp"

#include <arpa/inet.h>

#include <cstring>

#include "util/ip_text.hpp"

namespace pelnira::platform {

IpAddr IpAddr::from_v4(const in_addr& a) {
  IpAddr out;
  // Copies the four bytes in network order, as in_addr stores them.
  std::memcpy(out.bytes.data(), &a, 4);
  return out;
}

IpAddr IpAddr::from_v6(const in6_addr& a) {
  IpAddr out;
  out.v6 = true;
  std::memcpy(out.bytes.data(), &a, 16);
  return out;
}

std::optional<IpAddr> IpAddr::parse(const std::string& text) {
  // IPv4 is tried first; text that neither parser accepts gives nothing.
  if (auto a4 = util::parse_ipv4(text)) return from_v4(*a4);
  if (auto a6 = util::parse_ipv6(text)) return from_v6(*a6);
  return std::nullopt;
}

std::string IpAddr::to_string() const {
  // Sized for the longest IPv6 text, so either family fits.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

}  // namespace pelnira::platform

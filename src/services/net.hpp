#pragma once
// Socket addresses and small network helpers shared by the services.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>  // before Asio: g++ 12 in C++20 needs it

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "util/result.hpp"

namespace pelnira::services::net {

// An IPv4 or IPv6 address with a port.
struct SocketAddr {
  sockaddr_storage storage{};
  bool is_v4() const { return storage.ss_family == AF_INET; }
  bool is_v6() const { return storage.ss_family == AF_INET6; }
  uint16_t port() const;
  void set_port(uint16_t port);
  // "1.2.3.4:51820" or "[::1]:51820".
  std::string to_string() const;
  // The address without the port.
  std::string ip_string() const;
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage); }
  socklen_t size() const { return is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

  static SocketAddr from_sockaddr(const sockaddr* sa);
  // Only the literal forms "a.b.c.d:port" and "[v6]:port".
  static std::optional<SocketAddr> parse(std::string_view text);
};

// A port written as decimal digits, as many as given (leading zeros are fine), worth at most 65535.
std::optional<uint16_t> parse_port_digits(std::string_view digits);

// Every IPv4 address before every IPv6 address, the order kept within each family.
void sort_ipv4_first(std::vector<SocketAddr>& addrs);

// A name lookup of a host with port 0: the addresses in the resolver's order, or its error text.
using Resolver = std::function<util::Result<std::vector<SocketAddr>>(const std::string& host)>;

// getaddrinfo, for the whole host text: one with a NUL names no host (EAI_NONAME). Every name
// lookup goes through here.
int lookup_addrinfo(const std::string& host, const char* service, const addrinfo& hints, addrinfo** list);

// The system resolver. Blocks: run it on the blocking pool.
util::Result<std::vector<SocketAddr>> system_lookup(const std::string& host);

// The address to send to: an IPv4 or IPv6 literal as it stands (no lookup; "1.2.3.4:27015" is no
// literal), otherwise the first address the lookup gives, IPv4 first. Fails with
// "Failed to resolve '{}': {}" or "Failed to resolve '{}': no addresses". Blocks on a lookup.
util::Result<boost::asio::ip::address> resolve_target(const std::string& host);
util::Result<boost::asio::ip::address> resolve_target(const std::string& host, const Resolver& lookup);

}  // namespace pelnira::services::net

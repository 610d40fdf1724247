/*
 * Implements the socket address type and the host resolution behind resolve_target. SocketAddr
 * holds a sockaddr_in or a sockaddr_in6 inside sockaddr_storage, and its family field decides
 * which view port, set_port and ip_string use; any other family gives port 0 and empty text. parse
 * reads numeric literals only. system_lookup wraps getaddrinfo through lookup_addrinfo, and
 * resolve_target tries a literal first, then a lookup whose results are reordered IPv4 first
 * before the front one is taken.
 */
#include "services/net.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/os_error.hpp"
#include "util/ip_text.hpp"

namespace pelnira::services::net {

uint16_t SocketAddr::port() const {
  if (is_v4()) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  // A default SocketAddr has zeroed storage and so neither family, which lands here.
  return 0;
}

void SocketAddr::set_port(uint16_t p) {
  if (is_v4()) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = htons(p);
  // For an address of neither family this does nothing.
  if (is_v6()) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = htons(p);
}

std::string SocketAddr::ip_string() const {
  // Sized for the longest IPv6 text and zeroed, so an address of neither family returns "".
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
  // Copies only the size of the family's own structure; any other family leaves a zeroed address
  // with no family. sa must not be null.
  if (sa->sa_family == AF_INET) std::memcpy(&a.storage, sa, sizeof(sockaddr_in));
  if (sa->sa_family == AF_INET6) std::memcpy(&a.storage, sa, sizeof(sockaddr_in6));
  return a;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  std::string host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracketed form needs ']' directly followed by ':'; "[::1]" alone or "[::1]x80" is
    // rejected. "[::1]:" passes here but fails on its empty port below.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    auto colon = text.find(':');
    // Exactly one colon is allowed, so unbracketed IPv6 text such as "::1:80" is rejected rather
    // than split at a guess.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  auto port = parse_port_digits(port_text);
  if (!port) return std::nullopt;
  SocketAddr a;
  // The opening bracket alone decides which parser runs and which family is stored.
  if (text.front() == '[') {
    auto v6 = util::parse_ipv6(host);
    if (!v6) return std::nullopt;
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
    s6->sin6_addr = *v6;
    s6->sin6_family = AF_INET6;
  } else {
    auto v4 = util::parse_ipv4(host);
    if (!v4) return std::nullopt;
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    s4->sin_addr = *v4;
    s4->sin_family = AF_INET;
  }
  // Runs after the family is set, because set_port writes nothing for an address without a family.
  a.set_port(*port);
  return a;
}

std::optional<uint16_t> parse_port_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros are fine: "0080" gives 80. With "65536", the value 6553 becomes 65536 at the
    // last digit and is rejected.
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;  // stops before any overflow, however long the text
  }
  return static_cast<uint16_t>(value);
}

void sort_ipv4_first(std::vector<SocketAddr>& addrs) {
  // The comparator puts a first only when a is IPv4 and b is not, and stable_sort keeps each
  // family's order: [v6a, v4a, v6b, v4b] becomes [v4a, v4b, v6a, v6b].
  std::stable_sort(addrs.begin(), addrs.end(),
                   [](const SocketAddr& a, const SocketAddr& b) { return a.is_v4() && !b.is_v4(); });
}

int lookup_addrinfo(const std::string& host, const char* service, const addrinfo& hints, addrinfo** list) {
  // getaddrinfo would look up only the part before a NUL: the whole text names no host.
  if (util::has_nul(host)) return EAI_NONAME;
  return ::getaddrinfo(host.c_str(), service, &hints, list);
}

util::Result<std::vector<SocketAddr>> system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not one per socket type
  addrinfo* list = nullptr;
  // Service "0" makes every returned address carry port 0.
  const int rc = lookup_addrinfo(host, "0", hints, &list);
  if (rc != 0) {
    // EAI_SYSTEM leaves the cause in errno; other codes have their own text from gai_strerror.
    if (rc == EAI_SYSTEM) return util::err(platform::os_error(errno));
    return util::err(::gai_strerror(rc));
  }
  std::vector<SocketAddr> out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    // Entries of any other family are skipped, so a successful lookup can still give an empty
    // list.
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) out.push_back(SocketAddr::from_sockaddr(a->ai_addr));
  }
  ::freeaddrinfo(list);
  return out;
}

namespace {
std::optional<boost::asio::ip::address> parse_literal(const std::string& host) {
  // s_addr is in network order, and address_v4's integer constructor takes host order, hence
  // ntohl.
  if (auto v4 = util::parse_ipv4(host)) return boost::asio::ip::address_v4(ntohl(v4->s_addr));
  if (auto v6 = util::parse_ipv6(host)) {
    boost::asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &*v6, b.size());
    return boost::asio::ip::address_v6(b);
  }
  return std::nullopt;
}

// Any address that is not IPv4 is read as IPv6; addresses here come from system_lookup, which
// keeps only those two families.
boost::asio::ip::address ip_of(const SocketAddr& a) {
  if (a.is_v4()) return boost::asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr.s_addr));
  boost::asio::ip::address_v6::bytes_type b;
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr, b.size());
  return boost::asio::ip::address_v6(b);
}
}  // namespace

util::Result<boost::asio::ip::address> resolve_target(const std::string& host) {
  return resolve_target(host, system_lookup);
}

util::Result<boost::asio::ip::address> resolve_target(const std::string& host, const Resolver& lookup) {
  // A literal returns at once, with no lookup and no sorting.
  if (auto literal = parse_literal(host)) return *literal;
  auto addrs = lookup(host);
  if (!addrs) return util::err(fmt::format("Failed to resolve '{}': {}", host, addrs.error()));
  sort_ipv4_first(*addrs);
  // Checked after sorting; an empty list from a successful lookup becomes the "no addresses" error
  // rather than a read of front().
  if (addrs->empty()) return util::err(fmt::format("Failed to resolve '{}': no addresses", host));
  return ip_of(addrs->front());
}

}  // namespace pelnira::services::net

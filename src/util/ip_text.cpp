/*
 * Reads IPv4 and IPv6 address texts with inet_pton, refusing any text that holds a NUL before the
 * C call can cut it short.
 */
#include "util/ip_text.hpp"

#include <arpa/inet.h>

#include <string>

namespace pelnira::util {

namespace {
// The view is copied into a std::string to get the ending NUL that inet_pton needs. Only a return
// of 1 is an address: 0 (bad text) and -1 (unknown family) both give nothing.
template <typename Addr>
std::optional<Addr> parse(int family, std::string_view text) {
  if (has_nul(text)) return std::nullopt;
  Addr a{};
  if (::inet_pton(family, std::string(text).c_str(), &a) != 1) return std::nullopt;
  return a;
}
}  // namespace

std::optional<in_addr> parse_ipv4(std::string_view text) { return parse<in_addr>(AF_INET, text); }
std::optional<in6_addr> parse_ipv6(std::string_view text) { return parse<in6_addr>(AF_INET6, text); }

}  // namespace pelnira::util

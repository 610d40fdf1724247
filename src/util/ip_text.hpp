#pragma once
// Address texts read as the system reads them, but only whole. The system's readers take a C
// string and stop at the first NUL, so "127.0.0.1\0zzz" would read as 127.0.0.1: a text with a
// NUL is no address. Every address text from outside is read here.
#include <netinet/in.h>

#include <optional>
#include <string_view>

namespace pelnira::util {

// Exactly four dotted decimal numbers, each at most 255.
std::optional<in_addr> parse_ipv4(std::string_view text);
// An IPv6 address in any of its text forms (no zone, no brackets).
std::optional<in6_addr> parse_ipv6(std::string_view text);

// Whether the text would be cut short by a C API: it holds a NUL.
inline bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace pelnira::util

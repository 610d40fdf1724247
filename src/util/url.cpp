/*
 * Percent-decoding and query lookup for URL text, plus a length-checked comparison for secrets.
 * decode_component and decode_path both read "%XX" escapes through escape_at, which uses
 * hex_value. query_value splits the query on '&' and '=' and decodes both sides with
 * decode_component. Nothing keeps state between calls.
 */
#include "util/url.hpp"

#include <sodium.h>

namespace pelnira::util::url {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the escape at text[i] ("%XX"), or -1 when it is not a whole one.
int escape_at(std::string_view text, size_t i) {
  // Two characters must follow the '%'. For "%4" (size 2), i + 2 equals the size, so it is not an
  // escape.
  if (i + 2 >= text.size()) return -1;
  const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

std::string decode_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (const int b = escape_at(text, i); b >= 0) {
        out.push_back(static_cast<char>(b));
        // Skips the two hex digits; the loop's own ++i then passes the '%'.
        i += 2;
        continue;
      }
      out.push_back('%');
    } else {
      out.push_back(c == '+' ? ' ' : c);
    }
  }
  return out;
}

std::optional<std::string> decode_path(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    const int b = escape_at(text, i);
    if (b < 0) return std::nullopt;
    out.push_back(static_cast<char>(b));
    i += 2;
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // A trailing '&' leaves an empty query and ends the loop. Empty pairs, as from "&&", have no
    // '=' and are skipped.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && decode_component(pair.substr(0, eq)) == name)
      return decode_component(pair.substr(eq + 1));
  }
  return std::nullopt;
}

bool constant_time_equal(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  // sodium_memcmp takes time set by the length, not by where the bytes differ.
  return sodium_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

}  // namespace pelnira::util::url

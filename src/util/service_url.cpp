#include "util/service_url.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>

#include "util/ip_text.hpp"
#include "util/unicode.hpp"

namespace pelnira::util {

namespace {
// Lowers ASCII letters only and leaves other bytes unchanged, so comparisons never depend on the
// locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

bool is_loopback_host(std::string_view host) {
  // Brackets are stripped, so an IPv6 host given as "[::1]" is read as ::1.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (lower(host) == "localhost") return true;
  if (auto v4 = parse_ipv4(host)) return (ntohl(v4->s_addr) >> 24) == 127;
  if (auto v6 = parse_ipv6(host)) return IN6_IS_ADDR_LOOPBACK(&*v6);
  return false;
}

Status check_service_url(std::string_view url, std::string_view what) {
  // The same parser that the requests use, so "http://127.0.0.1@host" is judged by its real host.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  std::string text(url);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return err(fmt::format("{} is not a valid address", what));
  char* scheme = nullptr;
  char* host = nullptr;
  bool ok = false;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    std::string s = lower(scheme);
    ok = s == "https" || (s == "http" && is_loopback_host(host));
  }
  // Both pointers start null and are freed whether or not the gets succeeded.
  curl_free(scheme);
  curl_free(host);
  if (!ok) return err(fmt::format("{} must be an https address; plain http is allowed only for a loopback host", what));
  return {};
}

std::string url_from_env(const char* name, std::string_view fallback) {
  const char* v = std::getenv(name);
  // An unset or non-UTF-8 variable falls back; a set value is returned as it is, without
  // check_service_url.
  if (v && is_valid_utf8(v)) return v;
  return std::string(fallback);
}

}  // namespace pelnira::util

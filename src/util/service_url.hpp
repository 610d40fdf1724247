#pragma once
// Addresses of the service and of its website, as the build and the development overrides
// (PELNIRA_API_URL, PELNIRA_WEBSITE_URL) give them. They must be https: the API carries tokens
// and the website signs the user in. Plain http is accepted only when the host is this machine
// (a stand-in service for development and tests), where nothing crosses a network.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace pelnira::util {

// "localhost", an IPv4 address in 127.0.0.0/8 or "::1" (bracketed or not).
bool is_loopback_host(std::string_view host);

// Whether `url` is an absolute https address, or an http address to a loopback host. `what`
// names the address in the failure text, e.g. "the API address".
Status check_service_url(std::string_view url, std::string_view what);

// The value of the environment variable `name` when it is set and valid UTF-8, else `fallback`;
// read at every call.
std::string url_from_env(const char* name, std::string_view fallback);

}  // namespace pelnira::util

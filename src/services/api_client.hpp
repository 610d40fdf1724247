#pragma once
// The one road to the service's HTTPS API.
//
// Four request forms: GET/POST, with or without the access token. Each answers the decoded 2xx
// body or exactly one error, whose kind callers test:
//   Network       "NetworkError: {}"       nothing usable came back (URL, connection, TLS, time-out, redirects)
//   Decode        "DecodeError: {}"        a 2xx answer whose body could not be read or is not the expected JSON
//   Unauthorized  "Unauthorized: {}"       status 401, with the answer body
//   Server        "ServerError ({}): {}"   status 500..599, e.g. "ServerError (503 Service Unavailable): "
//   RetryLater    "ApiError ({}): {}"      status 408 or 429
//   Refused       "ApiError ({}): {}"      any other status outside 200..299
//
// The request URL is `base_url()` followed directly by the path; `PELNIRA_API_URL` is read at
// every request. One libcurl client is shared by the process (connections and TLS sessions are
// reused); requests block, so the coroutine forms run them on the runtime's blocking pool.
//
// Usage from a command body (a coroutine):
//   auto r = co_await api_client::get_unauth<std::vector<AppEntry>>(app.runtime(), "/apps", &read_apps);
//   auto v = co_await api_client::post_authed(app.runtime(), "/telemetry/beat", token, body);
// (name the record type: it is not deduced through the std::function.) In a coroutine, build a
// braced temporary (`T{...}`) before the co_await, not inside it: g++ 12 destroys it twice.
// A decoder turns the parsed JSON into the caller's record; when it fails, the caller gets
// "DecodeError: error decoding response body for url (URL)" (the decoder's own message is not
// shown). Without a decoder the answer is any JSON value.
//
// The token and the request body are never logged; a failed answer's body is logged with its
// line breaks escaped and cut to a bounded length.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "framework/runtime.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::services::api_client {

inline constexpr std::string_view kLogTarget = "pelnira_app_lib::services::api_client";

// The built-in base when PELNIRA_API_URL is not set (or not valid UTF-8).
inline constexpr std::string_view kDefaultBaseUrl = "https://api.pelnira.app/api";

// Whole-request limit, connecting and reading the body included.
inline constexpr std::chrono::milliseconds kRequestTimeout{10'000};
inline constexpr long kMaxRedirects = 10;
// Largest answer body read: the biggest real answers (relay and peer lists, the catalogue) are
// tens of kilobytes. A longer one ends the request as undecodable (2xx) or without its body.
inline constexpr size_t kMaxAnswerBytes = 4u << 20;

template <typename T>
using Decoder = std::function<util::Result<T>(const util::json&)>;

// The base of every request URL, worked out afresh at each call.
std::string base_url();

// "404 Not Found", "499 <unknown status code>".
std::string status_text(long status);

// The error text of a finished answer whose status is outside 200..299.
std::string status_error(long status, std::string body);
// That answer's whole error: the text above and its kind.
util::Error answer_error(long status, std::string body);

// The shared client: created on first use, once, however many threads race for it.
class Client;
Client& client();

// Test seam: overrides the whole-request limit (zero restores the default).
void set_timeout_for_tests(std::chrono::milliseconds limit);

// ---- blocking forms (for code already on the blocking pool or on a plain thread) ----

util::Result<util::json> get_unauth_blocking(std::string_view path);
util::Result<util::json> get_authed_blocking(std::string_view path, std::string_view token);
util::Result<util::json> post_unauth_blocking(std::string_view path, const util::ordered_json& body);
util::Result<util::json> post_authed_blocking(std::string_view path, std::string_view token,
                                              const util::ordered_json& body);

namespace detail {
struct Answer {
  util::json value;
  std::string url;  // the URL that answered (after redirects)
};
enum class Method { Get, Post };
util::Result<Answer> perform(Method method, std::string_view path, std::optional<std::string_view> token,
                             const util::ordered_json* body);
util::Error decode_error(const std::string& url);

// Applies a decoder; a failure becomes the decode text naming the URL that answered. A decoder
// that reads members itself rather than through a RecordReader may meet the mark of a member
// given twice; the JSON library's type error it then throws is a decode failure too.
template <typename T>
util::Result<T> decode(util::Result<Answer> a, const Decoder<T>& decoder) {
  if (!a.ok()) return a.take_error();
  std::optional<util::Result<T>> r;
  try {
    r.emplace(decoder(a->value));
  } catch (const util::json::exception&) {
    return decode_error(a->url);
  }
  if (!r->ok()) return decode_error(a->url);
  return std::move(*r);
}
}  // namespace detail

template <typename T>
util::Result<T> get_unauth_blocking(std::string_view path, const Decoder<T>& decoder) {
  return detail::decode(detail::perform(detail::Method::Get, path, std::nullopt, nullptr), decoder);
}
template <typename T>
util::Result<T> get_authed_blocking(std::string_view path, std::string_view token, const Decoder<T>& decoder) {
  return detail::decode(detail::perform(detail::Method::Get, path, token, nullptr), decoder);
}
template <typename T>
util::Result<T> post_unauth_blocking(std::string_view path, const util::ordered_json& body,
                                     const Decoder<T>& decoder) {
  return detail::decode(detail::perform(detail::Method::Post, path, std::nullopt, &body), decoder);
}
template <typename T>
util::Result<T> post_authed_blocking(std::string_view path, std::string_view token, const util::ordered_json& body,
                                     const Decoder<T>& decoder) {
  return detail::decode(detail::perform(detail::Method::Post, path, token, &body), decoder);
}

// ---- coroutine forms (command bodies, tasks): the request runs on the blocking pool ----
// Plain functions, not coroutines: every argument is moved into the job before anything
// suspends, so callers may pass temporaries (g++ 12 mishandles temporaries handed to a
// coroutine's by-value parameters inside a co_await expression).

template <typename T>
framework::Task<util::Result<T>> get_unauth(framework::Runtime& rt, std::string path, Decoder<T> decoder) {
  return rt.run_blocking([path = std::move(path), decoder = std::move(decoder)] {
    return get_unauth_blocking<T>(path, decoder);
  });
}
template <typename T>
framework::Task<util::Result<T>> get_authed(framework::Runtime& rt, std::string path, std::string token,
                                            Decoder<T> decoder) {
  return rt.run_blocking([path = std::move(path), token = std::move(token), decoder = std::move(decoder)] {
    return get_authed_blocking<T>(path, token, decoder);
  });
}
template <typename T>
framework::Task<util::Result<T>> post_unauth(framework::Runtime& rt, std::string path, util::ordered_json body,
                                             Decoder<T> decoder) {
  return rt.run_blocking([path = std::move(path), body = std::move(body), decoder = std::move(decoder)] {
    return post_unauth_blocking<T>(path, body, decoder);
  });
}
template <typename T>
framework::Task<util::Result<T>> post_authed(framework::Runtime& rt, std::string path, std::string token,
                                             util::ordered_json body, Decoder<T> decoder) {
  return rt.run_blocking([path = std::move(path), token = std::move(token), body = std::move(body),
                          decoder = std::move(decoder)] { return post_authed_blocking<T>(path, token, body, decoder); });
}

// Any JSON value.
inline util::Result<util::json> any_json(const util::json& v) { return v; }

inline framework::Task<util::Result<util::json>> get_unauth(framework::Runtime& rt, std::string path) {
  return get_unauth<util::json>(rt, std::move(path), &any_json);
}
inline framework::Task<util::Result<util::json>> get_authed(framework::Runtime& rt, std::string path,
                                                            std::string token) {
  return get_authed<util::json>(rt, std::move(path), std::move(token), &any_json);
}
inline framework::Task<util::Result<util::json>> post_unauth(framework::Runtime& rt, std::string path,
                                                             util::ordered_json body) {
  return post_unauth<util::json>(rt, std::move(path), std::move(body), &any_json);
}
inline framework::Task<util::Result<util::json>> post_authed(framework::Runtime& rt, std::string path,
                                                             std::string token, util::ordered_json body) {
  return post_authed<util::json>(rt, std::move(path), std::move(token), std::move(body), &any_json);
}

}  // namespace pelnira::services::api_client

/*
 * Sends blocking HTTP requests to the service API through libcurl and turns each outcome into a
 * parsed JSON answer or one typed error. `detail::perform` builds the URL from `base_url()` plus
 * the path, checks the base, and sets up a per-request easy handle bound to the process-wide share
 * handle of `Client`. During the transfer, `on_header` and `on_body` fill an `Exchange` with the
 * final answer's status, content type and body. After the transfer, `perform` picks the result: a
 * network error, a decode error, a status error from `answer_error`, or an `Answer`. The four
 * blocking forms call `perform` and keep only the parsed value.
 */
#include "services/api_client.hpp"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>
#include <unicode/unistr.h>

#include "framework/close_on_exec_curl.hpp"
#include "framework/log.hpp"
#include "framework/state.hpp"
#include "util/service_url.hpp"
#include "util/unicode.hpp"

namespace pelnira::services::api_client {

namespace log = framework::log;

namespace {

// Test override of the request limit in milliseconds; `perform` uses it only when it is above zero
// and otherwise falls back to `kRequestTimeout`. It is atomic because tests set it while request
// threads read it.
std::atomic<int64_t> g_timeout_override_ms{0};

// Reason phrase used by `status_text`; any code not listed, such as 499, gets the placeholder
// text.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

// Anything other than Get is named POST.
std::string_view method_name(detail::Method m) { return m == detail::Method::Get ? "GET" : "POST"; }

// The charset parameter of a Content-Type value, lower-cased; empty when none.
std::string charset_of(std::string_view content_type) {
  // The whole value is lower-cased first, so the search ignores case and the result comes back
  // lower-case. For example, `text/plain; Charset="ISO-8859-1"; x=y` becomes `"iso-8859-1"` after
  // the cut at ';' and then `iso-8859-1`. The 8 skipped characters are the length of "charset=".
  std::string lower;
  for (char c : content_type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto pos = lower.find("charset=");
  if (pos == std::string::npos) return {};
  std::string v = lower.substr(pos + 8);
  auto end = v.find(';');
  if (end != std::string::npos) v.resize(end);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  // Quotes are stripped only when both ends carry one.
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  return v;
}

// The body as text in the charset the answer names (UTF-8 when none), undecodable bytes replaced.
std::string body_text(const std::string& body, const std::string& content_type) {
  std::string cs = charset_of(content_type);
  // No charset, or UTF-8, skips ICU entirely; the bytes are only cleaned of invalid sequences.
  if (cs.empty() || cs == "utf-8" || cs == "utf8") return util::sanitize_utf8(body);
  icu::UnicodeString u(body.data(), static_cast<int32_t>(body.size()), cs.c_str());
  // When ICU could not build a string from that charset name, the bytes are read as UTF-8 instead.
  if (u.isBogus()) return util::sanitize_utf8(body);
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Per-request state shared by the two curl callbacks. Every new status line resets it, so after
// the transfer it describes only the last answer received.
struct Exchange {
  long status = 0;
  bool head_done = false;  // the head of the current answer has fully arrived
  bool location = false;   // that head names a redirect target
  std::string content_type;
  std::string body;
  bool too_large = false;  // the body went past kMaxAnswerBytes and the transfer was ended
};

// Case-insensitive ASCII prefix test used to match header names.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && util::iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// curl calls this once per header line, including each status line and the blank line that ends a
// head. Returning the full length lets the transfer go on.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  std::string_view line(data, size * n);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer (after a 1xx or a followed redirect): forget the previous one.
    auto sp = line.find(' ');
    // The status is the three characters after the first space: "HTTP/1.1 404 Not Found" gives 404
    // and "HTTP/2 200" gives 200. A line with no space gives 0.
    x->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    x->head_done = false;
    x->location = false;
    x->content_type.clear();
    x->body.clear();
  } else if (line == "\r\n" || line == "\n") {
    // Only a final head (status 200 or more) counts as done, so a 100 Continue head leaves
    // `head_done` false.
    if (x->status >= 200) x->head_done = true;
  } else if (starts_with_ci(line, "location:")) {
    x->location = true;
  } else if (starts_with_ci(line, "content-type:")) {
    // 13 is the length of "content-type:"; the leading space stays, which `charset_of` tolerates.
    // The trailing line ending is removed.
    std::string v(line.substr(13));
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    x->content_type = v;
  }
  return size * n;
}

// The body accumulates until it would pass `kMaxAnswerBytes` (4 MiB, 4194304 bytes). For example,
// a 20-byte chunk arriving after 4194290 bytes sets `too_large` and is not appended.
size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  if (x->body.size() + size * n > kMaxAnswerBytes) {
    x->too_large = true;
    return 0;  // ends the transfer (CURLE_WRITE_ERROR)
  }
  x->body.append(data, size * n);
  return size * n;
}

// Owns the request's header list and frees all of it at scope end. It must outlive
// `curl_easy_perform`, because CURLOPT_HTTPHEADER keeps the pointer rather than a copy.
struct CurlList {
  curl_slist* list = nullptr;
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
  ~CurlList() { curl_slist_free_all(list); }
};

}  // namespace

// One per process: the share handle lets every request reuse the connection cache, DNS cache
// and TLS sessions of the others. Easy handles are per request (they are not thread-safe).
class Client {
 public:
  // Any failure to set up libcurl or the share handle is fatal. The lock callbacks receive this
  // object as their user data.
  Client() {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) framework::fatal("failed to build the HTTP client");
    share_ = curl_share_init();
    if (!share_) framework::fatal("failed to build the HTTP client");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  CURLSH* share() { return share_; }

 private:
  // One mutex per kind of shared data. The access mode is ignored, so shared and exclusive
  // requests both take the mutex exclusively.
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->locks_[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) { static_cast<Client*>(self)->locks_[data].unlock(); }

  CURLSH* share_ = nullptr;
  // Sized by CURL_LOCK_DATA_LAST so that every lock kind curl passes indexes in range.
  std::mutex locks_[CURL_LOCK_DATA_LAST];
};

// The local static is initialised once even when threads race, and it is never deleted.
Client& client() {
  // Kept for the whole run: requests may still be in flight on pool threads at exit.
  static Client* instance = new Client();
  return *instance;
}

// Only the count is stored; zero makes `perform` use the default again.
void set_timeout_for_tests(std::chrono::milliseconds limit) { g_timeout_override_ms = limit.count(); }

// Reads the environment on every call, so a changed PELNIRA_API_URL affects the next request.
std::string base_url() { return util::url_from_env("PELNIRA_API_URL", kDefaultBaseUrl); }

std::string status_text(long status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// For example, 503 with body "x" gives "ServerError (503 Service Unavailable): x", and 404 gives
// "ApiError (404 Not Found): x". The 401 form carries no status text.
std::string status_error(long status, std::string body) {
  if (status == 401) return "Unauthorized: " + std::move(body);
  if (status >= 500 && status <= 599) return fmt::format("ServerError ({}): {}", status_text(status), body);
  return fmt::format("ApiError ({}): {}", status_text(status), body);
}

// The kind follows the same status ranges as the text; every status not matched stays Refused.
util::Error answer_error(long status, std::string body) {
  util::ErrorKind kind = util::ErrorKind::Refused;
  if (status == 401) kind = util::ErrorKind::Unauthorized;
  else if (status >= 500 && status <= 599) kind = util::ErrorKind::Server;
  else if (status == 408 || status == 429) kind = util::ErrorKind::RetryLater;
  return util::Error{status_error(status, std::move(body)), kind};
}

namespace detail {

util::Error decode_error(const std::string& url) {
  return util::err(util::ErrorKind::Decode, fmt::format("DecodeError: error decoding response body for url ({})", url));
}

util::Result<Answer> perform(Method method, std::string_view path, std::optional<std::string_view> token,
                             const util::ordered_json* body) {
  // The base is read once so that the URL and the scheme check below see the same value.
  const std::string base = base_url();
  const std::string url = base + std::string(path);
  const auto m = method_name(method);
  if (token) log::info(kLogTarget, "[api] {} {}", m, url);
  else log::info(kLogTarget, "[api] {} {} (unauth)", m, url);

  // Logs with method and URL, then returns a Network error carrying the description.
  auto network_error = [&](const std::string& description) -> util::Result<Answer> {
    log::warn(kLogTarget, "[api] {} {} network error: {}", m, url, description);
    return util::err(util::ErrorKind::Network, "NetworkError: " + description);
  };

  // Tokens and device data never go over plain http to another machine.
  if (auto s = util::check_service_url(base, "the API address"); !s) return network_error(s.error());
  const bool plain_http = base.size() >= 5 && (base[4] == ':');  // checked above: http: or https:

  Client& c = client();

  // Parsed up front and strictly: curl would otherwise guess a scheme for a relative text.
  CURLU* u = curl_url();
  if (!u) return network_error(fmt::format("builder error for url ({})", url));
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url_guard(u, &curl_url_cleanup);
  // A malformed URL ends here as a Network error, carrying curl's parse message.
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return network_error(fmt::format("builder error for url ({}): {}", url, curl_url_strerror(rc)));
  }

  CURL* h = curl_easy_init();
  if (!h) return network_error(fmt::format("builder error for url ({})", url));
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h_guard(h, &curl_easy_cleanup);

  const int64_t override_ms = g_timeout_override_ms.load();
  const long timeout_ms = override_ms > 0 ? static_cast<long>(override_ms) : static_cast<long>(kRequestTimeout.count());

  // curl writes a detailed message here on failure; zeroing it lets the first-byte test tell
  // whether it wrote anything.
  char errbuf[CURL_ERROR_SIZE] = {0};
  Exchange x;
  CurlList headers;
  headers.add("Accept: */*");
  headers.add("Expect:");  // no 100-continue round trip for larger bodies
  if (token) headers.add("Authorization: Bearer " + std::string(*token));
  // The payload string must stay alive through `curl_easy_perform`, since CURLOPT_POSTFIELDS does
  // not copy it.
  std::string payload;
  if (body) {
    payload = util::to_text(*body);
    headers.add("Content-Type: application/json");
  }

  framework::close_on_exec::curl_sockets(h);
  curl_easy_setopt(h, CURLOPT_SHARE, c.share());
  curl_easy_setopt(h, CURLOPT_CURLU, u);
  // Stops curl from using signals for timeouts, which multithreaded callers require.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Redirects are followed up to `kMaxRedirects`; going past that gives CURLE_TOO_MANY_REDIRECTS,
  // which `have_head` below treats as no usable answer.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // An https service may not send the request on over plain http.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, plain_http ? "http,https" : "https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  // An announced length past the limit is refused before any of the body arrives.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxAnswerBytes));
  if (method == Method::Post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // The explicit size keeps curl from measuring the payload with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  }

  // Blocks the calling thread until the transfer ends, fails, or hits the deadline.
  const CURLcode rc = curl_easy_perform(h);

  char* eff = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
  // The URL after any redirects, used in decode errors; the request URL stands in when curl
  // reports none.
  const std::string answered_url = eff ? eff : url;

  // A head that arrived and is not a redirect being followed: the status counts even when
  // the body then failed (cut off, or the deadline passed while it was still arriving).
  // A body refused for its size came with a head too: an announced length past the limit ends
  // the transfer while the head is still being read.
  const bool too_large = x.too_large || rc == CURLE_FILESIZE_EXCEEDED;
  // For example, a 500 head followed by a body that timed out still yields a ServerError. A 302
  // with a Location header, or a redirect chain that ran too long, gives a Network error instead.
  const bool have_head = (x.head_done || (too_large && x.status >= 200)) &&
                         !(x.status >= 300 && x.status < 400 && x.location) && rc != CURLE_TOO_MANY_REDIRECTS;
  if (rc != CURLE_OK && !have_head) {
    std::string what = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return network_error(fmt::format("error sending request for url ({}): {}", url, what));
  }

  const long status = x.status;
  if (too_large)
    log::warn(kLogTarget, "[api] {} {} -> {}: answer body larger than {} bytes, refused", m, url, status_text(status),
              kMaxAnswerBytes);
  // A 2xx answer whose body did not fully arrive cannot be parsed, so any curl failure here
  // becomes a decode error.
  if (status >= 200 && status <= 299) {
    log::info(kLogTarget, "[api] {} {} -> {}", m, url, status_text(status));
    if (rc != CURLE_OK) return decode_error(answered_url);
    // Answers are read as records, which skip unknown members even when they are given twice.
    auto parsed = util::parse_strict(x.body, {.mark_repeated_members = true});
    if (!parsed.ok()) return decode_error(answered_url);
    return Answer{std::move(*parsed), answered_url};
  }

  // The body is quoted in the error only when the transfer completed; a cut-off body is replaced
  // by empty text.
  std::string text = rc == CURLE_OK ? body_text(x.body, x.content_type) : std::string();
  log::warn(kLogTarget, "[api] {} {} -> {} body={}", m, url, status_text(status), log::outside(text));
  return answer_error(status, std::move(text));
}

}  // namespace detail

// The blocking forms drop the answering URL and return only the parsed value.
util::Result<util::json> get_unauth_blocking(std::string_view path) {
  auto a = detail::perform(detail::Method::Get, path, std::nullopt, nullptr);
  if (!a.ok()) return a.take_error();
  return std::move(a->value);
}
util::Result<util::json> get_authed_blocking(std::string_view path, std::string_view token) {
  auto a = detail::perform(detail::Method::Get, path, token, nullptr);
  if (!a.ok()) return a.take_error();
  return std::move(a->value);
}
util::Result<util::json> post_unauth_blocking(std::string_view path, const util::ordered_json& body) {
  auto a = detail::perform(detail::Method::Post, path, std::nullopt, &body);
  if (!a.ok()) return a.take_error();
  return std::move(a->value);
}
util::Result<util::json> post_authed_blocking(std::string_view path, std::string_view token,
                                              const util::ordered_json& body) {
  auto a = detail::perform(detail::Method::Post, path, token, &body);
  if (!a.ok()) return a.take_error();
  return std::move(a->value);
}

}  // namespace pelnira::services::api_client

/*
 * Decides whether the update endpoint offers a version newer than the running one. check_blocking
 * fills the endpoint template with this build's platform words and current version, and refuses
 * any address that is not HTTPS or loopback HTTP. It then fetches the answer with libcurl into a
 * size-capped buffer and hands the status and body to read_answer. read_answer parses the JSON
 * strictly, compares versions with compare_versions, and takes the "os-arch" entry when the answer
 * lists platforms. No state is kept between calls.
 */
#include "framework/updater.hpp"

#include <curl/curl.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

namespace pelnira::framework::updater {

namespace {
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // expanded again.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

struct Version {
  std::vector<uint64_t> core;
  std::string pre;  // empty: a release
};

// A leading 'v' is dropped, build metadata after '+' is ignored, and text after the first '-'
// becomes the pre-release. A part not starting with a digit counts as 0, and the core is padded to
// three parts: "v1.2-beta.1+abc" gives {1,2,0} with pre-release "beta.1".
Version parse_version(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  if (auto plus = v.find('+'); plus != std::string_view::npos) v = v.substr(0, plus);
  Version out;
  if (auto dash = v.find('-'); dash != std::string_view::npos) {
    out.pre = std::string(v.substr(dash + 1));
    v = v.substr(0, dash);
  }
  while (!v.empty()) {
    auto dot = v.find('.');
    auto part = v.substr(0, dot);
    uint64_t n = 0;
    std::from_chars(part.data(), part.data() + part.size(), n);
    out.core.push_back(n);
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  while (out.core.size() < 3) out.core.push_back(0);
  return out;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  auto* s = static_cast<std::string*>(out);
  // Answering fewer bytes than given makes curl abort the transfer with a write error, so a body
  // over 1 MiB fails the request.
  if (s->size() + size * n > (1u << 20)) return 0;  // a manifest is small
  s->append(data, size * n);
  return size * n;
}

// Each prefix ends in ':' or '/', so a host such as "localhost.example" does not pass.
bool loopback_http(std::string_view url) {
  for (std::string_view p : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/"})
    if (url.starts_with(p)) return true;
  return false;
}
}  // namespace

std::string_view target_os() {
#ifdef _WIN32
  return "windows";
#else
  return "linux";
#endif
}

std::string_view target_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

std::string endpoint_url(std::string_view tmpl, std::string_view target, std::string_view arch,
                         std::string_view current_version) {
  std::string s(tmpl);
  replace_all(s, "{{target}}", target);
  replace_all(s, "{{arch}}", arch);
  replace_all(s, "{{current_version}}", current_version);
  return s;
}

int compare_versions(std::string_view a, std::string_view b) {
  Version x = parse_version(a), y = parse_version(b);
  size_t n = std::max(x.core.size(), y.core.size());
  x.core.resize(n, 0);
  y.core.resize(n, 0);
  if (x.core != y.core) return x.core < y.core ? -1 : 1;
  if (x.pre == y.pre) return 0;
  if (x.pre.empty()) return 1;  // a release is newer than its pre-releases
  if (y.pre.empty()) return -1;
  // Two pre-releases compare byte by byte as text, so "alpha" sorts before "beta".
  return x.pre < y.pre ? -1 : 1;
}

util::Result<std::optional<Update>> read_answer(long status, const std::string& body,
                                                std::string_view current_version, std::string_view platform_key) {
  // Checked before the body is parsed, so a 204 answer needs no body.
  if (status == 204) return std::optional<Update>();
  if (status != 200) return util::err(fmt::format("the update server answered with status {}", status));
  auto v = util::parse_strict(body);
  if (!v) return util::err("the update server sent an invalid answer: " + v.error());
  util::RecordReader r(*v, "UpdateManifest");
  Update u;
  u.version = r.str("version");
  u.body = r.opt_str("notes");
  u.date = r.opt_str("pub_date");
  const util::json* platforms = r.object("platforms", true);
  // The reader's errors are checked before versions are compared, so a malformed answer fails even
  // when it offers nothing newer.
  if (auto s = r.finish(); !s) return util::err("the update server sent an invalid answer: " + s.error());
  u.current_version = std::string(current_version);
  // An answer that is not newer returns before the platform entry is looked up, so a missing
  // release for this platform is then no error.
  if (compare_versions(u.version, current_version) <= 0) return std::optional<Update>();
  // Without "platforms", the url and signature are read from the top-level record.
  const util::json* entry = &*v;
  if (platforms) {
    auto it = platforms->find(platform_key);
    if (it == platforms->end())
      return util::err(fmt::format("the update server has no release for {}", platform_key));
    entry = &*it;
  }
  util::RecordReader p(*entry, "UpdatePlatform");
  u.url = p.str("url");
  u.signature = p.str("signature");
  if (auto s = p.finish(); !s) return util::err("the update server sent an invalid answer: " + s.error());
  return std::optional<Update>(std::move(u));
}

util::Result<std::optional<Update>> check_blocking(std::string_view endpoint_template,
                                                   std::string_view current_version) {
  if (endpoint_template.empty()) return std::optional<Update>();
  std::string url = endpoint_url(endpoint_template, target_os(), target_arch(), current_version);
  if (!url.starts_with("https://") && !loopback_http(url))
    return util::err("the update endpoint must be an https address");
  CURL* curl = curl_easy_init();
  if (!curl) return util::err("cannot start an HTTP request");
  std::string body;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The first request may be HTTP only because the loopback check above passed; redirects may only
  // go to HTTPS.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https,http");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Keeps libcurl from using signals for its timeout, so the check can run off the main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "pelnira-updater");
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  // The status is read before curl_easy_cleanup, which frees the handle.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return util::err(fmt::format("cannot reach the update server: {}", curl_easy_strerror(rc)));
  // The platform key, e.g. "linux-x86_64", matches the keys of the per-platform form.
  return read_answer(status, body, current_version, fmt::format("{}-{}", target_os(), target_arch()));
}

}  // namespace pelnira::framework::updater

// The crash monitor's libcurl, opened at its first use: linked, libcurl and the thirty libraries
// it needs would be mapped for the monitor's whole life, most of its memory, while a report is
// sent only after a crash. The functions the crash-report client calls are defined here and
// forward to the library's own. Without the library a report is dropped, as one that cannot be
// delivered is.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Curl {
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  bool ok = false;
};

long g_init_flags = CURL_GLOBAL_DEFAULT;

template <class F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

const Curl& curl() {
  static const Curl c = [] {
    Curl c;
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return c;
    c.ok = resolve(lib, "curl_global_init", c.global_init) && resolve(lib, "curl_easy_init", c.easy_init) &&
           resolve(lib, "curl_easy_setopt", c.easy_setopt) && resolve(lib, "curl_easy_perform", c.easy_perform) &&
           resolve(lib, "curl_easy_cleanup", c.easy_cleanup) && resolve(lib, "curl_slist_append", c.slist_append) &&
           resolve(lib, "curl_slist_free_all", c.slist_free_all);
    if (c.ok) c.ok = c.global_init(g_init_flags) == CURLE_OK;
    return c;
  }();
  return c;
}

}  // namespace

extern "C" {

// Only noted: the library is initialised when it is opened.
CURLcode curl_global_init(long flags) {
  g_init_flags = flags;
  return CURLE_OK;
}

CURL* curl_easy_init() { return curl().ok ? curl().easy_init() : nullptr; }

// The option's number says the type of its value, as libcurl's own reads it.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!curl().ok) return CURLE_FAILED_INIT;
  va_list ap;
  // libcurl's own declaration puts an enumeration before the values; it is passed as an int.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
  va_start(ap, option);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = curl().easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = curl().easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = curl().easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = curl().easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) { return curl().ok ? curl().easy_perform(handle) : CURLE_FAILED_INIT; }

void curl_easy_cleanup(CURL* handle) {
  if (curl().ok) curl().easy_cleanup(handle);
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  return curl().ok ? curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (curl().ok) curl().slist_free_all(list);
}

}  // extern "C"

// Fuzzes the bridge's request targets: the path mapped to a page file's name (which must never
// climb out of the page), the token taken from the query, and the encodings a client accepts.
#include "framework/page/bridge.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelnira;
namespace bi = pelnira::framework::bridge_input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  const std::string_view target = fuzz::as_text(data, size);
  (void)bi::query_value(target, "token");
  (void)bi::accepts_gzip(target);
  auto name = bi::map_path(bi::path_of(target));
  if (name) {
    // "/" and segments below it: none empty, ".", "..", or holding NUL or a backslash.
    if (name->empty() || name->front() != '/') std::abort();
    if (*name == "/") return 0;
    std::string_view rest = std::string_view(*name).substr(1);
    for (;;) {
      auto slash = rest.find('/');
      std::string_view seg = rest.substr(0, slash);
      if (seg.empty() || seg == "." || seg == ".." || seg.find('\0') != std::string_view::npos ||
          seg.find('\\') != std::string_view::npos)
        std::abort();
      if (slash == std::string_view::npos) break;
      rest = rest.substr(slash + 1);
    }
  }
  return 0;
}

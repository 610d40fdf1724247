// Fuzzes the bridge's request targets: the path mapped into the page folder (which must never
// leave it) and the token taken from the query.
#include "framework/bridge.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelnira;
namespace bi = pelnira::framework::bridge_input;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  const std::string_view target = fuzz::as_text(data, size);
  (void)bi::query_value(target, "token");
  const std::filesystem::path root = "/srv/page";
  auto file = bi::map_path(root, bi::path_of(target));
  if (file) {
    // Below the root, component by component, with no ".." anywhere.
    auto it = file->begin();
    for (const auto& part : root)
      if (it == file->end() || *it++ != part) std::abort();
    for (; it != file->end(); ++it)
      if (*it == "..") std::abort();
  }
  return 0;
}

// Fuzzes what a second launch hands the running instance: the handover message, and the deep
// link read from its arguments.
#include "framework/single_instance.hpp"
#include "fuzz/fuzz_support.hpp"
#include "lib/deep_link.hpp"

using namespace pelnira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  const std::string_view text = fuzz::as_text(data, size);
  const std::vector<std::string> schemes{std::string(lib::kDeepLinkScheme)};
  if (auto h = framework::parse_handover(text)) {
    if (h->args.size() > framework::kMaxHandoverArgs) std::abort();
    (void)lib::deep_link_of(h->args, schemes);
    // What a launch sends is read back the same.
    auto back = framework::parse_handover(framework::handover_text(*h));
    if (back && back->args != h->args) std::abort();
  }
  // The raw input as the link argument of a launch.
  if (auto link = lib::deep_link_of({"pelnira", std::string(text)}, schemes)) {
    if (!link->starts_with("pelnira:")) std::abort();
  }
  return 0;
}

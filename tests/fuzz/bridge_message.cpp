// Fuzzes the page's WebSocket messages as the bridge reads them: the JSON object, its id, its
// command and its arguments, and the second read of a message the strict reader refuses.
#include "framework/page/bridge.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelnira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  auto msg = framework::bridge_input::read_message(std::string(fuzz::as_text(data, size)));
  if (msg && msg->request && msg->request->args) (void)util::to_text(*msg->request->args);
  if (msg && msg->id < 0) std::abort();
  // A message that cannot be run is answered with why.
  if (msg && !msg->request && msg->refusal.empty()) std::abort();
  return 0;
}

// Fuzzes the decoding of the service's "/pings" answer as the API client reads it. An answer that
// decodes is handed to the page re-encoded; that text must decode again to the same text.
#include <cstdlib>

#include "commands/match_probe.hpp"
#include "fuzz/fuzz_support.hpp"
#include "util/json.hpp"

using namespace pelnira;
namespace mp = commands::match_probe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  auto parsed = util::parse_strict(fuzz::as_text(data, size), {.mark_repeated_members = true});
  if (!parsed) return 0;
  auto decoded = mp::decode_fanout(*parsed);
  if (!decoded) return 0;
  const std::string reply = util::to_text(mp::to_json(*decoded));
  auto reparsed = util::parse_strict(reply);
  if (!reparsed) std::abort();
  auto again = mp::decode_fanout(*reparsed);
  if (!again || util::to_text(mp::to_json(*again)) != reply) std::abort();
  return 0;
}

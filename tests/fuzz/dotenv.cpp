// Fuzzes the ".env" reader: quoting, escapes, continuation lines and substitutions, with one
// variable set in the environment it sees.
#include "fuzz/fuzz_support.hpp"
#include "lib/dotenv.hpp"

using namespace pelnira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  std::vector<lib::dotenv::Pair> pairs;
  auto env = [](const std::string& name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/player");
    return std::nullopt;
  };
  lib::dotenv::parse(fuzz::as_text(data, size), env, [&](const lib::dotenv::Pair& p) { pairs.push_back(p); });
  return 0;
}

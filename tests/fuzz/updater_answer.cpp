// Fuzzes the updater endpoint's answer: the status (the first two bytes) and the body, in
// both the per-platform and the single form; and the version comparison it relies on.
#include "framework/update/updater.hpp"
#include "fuzz/fuzz_support.hpp"

using namespace pelnira;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  if (size < 2) return 0;
  const long status = (data[0] & 1) ? 200 : (data[0] & 2 ? 204 : (long(data[0]) << 8 | data[1]) % 600);
  const std::string body(fuzz::as_text(data + 2, size - 2));
  (void)framework::updater::read_answer(status, body, "0.23.0", "linux-x86_64");
  (void)framework::updater::read_answer(status, body, "0.23.0", "windows-x86_64");
  auto parts = fuzz::split_parts(body, 2);
  const int ab = framework::updater::compare_versions(parts[0], parts[1]);
  const int ba = framework::updater::compare_versions(parts[1], parts[0]);
  if ((ab < 0) != (ba > 0) || (ab == 0) != (ba == 0)) std::abort();
  return 0;
}

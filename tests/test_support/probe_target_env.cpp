// Linked into every test binary: a program assembled in-process (the setup step) probes the
// path MTU towards this machine, never towards the product's public address.
#include <cstdlib>

namespace {
const bool kProbeTargetSet = [] { return ::setenv("PELNIRA_MTU_PROBE_TARGET", "127.0.0.1", 0) == 0; }();
}  // namespace

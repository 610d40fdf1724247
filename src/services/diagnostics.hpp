#pragma once
// The diagnostics runs' registered state: whether a run is going and whether it was asked to
// stop.
#include <atomic>

namespace pelnira::services::diagnostics {

struct DiagnosticsState {
  std::atomic<bool> running{false};
  std::atomic<bool> cancel{false};
};

}  // namespace pelnira::services::diagnostics

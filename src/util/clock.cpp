#include "util/clock.hpp"

namespace pelnira::util {
std::shared_ptr<Clock> system_clock() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}
}  // namespace pelnira::util

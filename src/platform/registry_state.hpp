#pragma once
// The registry the program uses: the one registered in the application's state (tests register
// their own stand-in), else the machine's.
#include <memory>

#include "framework/state.hpp"
#include "platform/registry.hpp"

namespace pelnira::platform {

inline std::shared_ptr<Registry> registry_of(const framework::StateRegistry& state) {
  auto r = state.try_get<Registry>();
  return r ? r : system_registry();
}

}  // namespace pelnira::platform

#include "framework/config.hpp"

#include <algorithm>

namespace pelnira::framework {

const Permission* Capability::find(std::string_view facility) const {
  for (auto& p : permissions)
    if (p.facility == facility) return &p;
  return nullptr;
}

bool Capability::allows(std::string_view window, std::string_view facility, std::string_view operation) const {
  if (std::find(windows.begin(), windows.end(), window) == windows.end()) return false;
  const Permission* p = find(facility);
  return p && std::find(p->operations.begin(), p->operations.end(), operation) != p->operations.end();
}

const WindowConfig* AppConfig::window(std::string_view label) const {
  for (auto& w : windows)
    if (w.label == label) return &w;
  return nullptr;
}

bool AppConfig::allows(std::string_view window, std::string_view facility, std::string_view operation) const {
  return std::any_of(capabilities.begin(), capabilities.end(),
                     [&](const Capability& c) { return c.allows(window, facility, operation); });
}

}  // namespace pelnira::framework

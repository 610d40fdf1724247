/*
 * Answers permission queries over the built-in configuration by linear search. A capability grants
 * an operation only when it lists the window and its permission for the facility names that
 * operation; the application allows it when any capability does. scope merges the scopes of every
 * capability that lists the window, keeping first-seen order and dropping repeats.
 */
#include "framework/config.hpp"

#include <algorithm>

namespace pelnira::framework {

// Returns the first permission for the facility; a later permission for the same facility within
// one capability is never consulted.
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

Scope AppConfig::scope(std::string_view window, std::string_view facility) const {
  Scope out;
  // Example: folders {Home, Desktop} joined with {Desktop, Downloads} give {Home, Desktop,
  // Downloads}.
  auto join = [](auto& into, const auto& from) {
    for (const auto& x : from)
      if (std::find(into.begin(), into.end(), x) == into.end()) into.push_back(x);
  };
  for (const auto& c : capabilities) {
    if (std::find(c.windows.begin(), c.windows.end(), window) == c.windows.end()) continue;
    if (const Permission* p = c.find(facility)) {
      join(out.folders, p->scope.folders);
      join(out.url_schemes, p->scope.url_schemes);
      join(out.programs, p->scope.programs);
    }
  }
  return out;
}

}  // namespace pelnira::framework

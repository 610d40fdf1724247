#pragma once
// Once per start: the current app catalogue from the service, replacing the one loaded from
// "settings.json" or the shipped file when the answer is good.
#include <utility>

#include "framework/runtime.hpp"

namespace pelnira::framework {
class App;
}

namespace pelnira::services::apps_sync {

inline constexpr const char* kCatalogUpdated = "apps-catalog-updated";

// GET "/apps" without authorization; on success the catalogue is replaced and stored and the
// page is told by "apps-catalog-updated"; on failure the current list stays.
framework::Task<void> sync_catalog(framework::App& app);

}  // namespace pelnira::services::apps_sync

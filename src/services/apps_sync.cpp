/*
 * Fetches the app catalogue from the service without authorization and decodes it with
 * read_catalog. On success it hands the entries to AppRegistryState::replace_catalog and emits
 * kCatalogUpdated with a null payload; a failed fetch is logged and the current catalogue stays.
 */
#include "services/apps_sync.hpp"

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "services/api_client.hpp"
#include "services/app_registry.hpp"

namespace pelnira::services::apps_sync {

namespace log = framework::log;

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::services::apps_sync";
}

framework::Task<void> sync_catalog(framework::App& app) {
  api_client::Decoder<std::vector<app_registry::AppEntry>> decoder = &app_registry::read_catalog;
  auto entries = co_await api_client::get_unauth(app.runtime(), "/apps", std::move(decoder));
  if (!entries) {
    log::warn(kLogTarget, "[apps_sync] catalog fetch failed; keeping current list: {}", log::outside(entries.error()));
    co_return;
  }
  // The count is taken before the entries are moved into the registry.
  const size_t n = entries->size();
  app.get_state<app_registry::AppRegistryState>().replace_catalog(app, std::move(*entries));
  log::info(kLogTarget, "[apps_sync] catalog refreshed: {} entries", n);
  if (auto st = app.emit(kCatalogUpdated, util::json(nullptr)); !st)
    log::warn(kLogTarget, "[apps_sync] emit {} failed: {}", kCatalogUpdated, st.error());
}

}  // namespace pelnira::services::apps_sync

#pragma once
// The catalogue of supported apps, the user's own list of apps and the cache of game executable
// paths: their records, every JSON form they travel or are stored in, and the registered state
// that holds them for the whole run.
//
// Locking: three plain mutexes, one per part, held only for in-memory work. When the user list
// and the catalogue are needed together the user list is locked first and released last; the
// path map is never locked with another. Store writes happen outside all three, and each key's
// copy-and-save is serialised by its own save mutex so that an older copy can never be saved
// after a newer one.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework {
class App;
}
namespace pelnira::platform {
class ProcessList;
}

namespace pelnira::services::app_registry {

// ---- records ----

enum class AppStatus { Active, ComingSoon };

std::string_view status_text(AppStatus s);

struct SteamSource {
  uint32_t app_id = 0;
  // Below the game's install folder, "/" between the parts; the last part is the executable.
  std::string exe_subpath;
  bool operator==(const SteamSource&) const = default;
};

// A source this program cannot use: kept in the list, skipped by detection.
struct UnknownSource {
  bool operator==(const UnknownSource&) const = default;
};

using GameSource = std::variant<SteamSource, UnknownSource>;

struct AppEntry {
  std::string id;
  std::string name;
  AppStatus status = AppStatus::ComingSoon;
  std::optional<std::string> exe_name;
  std::vector<GameSource> sources;
  bool operator==(const AppEntry&) const = default;
};

struct UserApp {
  std::string id;
  bool enabled = false;
  bool operator==(const UserApp&) const = default;
};

struct UserAppRow {
  std::string id;
  std::string name;
  std::optional<std::string> exe_name;
  AppStatus status = AppStatus::ComingSoon;
  bool enabled = false;
};

struct MasterAppRow {
  std::string id;
  std::string name;
  std::optional<std::string> exe_name;
  AppStatus status = AppStatus::ComingSoon;
  bool added = false;
};

struct WatchedApp {
  std::string id;
  std::string exe_lower;  // exeName, full Unicode lower-casing
  bool operator==(const WatchedApp&) const = default;
};

using ExePathMap = std::map<std::string, std::string>;

// ---- reading (strict: one bad member rejects the whole value) ----

util::Result<AppStatus> read_app_status(const util::json& v);
util::Result<GameSource> read_game_source(const util::json& v);
util::Result<AppEntry> read_app_entry(const util::json& v);
// A JSON array of entries.
util::Result<std::vector<AppEntry>> read_catalog(const util::json& v);
// The text of "apps.json": one array, nothing but whitespace around it, no byte-order mark.
util::Result<std::vector<AppEntry>> parse_catalog_text(std::string_view text);
util::Result<UserApp> read_user_app(const util::json& v);
util::Result<std::vector<UserApp>> read_user_apps(const util::json& v);
util::Result<ExePathMap> read_exe_paths(const util::json& v);

// ---- writing ----

// Stored values are generic JSON (keys in ascending order in the file).
util::json to_json(const GameSource& s);
util::json to_json(const AppEntry& e);
util::json catalog_to_json(const std::vector<AppEntry>& entries);
util::json user_apps_to_json(const std::vector<UserApp>& apps);
util::json exe_paths_to_json(const ExePathMap& paths);
// An entry as a record, keys in declared order: id, name, status, exeName (when present), sources.
util::ordered_json to_record(const AppEntry& e);
// Rows keep their declared member order.
util::ordered_json to_record(const UserAppRow& r);
util::ordered_json to_record(const MasterAppRow& r);
util::ordered_json rows_to_json(const std::vector<UserAppRow>& rows);
util::ordered_json rows_to_json(const std::vector<MasterAppRow>& rows);

// ---- store keys ----

inline constexpr const char* kSettingsStore = "settings.json";
inline constexpr const char* kCatalogKey = "appsCatalog";
inline constexpr const char* kUserAppsKey = "userApps";
inline constexpr const char* kExePathsKey = "appExePaths";

// ---- the registered state ----

class AppRegistryState {
 public:
  // Empty catalogue, the user list {"cs2", enabled}, no paths.
  AppRegistryState();

  // Start-up, in this order: the catalogue from the cache or the shipped file, then the user's
  // list (filtered against that catalogue) and the path cache.
  void load_catalog(framework::App& app);
  void load_user_state(framework::App& app);

  // Back-fills empty source lists from the shipped file, swaps the catalogue and stores it.
  void replace_catalog(framework::App& app, std::vector<AppEntry> entries);

  // Each change is saved at once; a save that fails keeps the change for this run (in the list
  // and in the store) and answers the store's failure text.
  util::Status add_user_app(framework::App& app, const std::string& id);
  util::Status remove_user_app(framework::App& app, const std::string& id);
  util::Status set_user_app_enabled(framework::App& app, const std::string& id, bool enabled);

  std::vector<UserAppRow> user_app_rows() const;
  std::vector<MasterAppRow> master_app_rows() const;
  std::vector<std::string> allowed_exe_names() const;
  std::vector<WatchedApp> watched_apps() const;
  std::vector<AppEntry> detection_candidates() const;

  std::optional<std::string> cached_exe_path(const std::string& exe_name) const;
  void set_exe_path(framework::App& app, const std::string& exe_name, const std::string& path);
  void forget_exe_path(framework::App& app, const std::string& exe_name);

  // Copies, for tests and diagnostics.
  std::vector<AppEntry> catalog() const;
  std::vector<UserApp> user_apps() const;
  ExePathMap exe_paths() const;

 private:
  void persist_exe_paths(framework::App& app);
  // Applies `change` to the user's list (its result: whether it changed anything, or why it was
  // refused) and saves the list, answering the save's failure.
  util::Status change_user_apps(framework::App& app,
                                const std::function<util::Result<bool>(std::vector<UserApp>&)>& change);
  // (user app id, exeName) of each enabled user app whose entry is active and names its
  // executable, in the order of the user's list.
  std::vector<std::pair<std::string, std::string>> routed_apps() const;

  mutable std::mutex catalog_m_;
  std::vector<AppEntry> catalog_;
  mutable std::mutex user_m_;
  std::vector<UserApp> user_apps_;
  mutable std::mutex paths_m_;
  ExePathMap paths_;

  // One per store key: the copy and the save of that key happen together, in turn.
  std::mutex catalog_save_m_;
  std::mutex user_save_m_;
  std::mutex paths_save_m_;
};

// The shipped "apps.json" of the resource folder, read anew at every call; nothing on any failure.
std::optional<std::vector<AppEntry>> load_bundled_catalog(framework::App& app);
// Entries without sources take the sources of the first shipped entry with the same id.
void backfill_sources(framework::App& app, std::vector<AppEntry>& entries);

// The running processes' names, lossy UTF-8, lower-cased.
std::set<std::string> running_process_names(platform::ProcessList& processes);
// Ids of the user's watched apps that are running, in the order of the user's list. The
// process list comes from the registered platform::ProcessList when there is one.
std::vector<std::string> running_app_ids(framework::App& app);

}  // namespace pelnira::services::app_registry

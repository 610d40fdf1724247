/*
 * Reads and writes the app catalogue, the user's app list and the executable path cache as JSON,
 * and keeps all three in AppRegistryState for the run. Readers turn store or service JSON into
 * records and fail on the first bad member; writers produce the stored form and the ordered
 * records for the page. At start the catalogue is loaded from the settings store or the shipped
 * apps.json, and the user list is then filtered against it. Each later change swaps memory under
 * that part's mutex and then writes the store under that key's save mutex. Running app ids come
 * from matching lower-cased process names against the enabled, active user apps.
 */
#include "services/app_registry.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/store.hpp"
#include "platform/process_list.hpp"
#include "util/unicode.hpp"

namespace pelnira::services::app_registry {

namespace log = framework::log;
using util::json;
using util::ordered_json;

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::services::app_registry";

template <typename T>
util::Result<std::vector<T>> read_list(const json& v, util::Result<T> (*read_one)(const json&)) {
  // Anything but an array is refused before any item is read; an empty array gives an empty list.
  if (!v.is_array()) return util::err(fmt::format("invalid type: {}, expected a sequence", util::describe_type(v)));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto r = read_one(item);
    // The first item that fails ends the read, and its error is returned unchanged, so one bad
    // entry rejects the whole list.
    if (!r) return r.take_error();
    out.push_back(std::move(*r));
  }
  return out;
}

// A JSON array of the items, each written by `write_one`.
template <typename J, typename T, typename F>
J array_of(const std::vector<T>& items, F write_one) {
  J out = J::array();
  for (const auto& item : items) out.push_back(write_one(item));
  return out;
}

// Linear search that returns the first entry with the id, or null. The pointer points into
// `catalog`, so callers use it only while they hold the lock that keeps that vector unchanged.
const AppEntry* find_entry(const std::vector<AppEntry>& catalog, const std::string& id) {
  for (const auto& e : catalog)
    if (e.id == id) return &e;
  return nullptr;
}

template <typename J>
J source_value(const GameSource& s) {
  J out = J::object();
  // Only Steam sources carry members. An UnknownSource writes just the tag, so a source read from
  // any other tag is written back as type "unknown".
  if (const auto* steam = std::get_if<SteamSource>(&s)) {
    out["type"] = "steam";
    out["appId"] = steam->app_id;
    out["exeSubpath"] = steam->exe_subpath;
  } else {
    out["type"] = "unknown";
  }
  return out;
}

template <typename J>
J entry_value(const AppEntry& e) {
  J out = J::object();
  out["id"] = e.id;
  out["name"] = e.name;
  out["status"] = status_text(e.status);
  // An absent exeName leaves the member out rather than writing null.
  if (e.exe_name) out["exeName"] = *e.exe_name;
  out["sources"] = array_of<J>(e.sources, &source_value<J>);
  return out;
}

// The store may fail to open, so every caller checks the pointer before use.
std::shared_ptr<framework::Store> settings(framework::App& app) { return app.stores().open(kSettingsStore); }

// Stores a copy of one part under its key. The copy is taken under the key's save mutex, so
// whichever save runs last writes the newest value; the part's own lock is held only for the
// copy. Only for what the program finds again by itself (the executable paths it looks up): a
// store that cannot be written leaves the change in memory, unreported, and a later start
// finds the path anew.
template <typename T>
void save_copy(framework::App& app, std::mutex& save_m, std::mutex& data_m, const T& data, const char* key,
               json (*to_stored)(const T&)) {
  std::lock_guard save(save_m);
  T copy;
  {
    std::lock_guard l(data_m);
    copy = data;
  }
  if (auto store = settings(app)) {
    store->set(key, to_stored(copy));
    (void)store->save();  // see above: a cache, found again when it is lost
  }
}

}  // namespace

// ---- records ----

std::string_view status_text(AppStatus s) { return s == AppStatus::Active ? "active" : "coming-soon"; }

util::Result<AppStatus> read_app_status(const json& v) {
  // Only the exact word is active; every other word, known or not, is coming-soon.
  auto by_word = [](const std::string& w) { return w == "active" ? AppStatus::Active : AppStatus::ComingSoon; };
  // A bare string: "active" gives Active, and any other word, e.g. "paused", gives ComingSoon.
  if (v.is_string()) return by_word(v.get<std::string>());
  // The one-member object form with a null value, e.g. {"active": null}, takes its word from the
  // key; {"active": 1} or a two-member object falls through to the error.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return by_word(v.begin().key());
  return util::err(fmt::format("invalid type: {}, expected enum AppStatus", util::describe_type(v)));
}

util::Result<GameSource> read_game_source(const json& v) {
  // The tag comes first, wherever it stands.
  const json* tag = nullptr;
  json rest;
  if (v.is_object()) {
    // In the object form the tag is the `type` member, found before any other member is looked at.
    auto it = v.find("type");
    if (it == v.end()) return util::err("missing field `type`");
    tag = &*it;
  } else if (v.is_array()) {
    // In the array form the first element is the tag, and the remaining elements are copied into
    // `rest`.
    if (v.empty()) return util::err("invalid length 0, expected internally tagged enum GameSource");
    tag = &v[0];
    rest = json(v.begin() + 1, v.end());
  } else {
    return util::err(fmt::format("invalid type: {}, expected internally tagged enum GameSource",
                                 util::describe_type(v)));
  }
  if (!tag->is_string())
    return util::err(fmt::format("invalid type: {}, expected a string for field `type`", util::describe_type(*tag)));
  // Any string tag other than "steam" yields UnknownSource without reading the other members, so
  // their shape cannot make the value fail.
  if (tag->get<std::string>() != "steam") return GameSource{UnknownSource{}};

  // Steam members are read from `rest` in the array form and from the whole object otherwise.
  util::RecordReader r(v.is_array() ? rest : v, "GameSource", true);
  SteamSource s;
  s.app_id = r.u32("appId");
  s.exe_subpath = r.str("exeSubpath");
  // Any failed member read surfaces here, and `s` is then discarded.
  if (auto st = r.finish(); !st) return st.take_error();
  return GameSource{std::move(s)};
}

util::Result<AppEntry> read_app_entry(const json& v) {
  util::RecordReader r(v, "AppEntry", true);
  AppEntry e;
  e.id = r.str("id");
  e.name = r.str("name");
  json status = r.value("status");
  // Status is parsed only when the reader has not already failed, so an earlier member's error is
  // the one kept; a status error is tagged with its field name.
  if (!r.failed()) {
    auto st = read_app_status(status);
    if (st) e.status = *st;
    else r.fail(fmt::format("{} for field `status`", st.error()));
  }
  e.exe_name = r.opt_str("exeName");
  // Absent reads as the empty list; null is a wrong type.
  auto sources = r.opt_value("sources");
  if (!r.failed() && sources) {
    if (!sources->is_array()) {
      r.fail(fmt::format("invalid type: {}, expected a sequence for field `sources`", util::describe_type(*sources)));
    } else {
      for (const auto& s : *sources) {
        auto src = read_game_source(s);
        // The first source that fails stops the loop, and its error, tagged with the field name,
        // becomes the entry's failure.
        if (!src) {
          r.fail(fmt::format("{} for field `sources`", src.error()));
          break;
        }
        e.sources.push_back(std::move(*src));
      }
    }
  }
  if (auto st = r.finish(); !st) return st.take_error();
  return e;
}

util::Result<std::vector<AppEntry>> read_catalog(const json& v) { return read_list<AppEntry>(v, &read_app_entry); }

util::Result<std::vector<AppEntry>> parse_catalog_text(std::string_view text) {
  // UTF-8 is checked on the raw text before parsing, so bad bytes give this message rather than a
  // parser error.
  if (!util::is_valid_utf8(text)) return util::err("stream did not contain valid UTF-8");
  auto parsed = util::parse_strict(text, {.allow_bom = false, .mark_repeated_members = true});
  if (!parsed) return parsed.take_error();
  return read_catalog(*parsed);
}

util::Result<UserApp> read_user_app(const json& v) {
  util::RecordReader r(v, "UserApp", true);
  UserApp u;
  u.id = r.str("id");
  u.enabled = r.boolean("enabled");
  if (auto st = r.finish(); !st) return st.take_error();
  return u;
}

util::Result<std::vector<UserApp>> read_user_apps(const json& v) { return read_list<UserApp>(v, &read_user_app); }

util::Result<ExePathMap> read_exe_paths(const json& v) {
  // Only an object of string values is accepted; one non-string value, e.g. {"a": 5}, rejects the
  // whole map.
  if (!v.is_object()) return util::err(fmt::format("invalid type: {}, expected a map", util::describe_type(v)));
  ExePathMap out;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string())
      return util::err(fmt::format("invalid type: {}, expected a string", util::describe_type(it.value())));
    out.emplace(it.key(), it.value().get<std::string>());
  }
  return out;
}

json to_json(const GameSource& s) { return source_value<json>(s); }
json to_json(const AppEntry& e) { return entry_value<json>(e); }

json catalog_to_json(const std::vector<AppEntry>& entries) { return array_of<json>(entries, &entry_value<json>); }

json user_apps_to_json(const std::vector<UserApp>& apps) {
  // Each user app becomes an object with its id and enabled flag, in list order.
  return array_of<json>(apps, [](const UserApp& u) { return json{{"id", u.id}, {"enabled", u.enabled}}; });
}

json exe_paths_to_json(const ExePathMap& paths) {
  json out = json::object();
  for (const auto& [k, v] : paths) out[k] = v;
  return out;
}

ordered_json to_record(const AppEntry& e) { return entry_value<ordered_json>(e); }

ordered_json to_record(const UserAppRow& r) {
  ordered_json out = ordered_json::object();
  out["id"] = r.id;
  out["name"] = r.name;
  // Unlike an entry's record, a row always carries exeName, written as null when the entry names
  // no executable.
  out["exeName"] = util::text_or_null(r.exe_name);
  out["status"] = status_text(r.status);
  out["enabled"] = r.enabled;
  return out;
}

ordered_json to_record(const MasterAppRow& r) {
  ordered_json out = ordered_json::object();
  out["id"] = r.id;
  out["name"] = r.name;
  out["exeName"] = util::text_or_null(r.exe_name);
  out["status"] = status_text(r.status);
  out["added"] = r.added;
  return out;
}

ordered_json rows_to_json(const std::vector<UserAppRow>& rows) {
  return array_of<ordered_json>(rows, [](const UserAppRow& r) { return to_record(r); });
}

ordered_json rows_to_json(const std::vector<MasterAppRow>& rows) {
  return array_of<ordered_json>(rows, [](const MasterAppRow& r) { return to_record(r); });
}

// ---- shipped catalogue ----

std::optional<std::vector<AppEntry>> load_bundled_catalog(framework::App& app) {
  const auto& dir = app.paths().resources;
  // An empty resource path means there is no shipped file to look for, so no read is attempted.
  if (dir.empty()) return std::nullopt;
  // The read is bounded by kDataFileBytes. Any read or parse failure gives nullopt, with no log
  // line here.
  auto text = framework::read_file(dir / "apps.json", framework::kDataFileBytes);
  if (!text) return std::nullopt;
  auto entries = parse_catalog_text(*text);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

void backfill_sources(framework::App& app, std::vector<AppEntry>& entries) {
  // The shipped file is read and parsed once per call, before the loop.
  auto shipped = load_bundled_catalog(app);
  if (!shipped) return;
  for (auto& e : entries) {
    // Entries that already have sources keep them. An entry whose shipped match has no sources
    // stays empty.
    if (!e.sources.empty()) continue;
    const AppEntry* s = find_entry(*shipped, e.id);
    // The sources are copied, so the shipped list can be dropped when the call ends.
    if (s && !s->sources.empty()) e.sources = s->sources;
  }
}

// ---- state ----

AppRegistryState::AppRegistryState() : user_apps_{UserApp{"cs2", true}} {}

void AppRegistryState::load_catalog(framework::App& app) {
  if (auto store = settings(app)) {
    if (auto value = store->get_as_read(kCatalogKey)) {
      auto entries = read_catalog(*value);
      // The cache is used only when it parses and holds at least one entry; an empty or unreadable
      // cache falls through to the shipped file. It is back-filled the same way replace_catalog
      // does before storing.
      if (entries && !entries->empty()) {
        backfill_sources(app, *entries);
        {
          std::lock_guard l(catalog_m_);
          catalog_ = std::move(*entries);
        }
        log::info(kLogTarget, "[app_registry] loaded catalog from cache");
        return;
      }
    }
  }
  // The shipped catalogue is used as read; it is neither back-filled nor written to the store
  // here.
  if (auto shipped = load_bundled_catalog(app)) {
    {
      std::lock_guard l(catalog_m_);
      catalog_ = std::move(*shipped);
    }
    log::info(kLogTarget, "[app_registry] loaded catalog from bundled fallback");
    return;
  }
  // With neither source the catalogue stays as it was, which is empty on a first start.
  log::warn(kLogTarget, "[app_registry] no catalog source available; list will be empty");
}

// Must run after load_catalog, because stored ids with no catalogue entry are dropped. A missing
// or unreadable stored list keeps the constructor's default, while a stored list whose ids all
// vanish replaces it with an empty one.
void AppRegistryState::load_user_state(framework::App& app) {
  auto store = settings(app);
  if (!store) return;
  if (auto value = store->get_as_read(kUserAppsKey)) {
    if (auto stored = read_user_apps(*value)) {
      std::vector<UserApp> kept;
      {
        // The catalogue lock is released before the user lock is taken, so the two are never held
        // together here.
        std::lock_guard l(catalog_m_);
        for (auto& u : *stored)
          if (find_entry(catalog_, u.id)) kept.push_back(std::move(u));
      }
      std::lock_guard l(user_m_);
      user_apps_ = std::move(kept);
    }
  }
  // The path cache is read on its own: a bad user list does not stop it, and a bad map leaves the
  // paths as they were.
  if (auto value = store->get_as_read(kExePathsKey)) {
    if (auto paths = read_exe_paths(*value)) {
      std::lock_guard l(paths_m_);
      paths_ = std::move(*paths);
    }
  }
}

// Back-filling reads the shipped file, and the JSON is built before any lock is taken, so no mutex
// is held during file work or serialisation.
void AppRegistryState::replace_catalog(framework::App& app, std::vector<AppEntry> entries) {
  backfill_sources(app, entries);
  json stored = catalog_to_json(entries);
  // The save mutex is taken before the swap and held through the store write, so two replacements
  // store in the order they swapped. The user list is not re-filtered; rows and routing skip ids
  // the new catalogue lacks.
  std::lock_guard save(catalog_save_m_);
  {
    std::lock_guard l(catalog_m_);
    catalog_ = std::move(entries);
  }
  if (auto store = settings(app)) {
    store->set(kCatalogKey, std::move(stored));
    // The service's catalogue, fetched again at every start: when the file cannot be written,
    // the change stays in memory for this run and the cache on disk is only older.
    (void)store->save();
  }
}

// Only an id in the current catalogue with Active status may be added. Adding an id already in the
// list succeeds, changes nothing and writes nothing. A new id is appended enabled.
util::Status AppRegistryState::add_user_app(framework::App& app, const std::string& id) {
  {
    std::lock_guard l(catalog_m_);
    const AppEntry* e = find_entry(catalog_, id);
    if (!e) return util::err(fmt::format("Unknown app: {}", id));
    if (e->status != AppStatus::Active) return util::err(fmt::format("App not yet available: {}", id));
  }
  return change_user_apps(app, [&](std::vector<UserApp>& apps) -> util::Result<bool> {
    for (const auto& u : apps)
      if (u.id == id) return false;
    apps.push_back(UserApp{id, true});
    return true;
  });
}

util::Status AppRegistryState::remove_user_app(framework::App& app, const std::string& id) {
  // Every entry with the id is removed; when none matched, the call fails and nothing is saved.
  return change_user_apps(app, [&](std::vector<UserApp>& apps) -> util::Result<bool> {
    auto before = apps.size();
    std::erase_if(apps, [&](const UserApp& u) { return u.id == id; });
    if (apps.size() == before) return util::err(fmt::format("App not in your list: {}", id));
    return true;
  });
}

util::Status AppRegistryState::set_user_app_enabled(framework::App& app, const std::string& id, bool enabled) {
  return change_user_apps(app, [&](std::vector<UserApp>& apps) -> util::Result<bool> {
    // Only the first matching entry is set. The change reports true even when the flag already had
    // this value, so the list is saved again.
    auto it = std::find_if(apps.begin(), apps.end(), [&](const UserApp& u) { return u.id == id; });
    if (it == apps.end()) return util::err(fmt::format("App not in your list: {}", id));
    it->enabled = enabled;
    return true;
  });
}

util::Status AppRegistryState::change_user_apps(framework::App& app,
                                                const std::function<util::Result<bool>(std::vector<UserApp>&)>& change) {
  // The change and its save happen in turn with any other, so the file gets the lists in order.
  std::lock_guard save(user_save_m_);
  // Lock order is the save mutex, then user_m_. user_m_ is released before the store write, and
  // `after` carries a copy out.
  std::vector<UserApp> after;
  {
    std::lock_guard l(user_m_);
    auto changed = change(user_apps_);
    if (!changed.ok()) return changed.take_error();
    // A change that reports false is a success with no store write.
    if (!*changed) return {};
    after = user_apps_;
  }
  auto store = settings(app);
  // When the store cannot be opened the change is already in memory; only this error tells the
  // caller it was not saved.
  if (!store) return util::err(fmt::format("{} could not be opened", kSettingsStore));
  // A failed save keeps the change for this run; its text tells the page that it will not last.
  return store->save_value(kUserAppsKey, user_apps_to_json(after));
}

// Takes the user lock first and the catalogue lock second, the order set for holding both. Ids
// missing from the catalogue are left out, and rows follow the user's list order.
std::vector<UserAppRow> AppRegistryState::user_app_rows() const {
  std::vector<UserAppRow> rows;
  std::lock_guard lu(user_m_);
  std::lock_guard lc(catalog_m_);
  for (const auto& u : user_apps_) {
    const AppEntry* e = find_entry(catalog_, u.id);
    if (!e) continue;
    rows.push_back(UserAppRow{u.id, e->name, e->exe_name, e->status, u.enabled});
  }
  return rows;
}

// One row per catalogue entry, in catalogue order. `added` comes from a linear scan and is true
// when any user app has the entry's id.
std::vector<MasterAppRow> AppRegistryState::master_app_rows() const {
  std::vector<MasterAppRow> rows;
  std::lock_guard lu(user_m_);
  std::lock_guard lc(catalog_m_);
  for (const auto& e : catalog_) {
    bool added = std::any_of(user_apps_.begin(), user_apps_.end(), [&](const UserApp& u) { return u.id == e.id; });
    rows.push_back(MasterAppRow{e.id, e.name, e.exe_name, e.status, added});
  }
  return rows;
}

std::vector<std::pair<std::string, std::string>> AppRegistryState::routed_apps() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::lock_guard lu(user_m_);
  std::lock_guard lc(catalog_m_);
  for (const auto& u : user_apps_) {
    if (!u.enabled) continue;
    const AppEntry* e = find_entry(catalog_, u.id);
    if (e && e->status == AppStatus::Active && e->exe_name) out.emplace_back(u.id, *e->exe_name);
  }
  return out;
}

std::vector<std::string> AppRegistryState::allowed_exe_names() const {
  std::vector<std::string> out;
  // Names keep the catalogue's spelling and case. Two user apps whose entries share an executable
  // both contribute it.
  for (auto& [id, exe] : routed_apps()) out.push_back(std::move(exe));
  return out;
}

std::vector<WatchedApp> AppRegistryState::watched_apps() const {
  std::vector<WatchedApp> out;
  // The exe name is lower-cased so it can be matched against the lower-cased process names in
  // running_app_ids.
  for (auto& [id, exe] : routed_apps()) out.push_back(WatchedApp{std::move(id), util::to_lower(exe)});
  return out;
}

std::vector<AppEntry> AppRegistryState::detection_candidates() const {
  std::vector<AppEntry> out;
  std::lock_guard l(catalog_m_);
  // Copies whole entries, sources included, for every active entry that names an executable,
  // whether or not the user added it.
  for (const auto& e : catalog_)
    if (e.status == AppStatus::Active && e.exe_name) out.push_back(e);
  return out;
}

std::optional<std::string> AppRegistryState::cached_exe_path(const std::string& exe_name) const {
  std::lock_guard l(paths_m_);
  // Lookup uses the exact key; no case folding is applied to `exe_name`.
  auto it = paths_.find(exe_name);
  if (it == paths_.end()) return std::nullopt;
  return it->second;
}

void AppRegistryState::set_exe_path(framework::App& app, const std::string& exe_name, const std::string& path) {
  {
    std::lock_guard l(paths_m_);
    // Any existing path for the name is overwritten. The lock is released before persisting
    // because save_copy takes paths_m_ itself.
    paths_[exe_name] = path;
  }
  persist_exe_paths(app);
}

void AppRegistryState::forget_exe_path(framework::App& app, const std::string& exe_name) {
  {
    std::lock_guard l(paths_m_);
    // Forgetting a name that is not cached returns without writing the store.
    if (paths_.erase(exe_name) == 0) return;
  }
  persist_exe_paths(app);
}

void AppRegistryState::persist_exe_paths(framework::App& app) {
  save_copy(app, paths_save_m_, paths_m_, paths_, kExePathsKey, &exe_paths_to_json);
}

std::vector<AppEntry> AppRegistryState::catalog() const {
  std::lock_guard l(catalog_m_);
  return catalog_;
}

std::vector<UserApp> AppRegistryState::user_apps() const {
  std::lock_guard l(user_m_);
  return user_apps_;
}

ExePathMap AppRegistryState::exe_paths() const {
  std::lock_guard l(paths_m_);
  return paths_;
}

// ---- running apps ----

std::set<std::string> running_process_names(platform::ProcessList& processes) {
  std::set<std::string> names;
  // Each name is made valid UTF-8 before lower-casing, so it compares like WatchedApp::exe_lower.
  for (const auto& p : processes.snapshot()) names.insert(util::to_lower(util::sanitize_utf8(p.name)));
  return names;
}

std::vector<std::string> running_app_ids(framework::App& app) {
  auto watched = app.get_state<AppRegistryState>().watched_apps();
  // With nothing watched, no process list is fetched or queried.
  if (watched.empty()) return {};
  auto processes = app.try_state<platform::ProcessList>();
  // A registered ProcessList is preferred; otherwise the system one is used.
  if (!processes) processes = platform::system_process_list();
  std::set<std::string> wanted;
  for (const auto& w : watched) wanted.insert(w.exe_lower);
  std::set<std::string> names;
  // The snapshot is requested for the wanted names only. Each returned name is still sanitised and
  // lower-cased before the exact match below.
  for (const auto& p : processes->snapshot_named(wanted)) names.insert(util::to_lower(util::sanitize_utf8(p.name)));
  std::vector<std::string> ids;
  // Ids follow the user's list order. When two watched apps share an executable and it runs, both
  // ids appear.
  for (const auto& w : watched)
    if (names.contains(w.exe_lower)) ids.push_back(w.id);
  return ids;
}

}  // namespace pelnira::services::app_registry

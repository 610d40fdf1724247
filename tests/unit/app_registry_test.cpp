/*
 * Tests the app registry: strict, whole-or-nothing reading of catalogue, user-list and
 * executable-path records, and their written forms. Also start-up, which reads the cached
 * catalogue from settings.json, then the shipped apps.json, and otherwise leaves the list empty.
 * Then come the list commands over the page bridge, changes whose save fails on a full disk, the
 * selections used for routing, watching and detection, and concurrent path writes. Machine builds
 * an App over temporary folders from given settings and shipped texts, and Loaded registers the
 * state with it and runs load_catalog before load_user_state. Results are checked by reading
 * settings.json back from disk.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/page/bridge.hpp"
#include "framework/page/bridge_client.hpp"
#include "framework/page/ipc.hpp"
#include "lib/dispatch.hpp"
#include "services/app_registry.hpp"
#include "test_support/files.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace pelnira::services::app_registry;
using pelnira::framework::App;
using pelnira::framework::AppOptions;
namespace log = pelnira::framework::log;
using pelnira::util::json;
using pelnira::test::read_text;
using pelnira::test::write_text;
using pelnira::util::parse_strict;

// One program's folders: "settings.json" in its data folder, "apps.json" in its resources.
struct Machine {
  // Declared before app, so the folder is created first and removed last, outliving the App that
  // works in it.
  pelnira::test::TempDir dir;
  std::unique_ptr<App> app;

  // Its folders in `root` when given, else in a folder of its own.
  explicit Machine(std::optional<std::string> settings = std::nullopt, std::optional<std::string> shipped = std::nullopt,
                   std::optional<std::filesystem::path> root = std::nullopt) {
    // paths_under derives every folder from one root. Resources are then set to the temp folder
    // even when a root is given, so a test disk holds only the data folder.
    auto paths = pelnira::framework::paths_under(root.value_or(dir.path()));
    paths.resources = dir.path() / "resources";
    // An argument left empty leaves its file absent, which the "no file" cases use.
    if (settings) write_text(paths.local_data / "settings.json", *settings);
    if (shipped) write_text(paths.resources / "apps.json", *shipped);
    app = std::make_unique<App>(AppOptions{.paths = paths, .workers = 1, .blocking_threads = 1});
    // settings.json members given twice reach the registry's readers, which the doubled-member
    // cases below check against.
    app->stores().leave_repeated_members_to_readers("settings.json");  // as the program does
  }
  std::filesystem::path settings_path() const { return app->paths().local_data / "settings.json"; }
  std::string settings_bytes() const { return read_text(settings_path()); }
};

// One active entry and one coming-soon entry, each with a single source. Fallback cases expect
// their ids in this order.
const char* kShipped = R"([
  {"id": "cs2", "name": "Counter-Strike 2", "status": "active", "exeName": "cs2.exe",
   "sources": [{"type": "steam", "appId": 730, "exeSubpath": "game/bin/win64/cs2.exe"}]},
  {"id": "dota2", "name": "Dota 2", "status": "coming-soon", "exeName": "dota2.exe",
   "sources": [{"type": "steam", "appId": 570, "exeSubpath": "game/bin/win64/dota2.exe"}]}
])";

// Unknown members and a null exeName are accepted. Null sources, a missing id, name or status, a
// value of the wrong type, or a repeated known member reject the whole list, even if other entries
// read. Status may be a one-key object with a null value, and appId must be a whole number from 0
// to 4294967295. Positional arrays may omit trailing fields but may not add any, and a top-level
// object is refused.
TEST(AppRecords, CatalogReadingIsStrictAndWholeOrNothing) {
  struct Case {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {R"([{"id":"a","name":"A","status":"active"}])", true},
      {R"([{"status":"active","name":"A","id":"a","extra":{"x":[1]},"exeName":null}])", true},
      {R"([{"id":"a","name":"A","status":"active","sources":null}])", false},
      {R"([{"id":"a","name":"A","status":"active"},{"id":"b","name":"B"}])", false},
      {R"([{"name":"A","status":"active"}])", false},
      {R"([{"id":"a","status":"active"}])", false},
      {R"([{"id":"a","id":"b","name":"A","status":"active"}])", false},
      {R"([{"id":"a","name":7,"status":"active"}])", false},
      {R"([{"id":"a","name":"A","status":1}])", false},
      {R"([{"id":"a","name":"A","status":{"active":null}}])", true},
      {R"([{"id":"a","name":"A","status":{"active":1}}])", false},
      {R"([{"id":"a","name":"A","status":{"active":null,"x":null}}])", false},
      {R"([{"id":"a","name":"A","status":"active","sources":[{"appId":1,"exeSubpath":"x"}]}])", false},
      {R"([{"id":"a","name":"A","status":"active","sources":[{"type":3}]}])", false},
      {R"([{"id":"a","name":"A","status":"active","sources":[{"type":"steam","appId":1}]}])", false},
      {R"([{"id":"a","name":"A","status":"active","sources":[{"type":"steam","appId":-1,"exeSubpath":"x"}]}])", false},
      {R"([{"id":"a","name":"A","status":"active","sources":[{"type":"steam","appId":4294967296,"exeSubpath":"x"}]}])", false},
      {R"([{"id":"a","name":"A","status":"active","sources":[{"type":"steam","appId":1.5,"exeSubpath":"x"}]}])", false},
      {R"([{"id":"a","name":"A","status":"active","sources":[{"type":"steam","type":"steam","appId":1,"exeSubpath":"x"}]}])", false},
      {R"([{"id":"a","name":"A","status":"active","sources":[{"appId":4294967295,"exeSubpath":"x","type":"steam","n":1}]}])", true},
      // Positional forms: trailing fields may be left off, extra ones may not.
      {R"([["a","A","active"]])", true},
      {R"([["a","A","active",null,[["steam",730,"x"]]]])", true},
      {R"([["a","A"]])", false},
      {R"([["a","A","active",null,[],1]])", false},
      {R"([["a","A","active",null,[["steam",730]]]])", false},
      {R"({"id":"a","name":"A","status":"active"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_strict(c.text);
    // A parse failure is turned into a failed catalogue result of the same type, so one check
    // covers both kinds of failure.
    auto catalog = parsed ? read_catalog(*parsed) : decltype(read_catalog(json()))(parsed.take_error());
    EXPECT_EQ(catalog.ok(), c.accepted) << (catalog.ok() ? "" : catalog.error());
  }
}

// Reading is lenient on values. Any status text other than "active" (here "Active", empty and
// "weird") becomes ComingSoon, an empty exeName stays distinct from an absent one, and an unknown
// source type becomes UnknownSource.
TEST(AppRecords, ReadingThenWritingNormalises) {
  auto parsed = parse_strict(R"([
    {"id":"a","name":"A","status":"Active","exeName":"","sources":[{"type":"epic","appId":"x","k":1}]},
    {"id":"b","name":"B","status":"","exeName":null},
    {"id":"c","name":"C","status":"weird"},
    {"id":"d","name":"D","status":"active","sources":[["steam",730,"game/cs2.exe"]]}
  ])");
  auto catalog = read_catalog(*parsed);
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  ASSERT_EQ(catalog->size(), 4u);
  EXPECT_EQ((*catalog)[0].status, AppStatus::ComingSoon);
  EXPECT_EQ((*catalog)[0].exe_name, std::optional<std::string>(""));
  EXPECT_EQ((*catalog)[1].exe_name, std::nullopt);
  EXPECT_EQ((*catalog)[3].status, AppStatus::Active);
  // Stored form: sorted keys, every non-active status as "coming-soon", unknown sources bare,
  // a missing executable name left out.
  EXPECT_EQ(pelnira::util::to_text(catalog_to_json(*catalog)),
            R"([{"exeName":"","id":"a","name":"A","sources":[{"type":"unknown"}],"status":"coming-soon"},)"
            R"({"id":"b","name":"B","sources":[],"status":"coming-soon"},)"
            R"({"id":"c","name":"C","sources":[],"status":"coming-soon"},)"
            R"({"id":"d","name":"D","sources":[{"appId":730,"exeSubpath":"game/cs2.exe","type":"steam"}],"status":"active"}])");
  // to_record keeps the order id, name, status, sources, unlike the sorted keys of
  // catalog_to_json, and it leaves out an absent exeName too.
  EXPECT_EQ(pelnira::util::to_text(to_record((*catalog)[3])),
            R"({"id":"d","name":"D","status":"active","sources":[{"type":"steam","appId":730,"exeSubpath":"game/cs2.exe"}]})");
}

// A user list takes both the object form and the positional pair. enabled is required and must be
// a boolean, and the pair may not grow a third field. Executable paths must all be strings, and
// one non-string rejects the object. Written user apps have sorted keys. Rows keep the order id,
// name, exeName, status, write an absent exeName as null, and end with "enabled" for user rows and
// "added" for master rows.
TEST(AppRecords, UserAppsExePathsAndRows) {
  EXPECT_TRUE(read_user_apps(*parse_strict(R"([{"enabled":false,"id":"a"},["b",true]])")).ok());
  EXPECT_FALSE(read_user_apps(*parse_strict(R"([{"enabled":true,"id":"a"},{"id":"b"}])")).ok());
  EXPECT_FALSE(read_user_apps(*parse_strict(R"([{"enabled":"yes","id":"a"}])")).ok());
  EXPECT_FALSE(read_user_apps(*parse_strict(R"([["a",true,1]])")).ok());
  EXPECT_TRUE(read_exe_paths(*parse_strict(R"({"cs2.exe":"C:\\x\\cs2.exe"})")).ok());
  EXPECT_FALSE(read_exe_paths(*parse_strict(R"({"cs2.exe":"C:\\x","b.exe":1})")).ok());
  EXPECT_EQ(pelnira::util::to_text(user_apps_to_json({{"cs2", true}, {"a", false}})),
            R"([{"enabled":true,"id":"cs2"},{"enabled":false,"id":"a"}])");
  EXPECT_EQ(pelnira::util::to_text(rows_to_json(std::vector<UserAppRow>{{"a", "A", std::nullopt, AppStatus::Active, true}})),
            R"([{"id":"a","name":"A","exeName":null,"status":"active","enabled":true}])");
  EXPECT_EQ(pelnira::util::to_text(rows_to_json(std::vector<MasterAppRow>{{"a", "A", "a.exe", AppStatus::ComingSoon, false}})),
            R"([{"id":"a","name":"A","exeName":"a.exe","status":"coming-soon","added":false}])");
}

// Surrounding whitespace is accepted. A byte order mark, trailing non-space text or invalid UTF-8
// inside a string refuses the file.
TEST(AppRecords, ShippedFileIsRefusedWithByteOrderMarkOrTrailingText) {
  EXPECT_TRUE(parse_catalog_text(std::string(" \n") + kShipped + "\n\t").ok());
  EXPECT_FALSE(parse_catalog_text(std::string("\xEF\xBB\xBF") + kShipped).ok());
  EXPECT_FALSE(parse_catalog_text(std::string(kShipped) + " x").ok());
  EXPECT_FALSE(parse_catalog_text("[{\"id\":\"\xFF\",\"name\":\"A\",\"status\":\"active\"}]").ok());
}

// Reads the real resources/apps.json, capped at kDataFileBytes, so an edit that breaks reading it
// or moves its first entry fails here.
TEST(AppRecords, TheShippedCatalogReads) {
  auto text = pelnira::framework::read_file(std::filesystem::path(PELNIRA_SOURCE_DIR) / "resources" / "apps.json",
                                                 pelnira::framework::kDataFileBytes);
  ASSERT_TRUE(text.ok());
  auto catalog = parse_catalog_text(*text);
  ASSERT_TRUE(catalog.ok()) << catalog.error();
  ASSERT_FALSE(catalog->empty());
  EXPECT_EQ((*catalog)[0].id, "cs2");
  EXPECT_EQ((*catalog)[0].status, AppStatus::Active);
  EXPECT_EQ((*catalog)[0].exe_name, std::optional<std::string>("cs2.exe"));
}

// Start-up over every catalogue source and every stored user list: the resulting state, the one
// log line, and a "settings.json" that start-up leaves byte for byte as it was.
TEST(AppRegistryStartup, Matrix) {
  // Two cached entries; the second has an id the shipped file lacks and an unknown source type,
  // and it still loads from the cache.
  const std::string cache = R"J({"id":"cs2","name":"CS2 (cached)","status":"active","exeName":"cs2.exe"},{"id":"x","name":"X","status":"active","exeName":"x.exe","sources":[{"type":"other"}]})J";
  struct CatalogCase {
    const char* name;
    std::optional<std::string> stored;  // the "appsCatalog" member, when present
    std::optional<std::string> shipped;
    const char* line;
    std::vector<std::string> ids;
  };
  // A cache that is non-empty and reads fully wins. An empty, rejected or non-array cache falls
  // back to the shipped file, and an empty shipped list still counts as loaded from it. With
  // neither, or with the shipped file refused for its byte order mark, the list is empty.
  const CatalogCase catalogs[] = {
      {"cache", "[" + cache + "]", kShipped, "[app_registry] loaded catalog from cache", {"cs2", "x"}},
      {"cache without shipped", "[" + cache + "]", std::nullopt, "[app_registry] loaded catalog from cache", {"cs2", "x"}},
      {"empty cache", "[]", kShipped, "[app_registry] loaded catalog from bundled fallback", {"cs2", "dota2"}},
      {"rejected cache", R"([{"id":"cs2","name":"A"}])", kShipped, "[app_registry] loaded catalog from bundled fallback", {"cs2", "dota2"}},
      {"cache not an array", R"({"cs2":1})", kShipped, "[app_registry] loaded catalog from bundled fallback", {"cs2", "dota2"}},
      {"shipped only", std::nullopt, kShipped, "[app_registry] loaded catalog from bundled fallback", {"cs2", "dota2"}},
      {"shipped empty", std::nullopt, "[]", "[app_registry] loaded catalog from bundled fallback", {}},
      {"neither", std::nullopt, std::nullopt, "[app_registry] no catalog source available; list will be empty", {}},
      {"shipped with BOM", "[]", std::string("\xEF\xBB\xBF") + kShipped, "[app_registry] no catalog source available; list will be empty", {}},
      // A member given twice rejects its value only; one of a name the record does not know is skipped.
      {"cache with a member given twice", R"([{"id":"cs2","name":"A","name":"B","status":"active"}])", kShipped,
       "[app_registry] loaded catalog from bundled fallback", {"cs2", "dota2"}},
      {"cache with an unknown member given twice", R"([{"id":"cs2","name":"A","status":"active","note":1,"note":[2]}])",
       kShipped, "[app_registry] loaded catalog from cache", {"cs2"}},
  };
  struct UserCase {
    const char* name;
    std::optional<std::string> stored;
    // Expected list with a catalogue holding "cs2", and with an empty catalogue.
    std::vector<UserApp> with_cs2, with_none;
  };
  // An absent or rejected list gives a default of one enabled entry, whatever the catalogue holds.
  // A stored list keeps only ids the catalogue knows, and an empty stored list stays empty. Rows
  // exist only for entries found in the catalogue.
  const UserCase users[] = {
      {"absent", std::nullopt, {{"cs2", true}}, {{"cs2", true}}},
      {"empty", "[]", {}, {}},
      {"one unknown id", R"([{"enabled":false,"id":"cs2"},{"enabled":true,"id":"gone"}])", {{"cs2", false}}, {}},
      {"rejected", R"([{"id":"cs2"}])", {{"cs2", true}}, {{"cs2", true}}},
      {"a member given twice", R"([{"enabled":false,"id":"cs2","enabled":false}])", {{"cs2", true}}, {{"cs2", true}}},
      {"an unknown member given twice", R"([{"enabled":false,"id":"cs2","x":1,"x":2}])", {{"cs2", false}}, {}},
  };
  for (const auto& c : catalogs) {
    for (const auto& u : users) {
      SCOPED_TRACE(std::string(c.name) + " / " + u.name);
      // The settings text is built by hand, so the byte comparison at the end catches any rewrite,
      // reformatting included.
      std::string settings = "{\"theme\": \"hud\"";
      if (c.stored) settings += ",\n \"appsCatalog\": " + *c.stored;
      if (u.stored) settings += ",\n \"userApps\": " + *u.stored;
      settings += ",\n \"appExePaths\": {\"cs2.exe\": \"C:\\\\Games\\\\cs2.exe\"}}";
      // A fresh Machine for each of the 11 × 6 combinations, so nothing carries from one cell to
      // the next.
      Machine m(settings, c.shipped);
      AppRegistryState state;
      // The capture starts after the App is built, so only the two load calls' lines count, and
      // exactly one line is expected.
      log::Capture cap;
      state.load_catalog(*m.app);
      state.load_user_state(*m.app);

      EXPECT_EQ(cap.messages(), std::vector<std::string>{c.line});
      std::vector<std::string> ids;
      for (const auto& e : state.catalog()) ids.push_back(e.id);
      EXPECT_EQ(ids, c.ids);
      // Every catalogue case either starts with the first shipped id or is empty, so this picks
      // which expected list applies.
      bool has_cs2 = !c.ids.empty() && c.ids[0] == "cs2";
      EXPECT_EQ(state.user_apps(), has_cs2 ? u.with_cs2 : u.with_none);
      EXPECT_EQ(state.user_app_rows().size(), has_cs2 ? u.with_cs2.size() : 0u);
      // Path lookup matches exact case: the stored key is lower case, and the upper-case form
      // misses.
      EXPECT_EQ(state.cached_exe_path("cs2.exe"), std::optional<std::string>("C:\\Games\\cs2.exe"));
      EXPECT_EQ(state.cached_exe_path("CS2.EXE"), std::nullopt);
      // Start-up only reads: the file keeps its exact bytes.
      EXPECT_EQ(m.settings_bytes(), settings);
    }
  }
}

// One value the registry rejects, for a member given twice, is passed over without a message: the
// file stays where it is, every other value is read, and a later save keeps them.
TEST(AppRegistryStartup, AValueWithAMemberGivenTwiceIsPassedOverAlone) {
  // Three members, each valid on its own; each case doubles a member inside one of them.
  const std::string catalog = R"J("appsCatalog": [{"id":"cs2","name":"CS2 (cached)","status":"active","exeName":"cs2.exe"}])J";
  const std::string users = R"("userApps": [{"id":"cs2","enabled":false}])";
  const std::string paths = R"("appExePaths": {"cs2.exe":"C:\\Games\\cs2.exe"})";
  struct Case {
    const char* name;
    std::string settings;
    bool cached_catalog, stored_users, stored_paths;
  };
  // A doubled key in the paths rejects only the paths. The list given twice at the top rejects the
  // list, so the default's enabled flag applies. A doubled id in a cached entry rejects the cache,
  // which falls back to the shipped file.
  const Case cases[] = {
      {"paths", "{" + catalog + "," + users + R"(,"appExePaths": {"cs2.exe":"C:\\a.exe","cs2.exe":"C:\\b.exe"}})",
       true, true, false},
      {"user apps at the top", "{" + catalog + "," + users + "," + paths + "," + users + "}", true, false, true},
      {"catalogue", R"({"appsCatalog": [{"id":"cs2","id":"cs2","name":"A","status":"active"}],)" + users + "," + paths + "}",
       false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m(c.settings, kShipped);
    AppRegistryState state;
    log::Capture cap;
    state.load_catalog(*m.app);
    state.load_user_state(*m.app);
    EXPECT_EQ(cap.messages(), std::vector<std::string>{c.cached_catalog ? "[app_registry] loaded catalog from cache"
                                                                        : "[app_registry] loaded catalog from bundled fallback"});
    EXPECT_EQ(state.catalog().at(0).name, c.cached_catalog ? "CS2 (cached)" : "Counter-Strike 2");
    // The stored list disables the entry while the default enables it, hence !stored_users.
    EXPECT_EQ(state.user_apps(), (std::vector<UserApp>{{"cs2", !c.stored_users}}));
    EXPECT_EQ(state.cached_exe_path("cs2.exe"),
              c.stored_paths ? std::optional<std::string>("C:\\Games\\cs2.exe") : std::nullopt);
    // No "corrupt" copy is set aside, unlike the unparsable file in
    // UnreadableSettingsFileIsKeptAside.
    for (auto& e : std::filesystem::directory_iterator(m.settings_path().parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("settings.json.corrupt-")) << e.path();
    EXPECT_EQ(m.settings_bytes(), c.settings);

    // A change saves the file: the values read are kept, the rejected one's doubled member is gone.
    ASSERT_TRUE(state.set_user_app_enabled(*m.app, "cs2", true).ok());
    auto saved = parse_strict(m.settings_bytes());
    ASSERT_TRUE(saved.ok()) << m.settings_bytes();
    EXPECT_EQ((*saved)["userApps"], json::parse(R"([{"enabled":true,"id":"cs2"}])"));
    // Paths and the cache are checked only where they were read; a rejected value need not survive
    // the save.
    if (c.stored_paths) EXPECT_EQ((*saved)["appExePaths"], json::parse(R"({"cs2.exe":"C:\\Games\\cs2.exe"})"));
    if (c.cached_catalog) EXPECT_EQ((*saved)["appsCatalog"][0]["name"], "CS2 (cached)");
  }
}

// A cached entry with no sources takes those of the shipped entry with the same id, while keeping
// its cached name. An entry with sources of its own keeps them, even of an unknown type.
TEST(AppRegistryStartup, CachedEntriesWithoutSourcesTakeTheShippedOnes) {
  Machine m(R"({"appsCatalog":[{"id":"cs2","name":"CS2","status":"active","exeName":"cs2.exe"},
                               {"id":"dota2","name":"Dota","status":"active","sources":[{"type":"epic"}]}]})",
            kShipped);
  AppRegistryState state;
  state.load_catalog(*m.app);
  auto catalog = state.catalog();
  ASSERT_EQ(catalog.size(), 2u);
  EXPECT_EQ(catalog[0].name, "CS2");
  EXPECT_EQ(catalog[0].sources, (std::vector<GameSource>{SteamSource{730, "game/bin/win64/cs2.exe"}}));
  EXPECT_EQ(catalog[1].sources, (std::vector<GameSource>{UnknownSource{}}));
}

// The text is cut inside an array, so it cannot be parsed. After two saves there is one warning
// and one copy of the original bytes beside the file. The new file is pretty-printed with a
// two-space indent and holds only the user list.
TEST(AppRegistryStartup, UnreadableSettingsFileIsKeptAside) {
  Machine m("{\"userApps\": [", kShipped);
  AppRegistryState state;
  log::Capture cap;
  state.load_catalog(*m.app);
  state.load_user_state(*m.app);
  ASSERT_TRUE(state.add_user_app(*m.app, "cs2").ok());
  ASSERT_TRUE(state.set_user_app_enabled(*m.app, "cs2", false).ok());
  EXPECT_EQ(cap.messages(log::Level::Warn).size(), 1u);
  size_t aside = 0;
  for (auto& e : std::filesystem::directory_iterator(m.settings_path().parent_path()))
    if (e.path().filename().string().starts_with("settings.json.corrupt-")) {
      ++aside;
      EXPECT_EQ(read_text(e.path()), "{\"userApps\": [");
    }
  EXPECT_EQ(aside, 1u);
  EXPECT_EQ(m.settings_bytes(), "{\n  \"userApps\": [\n    {\n      \"enabled\": false,\n      \"id\": \"cs2\"\n    }\n  ]\n}");
}

// The state is shared with the App, so commands dispatched through it find it. It is then loaded
// in the order start-up needs. state is declared after registered, so it binds to an object that
// already exists.
struct Loaded : Machine {
  std::shared_ptr<AppRegistryState> registered = std::make_shared<AppRegistryState>();
  AppRegistryState& state = *registered;
  explicit Loaded(std::optional<std::string> settings = std::nullopt, std::optional<std::string> shipped = kShipped,
                  std::optional<std::filesystem::path> root = std::nullopt)
      : Machine(std::move(settings), std::move(shipped), std::move(root)) {
    app->state().manage(registered);
    state.load_catalog(*app);
    state.load_user_state(*app);
  }
  // Reads the file afresh at each call, and returns null when the text does not parse or lacks the
  // key.
  json stored(const char* key) {
    auto v = parse_strict(settings_bytes());
    if (!v || !v->contains(key)) return nullptr;
    return (*v)[key];
  }
};

// The five commands as the page calls them, over the bridge.
TEST(AppCommands, AnswersAndTexts) {
  Loaded l(R"({"appsCatalog":[
    {"id":"cs2","name":"Counter-Strike 2","status":"active","exeName":"cs2.exe"},
    {"id":"soon","name":"Soon","status":"coming-soon","exeName":"soon.exe"},
    {"id":"noexe","name":"No Exe","status":"active"}]})");
  pelnira::framework::ipc::Dispatcher d(*l.app);
  // The handlers are installed on the dispatcher before the bridge begins serving it.
  pelnira::lib::register_commands(d);
  // The page's road: the bridge's socket, the main loop on a thread of its own.
  std::thread loop([&] { l.app->main_loop().run(); });
  auto server = pelnira::framework::BridgeServer::start(*l.app, d, {.install_sinks = false});
  ASSERT_TRUE(server.ok()) << server.error();
  // The client connects with the port and token the server chose.
  auto client = pelnira::framework::BridgeClient::connect({(*server)->port(), (*server)->token()});
  ASSERT_TRUE(client.ok()) << client.error();
  // Runs at scope exit, even after a failing ASSERT further down. It stops the server, then quits
  // the loop and joins its thread.
  struct Stop {
    std::function<void()> f;
    ~Stop() { f(); }
  } stop{[&] {
    (*server)->stop();
    l.app->main_loop().quit(0);
    loop.join();
  }};
  // The client reads answers as generic JSON; the rows' member order is checked with the records.
  auto same = [](const std::string& text) { return pelnira::util::to_text(json::parse(text)); };
  // Success and failure fold into one string: the answer's text, or "ERR " followed by the error.
  auto call = [&](const char* cmd, json args = json::object()) {
    auto r = (*client)->call(cmd, std::move(args));
    return r.ok() ? pelnira::util::to_text(*r) : "ERR " + r.error();
  };

  EXPECT_EQ(call("get_user_apps"),
            same(R"([{"id":"cs2","name":"Counter-Strike 2","exeName":"cs2.exe","status":"active","enabled":true}])"));
  // Ids match with case. A coming-soon entry cannot be added, and a wrong argument type gives a
  // message naming the argument and the command.
  EXPECT_EQ(call("add_user_app", {{"id", "Cs2"}}), "ERR Unknown app: Cs2");
  EXPECT_EQ(call("add_user_app", {{"id", "soon"}}), "ERR App not yet available: soon");
  EXPECT_EQ(call("add_user_app", {{"id", 7}}),
            "ERR invalid args `id` for command `add_user_app`: invalid type: integer `7`, expected a string");
  EXPECT_EQ(l.stored("userApps"), nullptr) << "a refused add writes nothing";

  // An active entry without exeName can still be added. The save writes the whole list, including
  // the default entry that had never been stored.
  EXPECT_EQ(call("add_user_app", {{"id", "noexe"}}), "null");
  EXPECT_EQ(l.stored("userApps"), *parse_strict(R"([{"enabled":true,"id":"cs2"},{"enabled":true,"id":"noexe"}])"));
  EXPECT_EQ(call("get_master_apps"),
            same(R"([{"id":"cs2","name":"Counter-Strike 2","exeName":"cs2.exe","status":"active","added":true},)"
                 R"({"id":"soon","name":"Soon","exeName":"soon.exe","status":"coming-soon","added":false},)"
                 R"({"id":"noexe","name":"No Exe","exeName":null,"status":"active","added":true}])"));

  EXPECT_EQ(call("set_user_app_enabled", {{"id", "cs2"}, {"enabled", false}}), "null");
  // Adding a listed, disabled app changes nothing and writes nothing.
  std::filesystem::remove(l.settings_path());
  EXPECT_EQ(call("add_user_app", {{"id", "cs2"}}), "null");
  EXPECT_FALSE(std::filesystem::exists(l.settings_path()));
  EXPECT_EQ(l.state.user_apps(), (std::vector<UserApp>{{"cs2", false}, {"noexe", true}}));
  // Setting the flag it already has still writes once.
  EXPECT_EQ(call("set_user_app_enabled", {{"id", "cs2"}, {"enabled", false}}), "null");
  EXPECT_TRUE(std::filesystem::exists(l.settings_path()));
  // A missing argument is refused by the dispatcher before the registry sees the call.
  EXPECT_EQ(call("set_user_app_enabled", {{"id", "cs2"}}),
            "ERR invalid args `enabled` for command `set_user_app_enabled`: command set_user_app_enabled missing required key enabled");

  // The coming-soon id was never added, so the error concerns membership, not availability.
  EXPECT_EQ(call("set_user_app_enabled", {{"id", "soon"}, {"enabled", true}}), "ERR App not in your list: soon");
  EXPECT_EQ(call("remove_user_app", {{"id", "noexe"}}), "null");
  // A second remove of the same id is refused.
  EXPECT_EQ(call("remove_user_app", {{"id", "noexe"}}), "ERR App not in your list: noexe");
  EXPECT_EQ(l.stored("userApps"), *parse_strict(R"([{"enabled":false,"id":"cs2"}])"));
  EXPECT_EQ(call("get_user_apps"),
            same(R"([{"id":"cs2","name":"Counter-Strike 2","exeName":"cs2.exe","status":"active","enabled":false}])"));
}

// A change of the user's list whose save fails holds for this run (rows, routing, the store in
// memory) and answers the store's failure, since a restart finds the list as the file has it; the
// next save that goes through writes it. The catalogue and the executable paths, which the program
// finds again by itself, change in memory all the same, without a word.
TEST(AppCommands, SaveFailuresKeepTheChangeForTheRunAndSayWhy) {
  if (geteuid() != 0) GTEST_SKIP() << "a full disk is a small tmpfs, which needs root to mount";
  // 256 << 10 is 262144 bytes.
  pelnira::test::SmallDisk disk(256 << 10);
  if (!disk.mounted()) PELNIRA_MISSING(disk.why());
  const std::string settings = R"({"appsCatalog":[
    {"id":"cs2","name":"Counter-Strike 2","status":"active","exeName":"cs2.exe"},
    {"id":"apex","name":"Apex","status":"active","exeName":"r5apex.exe"}]})";
  // The data root is on the small disk, so settings.json lives there, while resources stay in the
  // temp folder.
  Loaded l(settings, kShipped, disk.path());
  // Captured before filling: every failed step must leave exactly these bytes.
  const std::string on_disk = l.settings_bytes();
  ASSERT_TRUE(disk.fill());
  struct Step {
    const char* name;
    std::function<pelnira::util::Status()> change;
    std::vector<UserApp> kept;
    std::vector<std::string> routed;
  };
  // The steps build on each other, each starting from the list the previous one kept in memory.
  // routed lists only enabled entries.
  const std::vector<Step> steps = {
      {"add", [&] { return l.state.add_user_app(*l.app, "apex"); }, {{"cs2", true}, {"apex", true}}, {"cs2.exe", "r5apex.exe"}},
      {"disable", [&] { return l.state.set_user_app_enabled(*l.app, "apex", false); }, {{"cs2", true}, {"apex", false}}, {"cs2.exe"}},
      {"remove", [&] { return l.state.remove_user_app(*l.app, "cs2"); }, {{"apex", false}}, {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto s = step.change();
    ASSERT_FALSE(s.ok());
    // The store's own text, which names its file: the page tells a failed save by that name.
    EXPECT_NE(s.error().find("No space left on device"), std::string::npos) << s.error();
    EXPECT_NE(s.error().find("settings.json"), std::string::npos) << s.error();
    EXPECT_EQ(l.state.user_apps(), step.kept);
    EXPECT_EQ(l.state.user_app_rows().size(), step.kept.size());
    EXPECT_EQ(l.state.allowed_exe_names(), step.routed);
    // The store in memory holds the changed list, though its save to disk failed.
    EXPECT_EQ(l.app->stores().open("settings.json")->get("userApps"), user_apps_to_json(step.kept));
    EXPECT_EQ(l.settings_bytes(), on_disk);
  }
  // The full disk still refuses saves here; the path cache changes in memory all the same.
  l.state.set_exe_path(*l.app, "cs2.exe", "C:\\cs2.exe");
  EXPECT_EQ(l.state.cached_exe_path("cs2.exe"), std::optional<std::string>("C:\\cs2.exe"));

  {
    // A restart while the disk is full finds the list the file holds: the default one.
    App next_app(AppOptions{.paths = l.app->paths(), .workers = 1, .blocking_threads = 1});
    AppRegistryState next;
    next.load_catalog(next_app);
    next.load_user_state(next_app);
    EXPECT_EQ(next.user_apps(), (std::vector<UserApp>{{"cs2", true}}));
  }
  // With the space back the next change saves what this run kept as well.
  disk.free();
  // This save writes both the list kept in memory and the path set while the disk was full.
  ASSERT_TRUE(l.state.set_user_app_enabled(*l.app, "apex", true).ok());
  EXPECT_EQ(l.stored("userApps"), *parse_strict(R"([{"enabled":true,"id":"apex"}])"));
  EXPECT_EQ(l.stored("appExePaths"), *parse_strict(R"({"cs2.exe":"C:\\cs2.exe"})"));

  ASSERT_TRUE(disk.fill());
  // The result is not checked; the catalogue in memory is emptied anyway.
  l.state.replace_catalog(*l.app, {});
  EXPECT_TRUE(l.state.catalog().empty());
}

// Two entries share one executable name and one has a non-ASCII capital letter. There are also a
// coming-soon entry and one without an executable. Allowed names come only from enabled, active
// entries with a name; duplicates and case are kept. Watched names are lower-cased by Unicode
// rules, so the dotted capital becomes "i" plus a combining dot.
TEST(AppRegistry, SelectionsForRoutingWatchingAndDetection) {
  Loaded l(R"({"appsCatalog":[
    {"id":"cs2","name":"CS2","status":"active","exeName":"CS2.exe"},
    {"id":"twin","name":"Twin","status":"active","exeName":"CS2.exe"},
    {"id":"tr","name":"TR","status":"active","exeName":"İSTANBUL.EXE"},
    {"id":"soon","name":"Soon","status":"coming-soon","exeName":"soon.exe"},
    {"id":"noexe","name":"No exe","status":"active"}],
    "userApps":[{"id":"cs2","enabled":true},{"id":"soon","enabled":true},{"id":"twin","enabled":true},
                {"id":"noexe","enabled":true},{"id":"tr","enabled":true}]})");
  // Setting a flag the entry already has still succeeds.
  ASSERT_TRUE(l.state.set_user_app_enabled(*l.app, "tr", true).ok());
  EXPECT_EQ(l.state.allowed_exe_names(), (std::vector<std::string>{"CS2.exe", "CS2.exe", "İSTANBUL.EXE"}));
  EXPECT_EQ(l.state.watched_apps(),
            (std::vector<WatchedApp>{{"cs2", "cs2.exe"}, {"twin", "cs2.exe"}, {"tr", "i̇stanbul.exe"}}));
  std::vector<std::string> candidates;
  for (const auto& e : l.state.detection_candidates()) candidates.push_back(e.id);
  EXPECT_EQ(candidates, (std::vector<std::string>{"cs2", "twin", "tr"}));
  // Disabling one of two entries with the same name removes only its copy.
  ASSERT_TRUE(l.state.set_user_app_enabled(*l.app, "cs2", false).ok());
  EXPECT_EQ(l.state.allowed_exe_names(), (std::vector<std::string>{"CS2.exe", "İSTANBUL.EXE"}));
}

// The new catalogue lacks the default entry. The user list keeps both ids, but rows and routing
// cover only known ids: one row, and no routing because that entry is disabled. Add checks the
// catalogue and refuses, while remove checks only the list and succeeds.
TEST(AppRegistry, RefreshReplacesStoresAndDropsRowsButNotTheUserList) {
  Loaded l(R"({"userApps":[{"id":"cs2","enabled":true},{"id":"dota2","enabled":false}]})");
  l.state.replace_catalog(*l.app, *read_catalog(*parse_strict(
                                      R"([{"id":"dota2","name":"Dota 2","status":"active","exeName":"dota2.exe"}])")));
  // Back-filled from the shipped file, stored in that form.
  EXPECT_EQ(l.stored("appsCatalog"),
            *parse_strict(R"([{"exeName":"dota2.exe","id":"dota2","name":"Dota 2","status":"active",
                                "sources":[{"appId":570,"exeSubpath":"game/bin/win64/dota2.exe","type":"steam"}]}])"));
  EXPECT_EQ(l.state.user_apps(), (std::vector<UserApp>{{"cs2", true}, {"dota2", false}}));
  EXPECT_EQ(l.state.user_app_rows().size(), 1u);
  EXPECT_TRUE(l.state.allowed_exe_names().empty());
  auto gone = l.state.add_user_app(*l.app, "cs2");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Unknown app: cs2");
  ASSERT_TRUE(l.state.remove_user_app(*l.app, "cs2").ok());

  // An empty replacement is stored as an empty array, which the next start treats as no cache.
  l.state.replace_catalog(*l.app, {});
  EXPECT_TRUE(l.state.catalog().empty());
  EXPECT_EQ(l.stored("appsCatalog"), json::array());
  // The next start falls back to the shipped file.
  AppRegistryState next;
  log::Capture cap;
  next.load_catalog(*l.app);
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"[app_registry] loaded catalog from bundled fallback"});
}

// Many writers of the path cache at once: the file ends with every path.
TEST(AppRegistry, ConcurrentPathWritersLoseNothing) {
  // No settings at first, so each path write creates or extends the stored object.
  Loaded l;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // 8 threads × 10 distinct names gives 80 keys; an update lost between concurrent saves would
      // leave fewer.
      for (int i = 0; i < 10; ++i) l.state.set_exe_path(*l.app, fmt::format("g{}_{}.exe", t, i), fmt::format("C:\\g\\{}\\{}", t, i));
    });
  for (auto& th : threads) th.join();
  auto stored = l.stored("appExePaths");
  ASSERT_TRUE(stored.is_object());
  EXPECT_EQ(stored.size(), 80u);
  // The last name of the last thread is checked for its value, not just its presence.
  EXPECT_EQ(stored["g7_9.exe"], "C:\\g\\7\\9");
}

}  // namespace

/*
 * Tests that sync_catalog fetches GET /apps from the service named by PELNIRA_API_URL and acts on
 * the answer. On a well-formed list it replaces the registry's catalogue, writes the list to
 * settings.json under appsCatalog and emits kCatalogUpdated once. On any failure it keeps the old
 * list, leaves the stored copy alone, emits nothing and logs a warning. The fixture starts a local
 * dev service and points the environment at it. It builds an App with one worker and one blocking
 * thread and seeds the registry with a one-entry catalogue whose id is old, so each test can tell
 * a replacement from a kept list.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "dev-service/dev_service.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"
#include "services/api_client.hpp"
#include "services/app_registry.hpp"
#include "services/apps_sync.hpp"
#include "test_support/run_task.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace pelnira::services;
using pelnira::dev_service::DevService;
using pelnira::dev_service::Reply;
using pelnira::framework::App;
using pelnira::framework::AppOptions;
using pelnira::test::run_task;
using pelnira::util::json;
namespace log = pelnira::framework::log;

// The catalogue refresh against the stand-in service over real HTTP.
class AppsSync : public ::testing::Test {
 protected:
  // The service must be running before its base_url is exported. sync_catalog reads the address
  // from the environment at each call, which is why the unreachable case below can redirect it by
  // overwriting the variable.
  void SetUp() override {
    ASSERT_TRUE(svc.start().ok());
    setenv("PELNIRA_API_URL", svc.base_url().c_str(), 1);
    auto paths = pelnira::framework::paths_under(dir.path());
    paths.resources = dir.path() / "resources";
    app = std::make_unique<App>(AppOptions{.paths = paths, .workers = 1, .blocking_threads = 1});
    // Managing the shared registry in the app's state lets sync_catalog, which only receives the
    // App, reach the same object that ids() reads here.
    app->state().manage(registry);
    // The catalogue that start-up loaded: one app of our own.
    registry->replace_catalog(*app, *app_registry::read_catalog(
                                        json::parse(R"([{"id":"old","name":"Old","status":"active","exeName":"old.exe"}])")));
    // The listener may run on a runtime thread, so each payload is appended under m; seen() copies
    // the vector under the same lock.
    app->events().listen(apps_sync::kCatalogUpdated, [this](const std::string& payload) {
      std::lock_guard l(m);
      events.push_back(payload);
    });
  }
  // Unsetting the variable stops a later test in the same process from inheriting this fixture's
  // service port.
  void TearDown() override { unsetenv("PELNIRA_API_URL"); }

  // Ids are collected in the registry's catalogue order, so the comparisons below check order as
  // well as content.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& e : registry->catalog()) out.push_back(e.id);
    return out;
  }
  // Reads settings.json straight from local_data and returns its appsCatalog member, which shows
  // what actually reached the file rather than what is held in memory.
  json stored_catalog() {
    auto text = pelnira::framework::read_file(app->paths().local_data / "settings.json", pelnira::framework::kTextFileBytes);
    return (*pelnira::util::parse_strict(*text))["appsCatalog"];
  }
  std::vector<std::string> seen() {
    std::lock_guard l(m);
    return events;
  }

  DevService svc;
  pelnira::test::TempDir dir;
  std::unique_ptr<App> app;
  std::shared_ptr<app_registry::AppRegistryState> registry = std::make_shared<app_registry::AppRegistryState>();
  std::mutex m;
  std::vector<std::string> events;
};

// The dev service's default /apps answer holds cs2 and valorant, so a successful sync drops old
// entirely. The request must carry no authorization header, because the catalogue is fetched
// without signing in.
TEST_F(AppsSync, ReplacesStoresAndTellsThePage) {
  log::Capture cap;
  run_task(app->runtime(), apps_sync::sync_catalog(*app));
  EXPECT_EQ(ids(), (std::vector<std::string>{"cs2", "valorant"}));
  EXPECT_EQ(stored_catalog()[0]["exeName"], "cs2.exe");
  // The payload is the JSON text null: the event says only that the catalogue changed and carries
  // no data.
  EXPECT_EQ(seen(), std::vector<std::string>{"null"});
  EXPECT_TRUE(cap.contains("[apps_sync] catalog refreshed: 2 entries"));
  auto reqs = svc.requests("GET", "/apps");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/apps");
  EXPECT_EQ(reqs[0].header("authorization"), std::nullopt);
}

// An empty array is a valid answer, not a failure. It clears the list, stores an empty array and
// still fires one event, unlike every case in the failure test below.
TEST_F(AppsSync, AnEmptyAnswerEmptiesTheCatalogue) {
  svc.script("GET", "/apps", Reply::json(200, json::array()));
  log::Capture cap;
  run_task(app->runtime(), apps_sync::sync_catalog(*app));
  EXPECT_TRUE(ids().empty());
  EXPECT_EQ(stored_catalog(), json::array());
  EXPECT_EQ(seen(), std::vector<std::string>{"null"});
  EXPECT_TRUE(cap.contains("[apps_sync] catalog refreshed: 0 entries"));
}

TEST_F(AppsSync, FailuresKeepTheCurrentList) {
  struct Case {
    const char* name;
    std::optional<Reply> reply;  // none: nothing answers
    const char* prefix;
  };
  // Prefixes are compared with starts_with, so the cases ending in a colon and space pin only the
  // error kind, while the 404 case pins the body text too. A 200 whose entry lacks status, or
  // whose list is wrapped in an object, fails to decode as a whole, so no part of it is taken.
  const Case cases[] = {
      {"server error", Reply::json(500, {{"error", "boom"}}), "ServerError (500 Internal Server Error): "},
      {"not found", Reply::text(404, "nope"), "ApiError (404 Not Found): nope"},
      {"entry without status", Reply::json(200, json::parse(R"([{"id":"a","name":"A"}])")), "DecodeError: "},
      {"wrapped list", Reply::json(200, {{"apps", json::array()}}), "DecodeError: "},
      {"unreachable", std::nullopt, "NetworkError: "},
  };
  // All cases share one fixture, so the unreachable case has to stay last. It overwrites
  // PELNIRA_API_URL, and any case after it would also hit the dead port instead of its scripted
  // reply.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reply) svc.script("GET", "/apps", *c.reply);
    else setenv("PELNIRA_API_URL", "http://127.0.0.1:1", 1);  // nothing listens there
    // A fresh capture for each case makes warns.back() the warning from this run, not from an
    // earlier case.
    log::Capture cap;
    run_task(app->runtime(), apps_sync::sync_catalog(*app));
    EXPECT_EQ(ids(), std::vector<std::string>{"old"});
    EXPECT_EQ(stored_catalog()[0]["id"], "old");
    // An empty seen() after every case also shows that no earlier case fired the event.
    EXPECT_TRUE(seen().empty());
    auto warns = cap.messages(log::Level::Warn);
    ASSERT_FALSE(warns.empty());
    EXPECT_TRUE(warns.back().starts_with(std::string("[apps_sync] catalog fetch failed; keeping current list: ") + c.prefix))
        << warns.back();
  }
}

}  // namespace

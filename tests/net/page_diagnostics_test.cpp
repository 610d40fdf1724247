// The diagnostics screen, in Chromium, against the real program: the program, the stand-in
// service and the browser share the first namespace of a routed chain whose far end holds a
// public-looking address, reachable only inside the chain. A traceroute run's report lists the
// chain's hops; an MTR run shows its progress, follows it again after leaving the screen and
// coming back, and stops; a run asked for at once after Stop is refused as busy.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "dev-service/dev_service.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/program.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/trace_chain.hpp"

namespace fs = std::filesystem;
using namespace pelnira;
using test::TraceChain;

namespace {
constexpr const char* kTracedTarget = "203.0.113.50";
}

TEST(PageDiagnostics, TheScreenTracesTheChainAndStopsAnMtrRun) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  const fs::path e2e = fs::path(PELNIRA_SOURCE_DIR) / "tests" / "e2e";
  if (!fs::exists(e2e / "node_modules" / "playwright-core") || !fs::exists(fs::path(PELNIRA_SOURCE_DIR) / "frontend" / "dist"))
    PELNIRA_MISSING("the browser tests' packages or the built page are missing (scripts/install-deps, npm run build)");
  TraceChain chain;
  ASSERT_EQ(chain.setup({.routers = 2, .target_extra_v4 = {kTracedTarget}, .link_delays_ms = {}}), "");
  std::string hops;
  for (int i = 1; i <= chain.routers(); ++i) hops += chain.router_v4(i) + ",";
  hops += kTracedTarget;

  // The first server is the one the screen picks by itself.
  auto scenario = dev_service::Scenario::demo();
  scenario.data["servers"][0]["endpoint"] = std::string(kTracedTarget) + ":51820";
  test::TempDir dir;

  chain.client().in([&]() -> int {
    dev_service::DevService svc(scenario);
    if (!svc.start().ok()) {
      ADD_FAILURE() << "stand-in service did not start";
      return 1;
    }
    test::Program program(dir.path() / "player", svc.base_url());
    auto connected = test::start_and_connect(program);
    if (!connected.ok()) {
      ADD_FAILURE() << connected.error();
      return 1;
    }
    auto& client = **connected;
    auto fail = [&](const std::string& what) {
      ADD_FAILURE() << what << "\n--- program output ---\n" << program.output();
      return 1;
    };
    auto user_id = test::sign_in_through_website(client, svc.base_url());
    if (!user_id.ok()) return fail(user_id.error());
    // This test is about diagnostics: the new user's game scan is marked done.
    if (auto s = test::mark_game_scan_done(client, *user_id); !s.ok()) return fail(s.error());

    auto page = test::run({"env", "PELNIRA_PAGE_URL=" + test::read_text(program.page_url_file()),
                           std::string("PELNIRA_DIAG_TARGET=") + kTracedTarget, "PELNIRA_DIAG_HOPS=" + hops, "node",
                           (e2e / "diagnostics-in-netns.mjs").string()});
    if (page.status != 0) return fail("the page's run failed:\n" + page.all);

    const std::string out = program.output();
    EXPECT_NE(out.find(std::string("[diagnostics] start mode=traceroute host=") + kTracedTarget), std::string::npos);
    EXPECT_NE(out.find("[diagnostics] done hops=3 "), std::string::npos);
    EXPECT_NE(out.find("[diagnostics] start mode=mtr"), std::string::npos);
    EXPECT_NE(out.find("[diagnostics] cancel requested"), std::string::npos);
    // The run asked for after Stop is refused before it starts: the stopped one still probes.
    size_t starts = 0;
    for (size_t at = out.find("[diagnostics] start "); at != std::string::npos; at = out.find("[diagnostics] start ", at + 1))
      ++starts;
    EXPECT_EQ(starts, 2u);
    return 0;
  });
}

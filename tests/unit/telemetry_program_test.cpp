// The real program, started headless against the stand-in service: its first beat carries
// "app_start" first.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "dev-service/dev_service.hpp"
#include "platform/sim/credentials_sim.hpp"
#include "platform/sim/data_protection_sim.hpp"
#include "test_support/program.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace pelnira;

TEST(TelemetryProgram, FirstEventTheServiceReceivesIsAppStart) {
  test::TempDir dir;
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());

  // Signed in earlier: the refresh credential is in the user's store.
  const fs::path sim_root = dir.path() / "sim";
  auto protection = std::make_shared<platform::sim::SimDataProtection>(sim_root / "protect", ::getuid());
  platform::sim::SimCredentialVault vault(sim_root / "credentials", ::getuid(), protection);
  ASSERT_TRUE(vault.write("Pelnira", "device-refresh", svc.issue_refresh_token()).ok());

  test::Program program(dir.path(), svc.base_url());
  ASSERT_EQ(program.sim_root(), sim_root);
  ASSERT_TRUE(program.start().ok()) << program.output();
  auto client = program.connect();
  ASSERT_TRUE(client.ok()) << client.error();

  // What the page does once signed in.
  auto r = (*client)->call("telemetry_beat", {{"token", ""}, {"isFinal", false}});
  ASSERT_TRUE(r.ok()) << r.error() << "\n" << program.output();
  EXPECT_TRUE(r->is_null());

  auto beats = svc.requests("POST", "/telemetry/beat");
  ASSERT_EQ(beats.size(), 1u);
  const util::json events = beats[0].json()["events"];
  ASSERT_FALSE(events.empty()) << beats[0].body;
  EXPECT_EQ(events[0]["type"], "app_start");
  EXPECT_EQ(events[0]["payload"], util::json::object());
  EXPECT_EQ(beats[0].json()["session"]["appVersion"], "0.23.0");
}

/*
 * Checks the tunnel manager's small pieces: the three text forms of each status, the status-info
 * JSON, the server id claims that racing connects make, and the status event an App receives. A
 * claim returns a ticket, and the other server-id calls take that ticket. A release removes one
 * claim, and a settle drops every claim made before it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "framework/app.hpp"
#include "services/tunnel/manager.hpp"
#include "services/tunnel/wfp_callout/engine.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira::services::tunnel;

// status_text is lower case, status_log_text is capitalized, and the JSON form is the lower-case
// text in quotes.
TEST(TunnelStatus, TextAndLogForms) {
  struct Case {
    TunnelStatus s;
    const char* text;
    const char* log;
  } cases[] = {{TunnelStatus::Connected, "connected", "Connected"},
               {TunnelStatus::Disconnected, "disconnected", "Disconnected"},
               {TunnelStatus::Connecting, "connecting", "Connecting"},
               {TunnelStatus::Error, "error", "Error"}};
  for (auto& c : cases) {
    EXPECT_EQ(status_text(c.s), c.text);
    EXPECT_EQ(status_log_text(c.s), c.log);
    EXPECT_EQ(status_to_json(c.s), "\"" + std::string(c.text) + "\"");
  }
}

// serverId is given only for Connected and Connecting, while connectedSince is passed through as
// given, or null.
TEST(TunnelStatusInfo, ServerIdOnlyWhileConnectedOrConnecting) {
  struct Case {
    TunnelStatus s;
    std::optional<uint64_t> since;
    const char* json;
  } cases[] = {
      {TunnelStatus::Connected, 1700000000123u,
       R"({"status":"connected","serverId":"srv-7","connectedSince":1700000000123})"},
      {TunnelStatus::Connecting, std::nullopt, R"({"status":"connecting","serverId":"srv-7","connectedSince":null})"},
      {TunnelStatus::Disconnected, std::nullopt, R"({"status":"disconnected","serverId":null,"connectedSince":null})"},
      {TunnelStatus::Error, std::nullopt, R"({"status":"error","serverId":null,"connectedSince":null})"},
  };
  for (auto& c : cases) EXPECT_EQ(make_status_info(c.s, "srv-7", c.since).to_json(), c.json);
}

TEST(TunnelManager, AConnectsClaimOnTheServerIdNeverTakesAnothersWithIt) {
  TunnelManager m("wfp_callout", nullptr);
  // The winner claims, the loser claims after it, the loser fails: the winner's id stands.
  const uint64_t winner = m.claim_server_id("srv-a");
  const uint64_t loser = m.claim_server_id("srv-b");
  EXPECT_EQ(m.server_id(), "srv-b");
  m.release_server_id(loser);
  EXPECT_EQ(m.server_id(), "srv-a");
  m.settle_server_id(winner);
  EXPECT_EQ(m.server_id(), "srv-a");
  // The loser claims first this time and fails while the winner is still connecting.
  m.set_server_id(std::nullopt);
  const uint64_t early_loser = m.claim_server_id("srv-b");
  const uint64_t late_winner = m.claim_server_id("srv-a");
  m.release_server_id(early_loser);
  EXPECT_EQ(m.server_id(), "srv-a");
  // Both fail: nothing is left; a success drops every earlier claim.
  m.release_server_id(late_winner);
  EXPECT_FALSE(m.server_id().has_value());
  // srv-old is dropped when newer is settled, so releasing newer leaves nothing behind.
  m.claim_server_id("srv-old");
  const uint64_t newer = m.claim_server_id("srv-new");
  m.settle_server_id(newer);
  m.release_server_id(newer);
  EXPECT_FALSE(m.server_id().has_value());
}

TEST(TunnelManager, MembersAndStatusEvent) {
  TunnelManager m(std::string(kEngineName), std::make_shared<wfp_callout::WfpCalloutEngine>());
  EXPECT_EQ(m.engine_name(), "wfp_callout");
  EXPECT_FALSE(m.server_id().has_value());
  m.set_server_id("srv-1");
  EXPECT_EQ(m.server_id(), "srv-1");
  m.set_server_id(std::nullopt);
  EXPECT_FALSE(m.server_id().has_value());
  auto a = m.engine();
  auto b = m.engine();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a.use_count(), 3);  // each copy is one more reference

  pelnira::test::TempDir dir;
  pelnira::framework::AppOptions opts;
  opts.paths = pelnira::framework::paths_under(dir.path());
  pelnira::framework::App app(std::move(opts));
  std::vector<std::string> payloads;
  app.events().listen("tunnel-status", [&](const std::string& p) { payloads.push_back(p); });
  // Each call sends the status's JSON text on "tunnel-status".
  emit_status(app, TunnelStatus::Connecting);
  emit_status(app, TunnelStatus::Disconnected);
  EXPECT_EQ(payloads, (std::vector<std::string>{"\"connecting\"", "\"disconnected\""}));
}

/*
 * Tests the filter engine against SimWfp, a simulated WFP that records every object, session and
 * blob it hands out or frees, and can fail the next call of a given name. Each fixture test opens
 * a FilterEngine on the simulator and calls install_redirect with an executable path and an IPv4
 * address. It then reads back providers, sublayers, callouts, provider contexts and filters to
 * check what was added, what a failure rolled back and what close removed. Opening registers the
 * provider and sublayer. install_redirect works inside a transaction, so a failure there leaves
 * only those two objects.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "framework/log.hpp"
#include "platform/sim/net/wfp_sim.hpp"
#include "services/tunnel/wfp_callout/filter_engine.hpp"
#include "test_support/temp_dir.hpp"
#include "util/unicode.hpp"

using namespace pelnira::platform::wfp;
using namespace pelnira::services::tunnel::wfp_callout;
using pelnira::framework::log::Capture;
using pelnira::platform::sim::SimWfp;
namespace fe = pelnira::services::tunnel::wfp_callout::filter_engine;

namespace {

// Each test gets its own simulator and temporary folder. The constructor writes a small file so
// that the executable path exists when the engine asks the simulator for its app id.
struct FilterEngineTest : testing::Test {
  SimWfp wfp;
  pelnira::test::TempDir dir;
  std::string exe;
  FilterEngineTest() {
    auto p = dir.path() / "cs2.exe";
    std::ofstream(p) << "MZ";
    exe = p.string();
  }
  // Display names are stored as UTF-16; this turns one back into UTF-8 so it can be compared with
  // string literals.
  std::string name(const DisplayData& d) { return pelnira::util::from_utf16(*d.name); }
};

}  // namespace

TEST(FilterEngineKeys, FixedKeysAndContextRecord) {
  EXPECT_EQ(guid_text(fe::provider_key()), "50454c4e-4952-4101-5052-4f5649444552");  // "PELN" "IR" "A" 1 "PROVIDER"
  // The sublayer and provider context keys are checked byte by byte: text runs around a marker
  // byte at index 6. That byte is 0x02 for the sublayer key and 0x03 for the context key.
  auto sub = fe::sublayer_key().bytes;
  EXPECT_EQ(std::string(sub.begin(), sub.begin() + 6), "NLEPRI");
  EXPECT_EQ(sub[6], 0x02);
  EXPECT_EQ(std::string(sub.begin() + 7, sub.end()), "ASUBLAYER");
  auto ctx = fe::provider_context_key().bytes;
  EXPECT_EQ(ctx[6], 0x03);
  EXPECT_EQ(std::string(ctx.begin() + 8, ctx.end()), "CONTEXT0");
  auto rec = fe::redirect_context({10, 99, 1, 2});
  std::array<uint8_t, 20> expected{2, 0, 0, 0, 0x0a, 0x63, 0x01, 0x02};
  EXPECT_EQ(rec, expected);
  // status_hex writes "0x" and eight zero-padded hex digits, so a small status keeps its width: 2
  // becomes 0x00000002.
  EXPECT_EQ(fe::status_hex(0x80320009), "0x80320009");
  EXPECT_EQ(fe::status_hex(2), "0x00000002");
}

TEST_F(FilterEngineTest, InstallsTheObjectsOfOneExecutable) {
  Capture cap;
  auto engine = FilterEngine::open(wfp);
  ASSERT_TRUE(engine.ok()) << engine.error();
  ASSERT_TRUE(engine->install_redirect(exe, {10, 99, 1, 2}).ok());

  auto providers = wfp.providers();
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].object.key, fe::provider_key());
  EXPECT_EQ(name(providers[0].object.display), "Pelnira");
  auto sublayers = wfp.sublayers();
  ASSERT_EQ(sublayers.size(), 1u);
  // The sublayer weight is 10001, which the log line below repeats.
  EXPECT_EQ(sublayers[0].object.weight, 10001);
  EXPECT_EQ(name(sublayers[0].object.display), "Pelnira redirect filters");

  auto callouts = wfp.callouts();
  // There is one callout per redirect layer. The map from callout key text to applicable layer
  // lets the filter loop check that each filter sits on its callout's layer.
  ASSERT_EQ(callouts.size(), 4u);
  std::map<std::string, Guid> callout_layer;
  for (auto& c : callouts) {
    EXPECT_EQ(c.object.flags, FWPM_CALLOUT_FLAG_USES_PROVIDER_CONTEXT);
    callout_layer[guid_text(c.object.key)] = c.object.applicable_layer;
  }
  EXPECT_EQ(callout_layer["3c5a284f-af01-51fa-4361-6c6c50424144"], FWPM_LAYER_ALE_CONNECT_REDIRECT_V4);
  EXPECT_EQ(callout_layer["3c5a284f-af01-51fa-4361-6c6c50424145"], FWPM_LAYER_ALE_CONNECT_REDIRECT_V6);
  EXPECT_EQ(callout_layer["10636af3-50d6-4f53-acb7-d5af33217fca"], FWPM_LAYER_ALE_BIND_REDIRECT_V4);
  EXPECT_EQ(callout_layer["10636af3-50d6-4f53-acb7-d5af33217faa"], FWPM_LAYER_ALE_BIND_REDIRECT_V6);

  auto contexts = wfp.provider_contexts();
  ASSERT_EQ(contexts.size(), 1u);
  // The stored context is the same 20-byte record that redirect_context produces for this address.
  std::vector<uint8_t> record{2, 0, 0, 0, 0x0a, 0x63, 0x01, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(*contexts[0].object.data, record);

  auto filters = wfp.filters();
  ASSERT_EQ(filters.size(), 4u);
  const char* names[] = {"Pelnira: redirect cs2 connect v4", "Pelnira: redirect cs2 bind v4 (UDP)",
                         "Pelnira: redirect cs2 connect v6", "Pelnira: redirect cs2 bind v6 (UDP)"};
  // The test asks the simulator for the app id itself so it can compare it with condition 0 of
  // each filter. This extra request is one of the two blobs counted below.
  ByteBlob* app_id = nullptr;
  ASSERT_EQ(wfp.get_app_id_from_file_name(pelnira::util::to_utf16(exe), &app_id), kSuccess);
  // Filters come back in creation order: connect v4, bind v4, connect v6, bind v6. Each has weight
  // 15 as a one-byte value, a terminating callout action, the shared provider context key and the
  // app id blob as its first condition.
  for (size_t i = 0; i < 4; ++i) {
    const auto& f = filters[i].object.filter;
    EXPECT_EQ(name(f.display), names[i]);
    EXPECT_EQ(f.weight.type, DataType::Uint8);
    EXPECT_EQ(f.weight.number, 15u);
    EXPECT_EQ(f.action.type, FWP_ACTION_CALLOUT_TERMINATING);
    EXPECT_EQ(callout_layer[guid_text(f.action.callout_key)], f.layer_key);
    EXPECT_EQ(f.provider_context_key, fe::provider_context_key());
    EXPECT_EQ(filters[i].object.condition_blobs.at(0), app_id->data);
  }
  wfp.free_memory(&app_id);
  // One blob comes from the engine's own app-id lookup and one from the test's request above; both
  // are freed.
  EXPECT_EQ(wfp.blobs_handed_out(), 2u);
  EXPECT_EQ(wfp.blobs_freed(), 2u);
  EXPECT_EQ(cap.messages(),
            (std::vector<std::string>{"[wfp_callout] WFP dynamic session opened", "[wfp_callout] provider registered",
                                      "[wfp_callout] sublayer registered (weight=10001)",
                                      "[wfp_callout] 4 callouts registered",
                                      "[wfp_callout] provider context created (redirect_ip=10.99.1.2)",
                                      "[wfp_callout] 4 app redirect filters created for " + exe}));

  // Closing removes everything; a second close does and logs nothing.
  engine->close();
  // The second close neither fails nor logs, which the count of close messages below confirms.
  engine->close();
  EXPECT_TRUE(wfp.providers().empty());
  EXPECT_TRUE(wfp.filters().empty());
  EXPECT_TRUE(wfp.callouts().empty());
  EXPECT_EQ(wfp.open_sessions(), 0u);
  auto closes = 0;
  for (auto& m : cap.messages()) closes += m == "[wfp_callout] WFP session closed (all filters auto-cleaned)";
  EXPECT_EQ(closes, 1);
}

// A path that does not exist makes the app-id lookup fail with status 2. install_redirect aborts
// its transaction, so no callout, context or filter remains. The provider and sublayer added by
// open stay.
TEST_F(FilterEngineTest, MissingExecutableAbortsAndLeavesProviderAndSublayer) {
  auto engine = FilterEngine::open(wfp);
  ASSERT_TRUE(engine.ok());
  std::string missing = (dir.path() / "gone.exe").string();
  auto r = engine->install_redirect(missing, {10, 99, 1, 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FwpmGetAppIdFromFileName0 failed for '" + missing + "': 0x00000002");
  EXPECT_EQ(wfp.providers().size(), 1u);
  EXPECT_EQ(wfp.sublayers().size(), 1u);
  EXPECT_TRUE(wfp.callouts().empty());
  EXPECT_TRUE(wfp.provider_contexts().empty());
  EXPECT_TRUE(wfp.filters().empty());
  // No blob was handed out, so on this path there is nothing for the engine to free.
  EXPECT_EQ(wfp.blobs_handed_out(), 0u);
  // The session can take a transaction again: the failed one was aborted.
  EXPECT_TRUE(engine->install_redirect(exe, {10, 99, 1, 2}).ok());
}

// Failing the first FwpmFilterAdd0 frees the earlier app id exactly once, with no bad free. The
// callouts added earlier in the same transaction are rolled back.
TEST_F(FilterEngineTest, FilterFailureFreesTheAppIdOnceAndAborts) {
  auto engine = FilterEngine::open(wfp);
  ASSERT_TRUE(engine.ok());
  wfp.fail_next("filter_add", FWP_E_ALREADY_EXISTS);
  auto r = engine->install_redirect(exe, {10, 99, 1, 2});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "FwpmFilterAdd0 failed for 'Pelnira: redirect cs2 connect v4': 0x80320009");
  EXPECT_EQ(wfp.blobs_handed_out(), 1u);
  EXPECT_EQ(wfp.blobs_freed(), 1u);
  EXPECT_EQ(wfp.bad_frees(), 0u);
  EXPECT_TRUE(wfp.callouts().empty());
}

// A second engine opens even though the provider and sublayer already exist. A second install on
// the same session adds four more filters but reuses the four callouts and the single provider
// context.
TEST_F(FilterEngineTest, SecondSessionAndSecondInstallReuseExistingObjects) {
  auto first = FilterEngine::open(wfp);
  auto second = FilterEngine::open(wfp);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok()) << second.error();
  ASSERT_TRUE(first->install_redirect(exe, {10, 99, 1, 2}).ok());
  ASSERT_TRUE(first->install_redirect(exe, {10, 99, 1, 2}).ok());
  EXPECT_EQ(wfp.callouts().size(), 4u);
  EXPECT_EQ(wfp.provider_contexts().size(), 1u);
  EXPECT_EQ(wfp.filters().size(), 8u);
  second->close();
  first->close();
  // The provider is gone only after both sessions have closed.
  EXPECT_TRUE(wfp.providers().empty());
}

// Each failure point has its own error text, with the status formatted by status_hex.
TEST_F(FilterEngineTest, ErrorTextsOfOpenInstallAndClose) {
  struct Case {
    const char* call;
    const char* text;
  } open_cases[] = {{"engine_open", "FwpmEngineOpen0 failed: 0x00000005"},
                    {"provider_add", "FwpmProviderAdd0 failed: 0x00000005"},
                    {"sublayer_add", "FwpmSubLayerAdd0 failed: 0x00000005"}};
  for (auto& c : open_cases) {
    wfp.fail_next(c.call, 5);
    auto r = FilterEngine::open(wfp);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    // A failure at any of the three open steps leaves no session behind.
    EXPECT_EQ(wfp.open_sessions(), 0u) << c.call;
  }
  Case install_cases[] = {
      {"transaction_begin", "FwpmTransactionBegin0 failed: 0x8032000E"},
      {"callout_add", "FwpmCalloutAdd0 failed for Pelnira: connect redirect v4: 0x8032000E"},
      {"provider_context_add", "FwpmProviderContextAdd0 failed: 0x8032000E"},
      {"transaction_commit", "FwpmTransactionCommit0 failed: 0x8032000E"},
  };
  for (auto& c : install_cases) {
    auto engine = FilterEngine::open(wfp);
    ASSERT_TRUE(engine.ok());
    wfp.fail_next(c.call, FWP_E_TXN_IN_PROGRESS);
    auto r = engine->install_redirect(exe, {10, 99, 1, 2});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_EQ(wfp.open_sessions(), 0u);  // each engine closed when it went
  // Every blob handed out during the failing installs was freed again.
  EXPECT_EQ(wfp.blobs_handed_out(), wfp.blobs_freed());

  Capture cap;
  auto engine = FilterEngine::open(wfp);
  ASSERT_TRUE(engine.ok());
  // A failing FwpmEngineClose0 is only logged as a warning, and the engine still reports itself
  // closed.
  wfp.fail_next("engine_close", 5);
  engine->close();
  EXPECT_EQ(cap.messages(pelnira::framework::log::Level::Warn),
            std::vector<std::string>{"[wfp_callout] FwpmEngineClose0 failed: 0x00000005"});
  EXPECT_FALSE(engine->is_open());
}

#include <gtest/gtest.h>
#include <unistd.h>

#include "commands/device.hpp"
#include "dev-service/dev_service.hpp"
#include "framework/log.hpp"
#include "framework/page/ipc.hpp"
#include "platform/sim/data_protection_sim.hpp"
#include "services/auth_session.hpp"
#include "services/device_key.hpp"
#include "test_support/files.hpp"
#include "test_support/invoke.hpp"
#include "test_support/memory_credentials.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira;
using dev_service::DevService;
using dev_service::Reply;
using services::auth_session::AuthSession;
using util::json;

namespace {

class DeviceCommandsTest : public testing::Test {
 protected:
  // Members are built in declaration order: tmp_ before app_, whose paths come from tmp_.path(),
  // and app_ before dispatcher_, which takes it. svc_ is only started in SetUp.
  DeviceCommandsTest()
      : app_({.paths = framework::paths_under(tmp_.path()), .workers = 2, .blocking_threads = 4, .main_loop = nullptr}),
        session_(std::make_shared<AuthSession>(std::make_shared<test::MemoryCredentials>(),
                                               std::make_shared<util::ManualClock>())),
        dispatcher_(app_) {
    // Registers the shared session in the app state, where the device commands look it up; the
    // full-disk test registers the same session in its own App.
    app_.state().manage(session_);
    commands::device::register_device_commands(dispatcher_);
  }
  void SetUp() override {
    // Keys are kept under tmp/keys and bound to this uid, so protected blobs saved by one test
    // never open in another test's directory.
    platform::set_data_protection(
        std::make_shared<platform::sim::SimDataProtection>(tmp_.path() / "keys", ::getuid()));
    ASSERT_TRUE(svc_.start().ok());
    setenv("PELNIRA_API_URL", svc_.base_url().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("PELNIRA_API_URL");
    // Resets the global protector so a later test cannot use one whose key directory has already
    // been deleted.
    platform::set_data_protection(nullptr);
  }
  // Builds the session by hand from tokens the service issued itself, so it is one the service
  // accepts, and timestamps it with the session's own manual clock.
  void sign_in() {
    services::auth_session::DeviceSession s;
    s.access_token = svc_.issue_access_token();
    s.refresh_token = svc_.issue_refresh_token();
    s.expires_in = 3600;
    s.user = {"user_demo", "demo@pelnira.test"};
    session_->apply_session(s, services::auth_session::now_ms(session_->clock()));
  }
  // Returns the command's answer as JSON text, or its error text.
  util::Result<std::string> call(const std::string& cmd, json args) {
    return test::invoke(dispatcher_, cmd, std::move(args));
  }
  // Reads the fixture app's device file; the full-disk test uses other paths and does not call
  // this.
  std::string device_file_text() {
    return test::read_text(framework::paths_under(tmp_.path()).local_data / "device.json");
  }

  test::TempDir tmp_;
  framework::App app_;
  DevService svc_;
  std::shared_ptr<AuthSession> session_;
  framework::ipc::Dispatcher dispatcher_;
};

}  // namespace

// Checks that init_device keeps one key per account and that the account comparison is case
// sensitive.
TEST_F(DeviceCommandsTest, InitDeviceKeepsOneKeyPerAccount) {
  framework::log::Capture cap;
  // An empty token is accepted, so init_device does not sign in or call the service to produce a
  // key.
  auto first = call("init_device", {{"clerkUserId", "user_a"}, {"token", ""}});
  ASSERT_TRUE(first.ok()) << first.error();
  // The answer is a JSON string, the 44-character base64 text of a 32-byte key.
  EXPECT_EQ(json::parse(*first).get<std::string>().size(), 44u);
  auto again = call("init_device", {{"clerkUserId", "user_a"}, {"token", "anything"}});
  // Same account, so the stored key is returned unchanged whatever token is passed.
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(cap.contains("[device] init_device no local key, generating fresh keypair"));
  EXPECT_TRUE(cap.contains("[device] init_device matched-key path"));

  auto key = services::DeviceKey::load(app_);
  ASSERT_TRUE(key.has_value());
  // The device file must not contain the private key's base64 text.
  EXPECT_EQ(device_file_text().find(key->private_key), std::string::npos) << "private key in the clear";

  // "USER_A" differs from "user_a" only in case and still counts as another account, so the key is
  // cleared and a new one made.
  auto other = call("init_device", {{"clerkUserId", "USER_A"}, {"token", ""}});
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, *first);
  EXPECT_TRUE(cap.contains("[device] init_device account-switch, clearing local key"));
  // No request at all reached the service across the three init_device calls.
  EXPECT_EQ(svc_.requests().size(), 0u) << "init_device needs no network";

  // Leaving out `token` fails argument decoding before the command runs, with this exact message.
  EXPECT_EQ(call("init_device", {{"clerkUserId", "u"}}).error(),
            "invalid args `token` for command `init_device`: command init_device missing required key token");
}

// A new key whose save fails serves the run (Retry enrolls it) but the device is never reported
// ready while the file cannot hold it: every init_device says why. Once it can, the same key is
// saved, and a restart finds it.
TEST_F(DeviceCommandsTest, KeyThatCannotBeSavedServesTheRunAndIsNotReportedReady) {
  // Mounting the small tmpfs needs root, so other users skip the test.
  if (::geteuid() != 0) GTEST_SKIP() << "a full disk is a small tmpfs, which needs root to mount";
  // 256 << 10 bytes is a 256 KiB disk, small enough to fill.
  test::SmallDisk disk(256 << 10);
  if (!disk.mounted()) PELNIRA_MISSING(disk.why());
  // A separate App whose data lives on the small disk; it shares the fixture's session and service
  // but not its app_.
  framework::App app({.paths = framework::paths_under(disk.path()), .workers = 2, .blocking_threads = 4, .main_loop = nullptr});
  app.state().manage(session_);
  framework::ipc::Dispatcher d(app);
  commands::device::register_device_commands(d);
  const json init = {{"clerkUserId", "user_demo"}, {"token", ""}};
  sign_in();
  // The disk fills only after sign-in, which keeps credentials in memory and so never touches it.
  ASSERT_TRUE(disk.fill());

  // The first attempt makes a new key; the second finds that key held in memory and tries to save
  // it again. Both must fail the same way.
  for (const char* attempt : {"new key", "the same key again"}) {
    SCOPED_TRACE(attempt);
    auto r = test::invoke(d, "init_device", init);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("StoreError: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("No space left on device"), std::string::npos) << r.error();
  }
  // Although never saved, the key is held for the run, so load still returns it.
  auto kept = services::DeviceKey::load(app);
  ASSERT_TRUE(kept.has_value());
  const std::string pub = *services::DeviceKey::public_key(*kept);
  // retry_enroll succeeds with the unsaved key, and the last enroll request carried its public
  // key.
  auto listed = test::invoke(d, "retry_enroll", {{"token", ""}});
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(svc_.requests("POST", "/tunnel/enroll").back().json()["publicKey"], pub);

  disk.free();
  auto ready = test::invoke(d, "init_device", init);
  ASSERT_TRUE(ready.ok()) << ready.error();
  // Once space is free the same key is saved and answered, not replaced by a new one.
  EXPECT_EQ(json::parse(*ready), pub);
  // A new App on the same paths reads only the disk, so finding the key proves it was written.
  framework::App restarted({.paths = app.paths(), .workers = 1, .blocking_threads = 1, .main_loop = nullptr});
  auto found = services::DeviceKey::load(restarted);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->private_key, kept->private_key);
}

TEST_F(DeviceCommandsTest, SyncServersSignedOutAndWithoutKey) {
  framework::log::Capture cap;
  // Signed out, the command fails before it logs its start line.
  auto signed_out = call("sync_servers", {{"token", ""}});
  ASSERT_FALSE(signed_out.ok());
  EXPECT_FALSE(cap.contains("[device] sync_servers start"));

  sign_in();
  auto no_key = call("sync_servers", {{"token", ""}});
  // Signed in without a key, it logs its start, answers DeviceNotInitialized without logging a
  // failure, and sends no enroll request.
  EXPECT_EQ(no_key.error(), "DeviceNotInitialized");
  EXPECT_TRUE(cap.contains("[device] sync_servers start"));
  EXPECT_FALSE(cap.contains("[device] sync_servers failed"));
  EXPECT_EQ(svc_.count("POST", "/tunnel/enroll"), 0u);
}

// Checks the joined server-and-peer list that sync_servers answers and the order of its log lines.
TEST_F(DeviceCommandsTest, SyncServersAnswersTheJoinedListWithItsLogSequence) {
  sign_in();
  ASSERT_TRUE(call("init_device", {{"clerkUserId", "user_demo"}, {"token", ""}}).ok());
  framework::log::Capture cap;
  auto r = call("sync_servers", {{"token", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  auto list = json::parse(*r);
  ASSERT_TRUE(list.is_array());
  ASSERT_FALSE(list.empty());
  EXPECT_TRUE(list[0]["peer"].is_object());
  EXPECT_EQ(list[0]["peer"]["serverId"], list[0]["server"]["id"]);
  auto msgs = cap.messages();
  // Only the first three lines and the last are pinned; at least ten must appear in all.
  ASSERT_GE(msgs.size(), 10u);
  EXPECT_EQ(msgs[0], "[device] sync_servers start");
  // The second line comes from the sync step rather than the command, and the third is the API
  // client's POST line.
  EXPECT_EQ(msgs[1], "[server_sync] sync enrolling (idempotent)");
  EXPECT_EQ(msgs[2].rfind("[api] POST ", 0), 0u);
  // count and with_peer both equal the list size, so every listed server was given a peer.
  EXPECT_EQ(msgs.back(), fmt::format("[device] sync_servers done count={} with_peer={}", list.size(), list.size()));

  // A 500 from /tunnel/servers makes retry_enroll fail, and its failure log line carries the
  // returned error text word for word.
  svc_.script("GET", "/tunnel/servers", Reply::json(500, {{"error", "down"}}));
  auto failed = call("retry_enroll", {{"token", ""}});
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(cap.contains("[device] retry_enroll failed: " + failed.error()));
}

TEST_F(DeviceCommandsTest, GetMeReadsTheProfileStrictly) {
  sign_in();
  framework::log::Capture cap;
  // The unknown "extra" member is dropped, and the absent email, name and image come back as null,
  // in a fixed order.
  svc_.script("GET", "/me", Reply::json(200, {{"id", "u1"}, {"createdAt", "2025-01-01"}, {"extra", 1}}));
  auto r = call("get_me", {{"token", ""}});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, R"({"id":"u1","email":null,"name":null,"image":null,"createdAt":"2025-01-01"})");
  // An absent email is logged as None; a present one is logged as Some("…") with its quote
  // escaped, as the next call shows.
  EXPECT_TRUE(cap.contains("[device] get_me success email=None"));

  svc_.script("GET", "/me", Reply::json(200, {{"id", "u1"}, {"email", "a\"b@x"}, {"createdAt", "c"}}));
  ASSERT_TRUE(call("get_me", {{"token", ""}}).ok());
  EXPECT_TRUE(cap.contains(R"([device] get_me success email=Some("a\"b@x"))"));

  // A null id fails decoding, and the failure is logged with the same DecodeError text.
  svc_.script("GET", "/me", Reply::json(200, {{"id", nullptr}, {"createdAt", "c"}}));
  auto bad = call("get_me", {{"token", ""}});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind("DecodeError: ", 0), 0u);
  EXPECT_TRUE(cap.contains("[device] get_me failed: DecodeError: "));

  // A member the profile does not know may come twice; one it reads may not.
  svc_.script("GET", "/me", Reply::text(200, R"({"id":"u1","meta":1,"meta":2,"createdAt":"c"})", "application/json"));
  auto repeated_unknown = call("get_me", {{"token", ""}});
  ASSERT_TRUE(repeated_unknown.ok()) << repeated_unknown.error();
  EXPECT_EQ(*repeated_unknown, R"({"id":"u1","email":null,"name":null,"image":null,"createdAt":"c"})");
  // A duplicate of the member "id", which the profile reads, is a DecodeError.
  svc_.script("GET", "/me", Reply::text(200, R"({"id":"u1","id":"u1","createdAt":"c"})", "application/json"));
  EXPECT_EQ(call("get_me", {{"token", ""}}).error().rfind("DecodeError: ", 0), 0u);

  svc_.script("GET", "/me", Reply::json(401, {{"error", "nope"}}));
  // A 401 reply maps to an Unauthorized error, not to a DecodeError.
  EXPECT_EQ(call("get_me", {{"token", ""}}).error().rfind("Unauthorized: ", 0), 0u);
}

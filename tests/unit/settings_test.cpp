// Settings, notifications switch, start with the system and engine availability, through the
// dispatcher against a stand-in registry.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "commands/settings.hpp"
#include "framework/crash/crash_report.hpp"
#include "framework/app.hpp"
#include "lib/dispatch.hpp"
#include "platform/sim/registry.hpp"
#include "services/notifications.hpp"
#include "services/tunnel/manager.hpp"
#include "services/tunnel/wfp_callout/engine.hpp"
#include "test_support/invoke.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/small_disk.hpp"
#include "test_support/temp_dir.hpp"

namespace pelnira {
namespace {

using services::notifications::NotificationState;
using services::notifications::Notifier;

// Records each shown title and body pair under the mutex, so a test can count what notify
// delivered.
struct RecordingNotifier final : Notifier {
  std::mutex m;
  std::vector<std::pair<std::string, std::string>> shown;
  void show(const std::string& t, const std::string& b) override {
    std::lock_guard l(m);
    shown.emplace_back(t, b);
  }
};

// One run of the program over a profile folder and a machine-state folder that outlive it.
struct ProfileRun {
  std::unique_ptr<framework::App> app;
  std::shared_ptr<platform::Registry> registry;
  // The same NotificationState is managed by the app and kept here, so tests can read is_enabled
  // without a command.
  std::shared_ptr<NotificationState> notif = std::make_shared<NotificationState>();
  std::unique_ptr<framework::ipc::Dispatcher> d;

  // Builds the App under root/profile and a SimRegistry over machine state in root/sim. It manages
  // the registry, the notification state and a tunnel manager, then loads the stored switch before
  // the dispatcher registers commands. Both folders sit under root, so a second ProfileRun over
  // the same root behaves as a restart of the program.
  ProfileRun(const std::filesystem::path& root) {
    framework::AppOptions o;
    o.paths = framework::paths_under(root / "profile");
    app = std::make_unique<framework::App>(std::move(o));
    registry = std::make_shared<platform::sim::SimRegistry>(std::make_shared<platform::sim::MachineState>(root / "sim"));
    app->state().manage<platform::Registry>(registry);
    app->state().manage(notif);
    app->state().manage(std::make_shared<services::tunnel::TunnelManager>(
        "wfp_callout", std::make_shared<services::tunnel::wfp_callout::WfpCalloutEngine>()));
    // The switch is read from the profile's store at construction, so a restarted run starts with
    // whatever was last saved.
    notif->load(*app);
    d = std::make_unique<framework::ipc::Dispatcher>(*app);
    lib::register_commands(*d);
  }
  // Returns the command's JSON answer as text, or its error text.
  util::Result<std::string> call(const std::string& cmd, util::json args = util::json::object()) {
    return test::invoke(*d, cmd, std::move(args));
  }
};

TEST(Settings, FreshProfileAnswersDefaults) {
  test::TempDir tmp;
  ProfileRun run(tmp.path());
  // With nothing stored, notifications defaults to false and theme and locale to null.
  EXPECT_EQ(*run.call("get_settings"), R"({"notifications":false,"theme":null,"locale":null})");
}

// Stored values of the wrong type read as defaults. The number 7 for theme gives null, while the
// text "tr" for locale is kept.
TEST(Settings, ThemeAndLocaleOnlyWhenStoredAsText) {
  test::TempDir tmp;
  {
    // The inner scope saves the store and ends the run before the second ProfileRun reads it back.
    ProfileRun run(tmp.path());
    auto s = run.app->stores().open("settings.json");
    s->set("theme", 7);
    s->set("locale", "tr");
    s->set("notifications", "yes");  // not a boolean: stays off
    ASSERT_TRUE(s->save().ok());
  }
  ProfileRun run(tmp.path());
  EXPECT_EQ(*run.call("get_settings"), R"({"notifications":false,"theme":null,"locale":"tr"})");
}

// set_notifications answers null on success, and the switch is still on after a restart. An
// integer 1 is rejected as a type error rather than taken as true.
TEST(Settings, NotificationsSwitchIsStoredAndSurvivesRestart) {
  test::TempDir tmp;
  {
    ProfileRun run(tmp.path());
    EXPECT_EQ(*run.call("set_notifications", {{"enabled", true}}), "null");
    EXPECT_TRUE(run.notif->is_enabled());
    EXPECT_EQ(run.call("set_notifications", {{"enabled", 1}}).error(),
              "invalid args `enabled` for command `set_notifications`: invalid type: integer `1`, expected a boolean");
  }
  ProfileRun run(tmp.path());
  EXPECT_TRUE(run.notif->is_enabled());
  EXPECT_EQ(*run.call("get_settings"), R"({"notifications":true,"theme":null,"locale":null})");
}

// A switch whose save fails is switched for this run all the same: notifications follow it and
// get_settings answers it, while the command answers the store's failure, since a restart will
// not find it. A file that could not be read at start is one that cannot be saved either.
TEST(Settings, SwitchWhoseSaveFailsHoldsForTheRunAndSaysWhy) {
  struct Case {
    bool blocked_before_start;  // else after the store was read
    const char* before_path;    // the store's text, around the file's path
    const char* after_path;
  };
  // The first case blocks the file only after the store was read, so saving fails to replace it.
  // The second blocks it before start, so loading fails and saving then refuses to overwrite it.
  for (const Case& c : {Case{false, "failed to replace ", ": "},
                        Case{true, "", " could not be read, so it is left as it is: "}}) {
    SCOPED_TRACE(c.blocked_before_start ? "unreadable at start" : "unwritable");
    test::TempDir tmp;
    // store_path is the settings file itself. Creating store_path/blocked turns that path into a
    // directory, so the file can be neither read nor replaced.
    const auto store_path = framework::paths_under(tmp.path() / "profile").local_data / "settings.json";
    auto block = [&] { std::filesystem::create_directories(store_path / "blocked"); };  // a folder in its place
    if (c.blocked_before_start) block();
    {
      ProfileRun run(tmp.path());
      // In the unwritable case the folder appears only after ProfileRun has read the store.
      if (!c.blocked_before_start) block();
      auto answer = run.call("set_notifications", {{"enabled", true}});
      ASSERT_FALSE(answer.ok());
      EXPECT_NE(answer.error().find(c.before_path + store_path.string() + c.after_path), std::string::npos)
          << answer.error();
      EXPECT_TRUE(run.notif->is_enabled());
      // The in-memory store holds the new value even though writing it failed.
      EXPECT_EQ(run.app->stores().open("settings.json")->get("notifications"), util::json(true));
      EXPECT_EQ(*run.call("get_settings"), R"({"notifications":true,"theme":null,"locale":null})");
      // A recording notifier replaces the managed one, so the count shows notify delivering while
      // the switch is on for this run.
      auto rec = std::make_shared<RecordingNotifier>();
      run.app->state().manage<Notifier>(rec);
      services::notifications::notify(*run.app, "T", "B");
      EXPECT_EQ(rec->shown.size(), 1u);
    }
    // Removing the folder lets the next run start with no store at all. It reads the default, off,
    // which shows the failed save wrote nothing.
    std::filesystem::remove_all(store_path);
    ProfileRun run(tmp.path());
    EXPECT_FALSE(run.notif->is_enabled());
  }
}

TEST(Settings, FullDiskKeepsTheSwitchForTheRunOnly) {
  if (geteuid() != 0) GTEST_SKIP() << "a full disk is a small tmpfs, which needs root to mount";
  // 256 << 10 is 262144 bytes, enough for the first save before fill() takes the rest.
  test::SmallDisk disk(256 << 10);
  if (!disk.mounted()) PELNIRA_MISSING(disk.why());
  {
    ProfileRun run(disk.path());
    // This save succeeds while space remains, so true is what the disk holds.
    ASSERT_EQ(*run.call("set_notifications", {{"enabled", true}}), "null");
    run.app->stores().open("settings.json")->set("theme", "hud");  // another change, not saved yet
    // Once the disk is full, the next save fails with the system's no-space error.
    ASSERT_TRUE(disk.fill());

    // Switching off fails to save. Yet the switch, the store and get_settings all hold false,
    // along with the unsaved theme change, for the rest of this run.
    auto answer = run.call("set_notifications", {{"enabled", false}});
    ASSERT_FALSE(answer.ok());
    EXPECT_NE(answer.error().find("No space left on device"), std::string::npos) << answer.error();
    EXPECT_FALSE(run.notif->is_enabled());
    auto store = run.app->stores().open("settings.json");
    EXPECT_EQ(store->get("notifications"), util::json(false));
    EXPECT_EQ(store->get("theme"), util::json("hud"));
    EXPECT_EQ(*run.call("get_settings"), R"({"notifications":false,"theme":"hud","locale":null})");
  }
  {
    ProfileRun run(disk.path());  // a restart finds what was saved last
    // The last save that succeeded wrote true, so the restart reads the switch as on.
    EXPECT_TRUE(run.notif->is_enabled());
    // With the space back the switch is saved as it should be.
    disk.free();
    // With space freed the save succeeds, so the third run below reads the switch as off.
    EXPECT_EQ(*run.call("set_notifications", {{"enabled", false}}), "null");
  }
  ProfileRun run(disk.path());
  EXPECT_FALSE(run.notif->is_enabled());
}

// notify checks the switch before calling the managed Notifier. While it is off nothing is shown;
// after set_enabled(true), one call shows exactly one entry.
TEST(Settings, NotifyShowsNothingWhileOff) {
  test::TempDir tmp;
  ProfileRun run(tmp.path());
  auto rec = std::make_shared<RecordingNotifier>();
  run.app->state().manage<Notifier>(rec);
  services::notifications::notify(*run.app, "Pelnira Connected", "x");
  EXPECT_TRUE(rec->shown.empty());
  ASSERT_TRUE(run.notif->set_enabled(*run.app, true).ok());
  services::notifications::notify(*run.app, "Pelnira Connected", "x");
  ASSERT_EQ(rec->shown.size(), 1u);
  EXPECT_EQ(rec->shown[0].first, "Pelnira Connected");
}

// Autostart is the "Pelnira" value under the current user's Run key in the simulated registry.
// Enabling writes the current executable's path wrapped in double quotes. Disabling removes the
// value, so reading it fails afterwards. Disabling when nothing is there still answers null.
TEST(Settings, AutostartWritesAndRemovesTheRunEntry) {
  test::TempDir tmp;
  ProfileRun run(tmp.path());
  // Opens the key read-only and reads the value; an error from either step is returned as is.
  auto run_value = [&]() -> util::Result<std::string> {
    auto key = run.registry->open_key(platform::RegistryHive::CurrentUser,
                                      "Software\\Microsoft\\Windows\\CurrentVersion\\Run", platform::RegistryAccess::Read);
    if (!key.ok()) return key.take_error();
    return (*key)->read_string("Pelnira");
  };
  EXPECT_EQ(*run.call("get_autostart"), "false");
  EXPECT_EQ(*run.call("set_autostart", {{"enabled", false}}), "null");  // nothing to remove
  EXPECT_EQ(*run.call("set_autostart", {{"enabled", true}}), "null");
  EXPECT_EQ(*run.call("get_autostart"), "true");
  auto exe = framework::current_executable();
  ASSERT_TRUE(exe.ok());
  EXPECT_EQ(*run_value(), "\"" + exe->string() + "\"");
  EXPECT_EQ(*run.call("set_autostart", {{"enabled", false}}), "null");
  EXPECT_EQ(*run.call("get_autostart"), "false");
  EXPECT_FALSE(run_value().ok());
}

TEST(Settings, AutostartFailureIsTheCommandsError) {
  test::TempDir tmp;
  ProfileRun run(tmp.path());
  // The key is created first so that it exists in the saved machine state for the update below to
  // mark.
  auto key = run.registry->create_key(platform::RegistryHive::CurrentUser, "Software\\Microsoft");
  ASSERT_TRUE(key.ok());
  // Lock the key down in the machine state, as a policy would.
  platform::sim::MachineState machine(tmp.path() / "sim");
  ASSERT_TRUE(machine.update([](util::json& s) -> util::Status {
    s["registry"]["HKEY_CURRENT_USER"]["keys"]["Software"]["keys"]["Microsoft"]["deny_write"] = true;
    return {};
  }).ok());
  // The command's error is exactly the registry's access-denied text, passed through unchanged.
  EXPECT_EQ(run.call("set_autostart", {{"enabled", true}}).error(), platform::kRegistryAccessDenied);
}

// get_engine_info names the active engine and reports it as available only once its driver's
// service key exists under LocalMachine. Creating that key turns available to true and reason to
// null.
TEST(Settings, EngineInfoFollowsTheDriverService) {
  test::TempDir tmp;
  ProfileRun run(tmp.path());
  EXPECT_EQ(*run.call("get_engine_info"),
            R"({"active":"wfp_callout","available":false,"reason":"ProtonVPN callout driver not installed"})");
  ASSERT_TRUE(run.registry
                  ->create_key(platform::RegistryHive::LocalMachine,
                               "SYSTEM\\CurrentControlSet\\Services\\ProtonVPNCallout")
                  .ok());
  EXPECT_EQ(*run.call("get_engine_info"), R"({"active":"wfp_callout","available":true,"reason":null})");
}

// Each call replaces the crash-report client's user. A null email leaves only the id, and a
// missing userId is an argument error.
TEST(Settings, CrashReportUserIsReplacedAndEmailOptional) {
  test::TempDir tmp;
  ProfileRun run(tmp.path());
  auto client = framework::crash_report::Client::start({.dsn = {}, .release = "pelnira-app@0.23.0"});
  run.app->state().manage(client);
  EXPECT_EQ(*run.call("set_sentry_user", {{"userId", "user_1"}, {"email", "a@b.test"}}), "null");
  EXPECT_EQ(*client->user(), (util::json{{"id", "user_1"}, {"email", "a@b.test"}}));
  EXPECT_EQ(*run.call("set_sentry_user", {{"userId", "user_2"}, {"email", nullptr}}), "null");
  EXPECT_EQ(*client->user(), (util::json{{"id", "user_2"}}));
  EXPECT_EQ(run.call("set_sentry_user", util::json::object()).error(),
            "invalid args `userId` for command `set_sentry_user`: command set_sentry_user missing required key userId");
  // The client is closed before the test ends, since it was started here.
  client->close();
}

}  // namespace
}  // namespace pelnira

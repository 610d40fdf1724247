// What a Linux desktop starts the program through, in folders of the test's own: the login
// session's autostart entry, the pelnira: scheme's handler entry with its icons and its default in
// mimeapps.list, read back by the desktop's own tools (desktop-file-validate, gio, xdg-mime,
// xdg-open), and the window's icons on a display of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "framework/desktop/autostart.hpp"
#include "framework/desktop/xdg_desktop.hpp"
#include "framework/log.hpp"
#include "framework/page/embedded.hpp"
#include "lib/config.hpp"
#include "lib/deep_link.hpp"
#include "platform/sim/registry.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/netns.hpp"
#include "test_support/program.hpp"
#include "test_support/session_bus.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/test_run.hpp"
#include "test_support/xvfb.hpp"

#ifdef PELNIRA_WITH_GUI
#include <gtk/gtk.h>

#include "framework/desktop/window.hpp"
#endif

namespace pelnira {
namespace {

namespace fs = std::filesystem;
namespace xdg = framework::xdg;
namespace flog = framework::log;

// A user's folders, and the desktop's tools run as that user would (each bounded in time).
struct Desktop {
  test::TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path config = tmp.path() / "config";
  fs::path data = tmp.path() / "data";

  test::CommandResult tool(std::vector<std::string> argv, std::vector<std::string> env = {}) const {
    std::vector<std::string> full = {"env", "HOME=" + home.string(), "XDG_CONFIG_HOME=" + config.string(),
                                     "XDG_DATA_HOME=" + data.string(), "XDG_DATA_DIRS=/usr/share"};
    full.insert(full.end(), env.begin(), env.end());
    full.insert(full.end(), {"timeout", "30"});
    full.insert(full.end(), argv.begin(), argv.end());
    return test::run(full);
  }
  xdg::SchemeHandler handler() const {
    return {data, config, "com.pelnira.app", "Pelnira", "Pelnira: route optimizer", framework::embedded::icons()};
  }
};

// A stand-in for the program that writes down how it was started: its path, then each argument.
fs::path recorder(const fs::path& dir, const fs::path& record) {
  fs::create_directories(dir);
  const fs::path exe = dir / "pelnira";
  test::write_text(exe, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + record.string() + "'\n");
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

TEST(DesktopEntry, ExecArgumentsAreQuotedAsTheEntryRulesRead) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/pelnira/pelnira", "/opt/pelnira/pelnira"},
      {"/x/100%/%u", "/x/100%%/%%u"},
      {"/x/100% b", R"("/x/100%% b")"},
      {"/home/a b/pel\"nira", R"("/home/a b/pel\\"nira")"},
      {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
      {"/x/back\\slash", R"("/x/back\\\\slash")"},  // four: once for the quotes, once for the file
      {"/x/'single';&|<>~*?#()", R"x("/x/'single';&|<>~*?#()")x"},
      {"/x/tab\there/\u00e7", "\"/x/tab\\there/\u00e7\""},
  };
  for (auto [path, exec] : cases) EXPECT_EQ(*xdg::exec_argument(path), exec) << path;
  EXPECT_FALSE(xdg::exec_argument("/x/\x01").ok());
  EXPECT_FALSE(xdg::exec_argument("/x/\xff").ok());
}

// The desktop's own parser (GLib's) starts the program at such a path, from both entries. (Not
// with a '%' in it: GLib looks for the program before it reads "%%" as '%'.)
TEST(DesktopEntry, TheDesktopStartsTheProgramAtAPathOfAnyKind) {
  Desktop d;
  const fs::path record = d.tmp.path() / "started";
  const fs::path exe = recorder(d.tmp.path() / "Pel nira \"q\" $HOME `x` \\b 'c';&|<>~*?#()", record);
  framework::Autostart autostart(std::make_shared<platform::sim::SimRegistry>(
                                     std::make_shared<platform::sim::MachineState>(d.tmp.path() / "sim")),
                                 "Pelnira", [&] { return util::Result<fs::path>(exe); }, {},
                                 framework::SessionEntry{d.config / "autostart" / "com.pelnira.app.desktop", "Pelnira",
                                                         "com.pelnira.app"});
  ASSERT_TRUE(autostart.enable().ok());
  auto launched = d.tool({"gio", "launch", (d.config / "autostart" / "com.pelnira.app.desktop").string()});
  ASSERT_EQ(launched.status, 0) << launched.all;
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }, std::chrono::seconds(20)));
  EXPECT_EQ(test::read_text(record), exe.string() + "\n");

  fs::remove(record);
  ASSERT_TRUE(d.handler().install(exe, {"pelnira"}).ok());
  auto opened = d.tool({"gio", "open", "pelnira://join?code=7&x=%41"});
  ASSERT_EQ(opened.status, 0) << opened.all;
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(test::read_text(record), exe.string() + "\npelnira://join?code=7&x=%41\n");
}

TEST(Autostart, TheSwitchWritesTheSessionEntryAndReadsItBack) {
  Desktop d;
  auto registry = std::make_shared<platform::sim::SimRegistry>(std::make_shared<platform::sim::MachineState>(d.tmp.path() / "sim"));
  fs::path exe = "/opt/Pel nira/pelnira";
  const fs::path entry = d.config / "autostart" / "com.pelnira.app.desktop";
  framework::Autostart autostart(registry, "Pelnira", [&] { return util::Result<fs::path>(exe); }, {},
                                 framework::SessionEntry{entry, "Pelnira", "com.pelnira.app"});
  auto run_value = [&]() -> util::Result<std::string> {
    auto key = registry->open_key(platform::RegistryHive::CurrentUser, framework::kRunKeyPath, platform::RegistryAccess::Read);
    if (!key.ok()) return key.take_error();
    return (*key)->read_string("Pelnira");
  };
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.enable().ok());
  EXPECT_TRUE(*autostart.is_enabled());
  EXPECT_EQ(*run_value(), "\"/opt/Pel nira/pelnira\"");
  const std::string text = test::read_text(entry);
  EXPECT_EQ(xdg::entry_value(text, "Exec"), "\"/opt/Pel nira/pelnira\"");
  EXPECT_EQ(xdg::entry_value(text, "Type"), "Application");
  auto valid = d.tool({"desktop-file-validate", entry.string()});
  EXPECT_EQ(valid.status, 0) << valid.all;
  EXPECT_EQ(valid.all, "");
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // What is read back is what the session would do with the file.
  const std::pair<std::string, bool> states[] = {
      {text, true},
      {text + "Hidden=true\n", false},
      {text + "X-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nType=Application\nName=Pelnira\nExec=\"/old/place/pelnira\"\n", false},
      {"[Other]\nExec=\"/opt/Pel nira/pelnira\"\n", false},
  };
  for (const auto& [content, on] : states) {
    test::write_text(entry, content);
    EXPECT_EQ(*autostart.is_enabled(), on) << content;
  }
  fs::remove(entry);
  EXPECT_FALSE(*autostart.is_enabled());  // the Run value alone starts nothing here
  EXPECT_TRUE(run_value().ok());

  ASSERT_TRUE(autostart.enable().ok());
  ASSERT_TRUE(autostart.disable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(run_value().ok());
  EXPECT_FALSE(*autostart.is_enabled());
  ASSERT_TRUE(autostart.disable().ok());  // nothing left to remove

  // A path no entry can hold: the switch stays off and says why; nothing is written.
  exe = "/opt/\x01/pelnira";
  EXPECT_FALSE(autostart.enable().ok());
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(run_value().ok());
}

TEST(Autostart, AFailedRunValueTakesTheNewEntryBack) {
  Desktop d;
  auto registry = std::make_shared<platform::sim::SimRegistry>(std::make_shared<platform::sim::MachineState>(d.tmp.path() / "sim"));
  ASSERT_TRUE(registry->create_key(platform::RegistryHive::CurrentUser, "Software\\Microsoft").ok());
  platform::sim::MachineState machine(d.tmp.path() / "sim");
  ASSERT_TRUE(machine.update([](util::json& s) -> util::Status {
    s["registry"]["HKEY_CURRENT_USER"]["keys"]["Software"]["keys"]["Microsoft"]["deny_write"] = true;
    return {};
  }).ok());
  const fs::path entry = d.config / "autostart" / "com.pelnira.app.desktop";
  framework::Autostart autostart(registry, "Pelnira", [] { return util::Result<fs::path>("/opt/pelnira/pelnira"); }, {},
                                 framework::SessionEntry{entry, "Pelnira", "com.pelnira.app"});
  EXPECT_EQ(autostart.enable().error(), platform::kRegistryAccessDenied);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(*autostart.is_enabled());
}

TEST(Mimeapps, OurDefaultIsSetAndEveryOtherLineKept) {
  const std::string ours = "x-scheme-handler/pelnira=com.pelnira.app.desktop";
  const std::pair<std::string, std::string> cases[] = {
      {"", "[Default Applications]\n" + ours + "\n"},
      {"[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n" + ours + "\n"},
      {"# mine\n[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=eog.desktop;",
       "# mine\n[Default Applications]\ntext/html=firefox.desktop\n" + ours + "\n\n[Added Associations]\nimage/png=eog.desktop;\n"},
      {"[Default Applications]\nx-scheme-handler/pelnira = other.desktop;\ntext/html=firefox.desktop\n",
       "[Default Applications]\n" + ours + "\ntext/html=firefox.desktop\n"},
      {"[Default Applications]\r\ntext/html=firefox.desktop\r\n", "[Default Applications]\r\ntext/html=firefox.desktop\r\n" + ours + "\n"},
  };
  for (const auto& [before, after] : cases) {
    const std::string got = xdg::with_default_application(before, "x-scheme-handler/pelnira", "com.pelnira.app.desktop");
    EXPECT_EQ(got, after) << before;
    EXPECT_EQ(xdg::default_application(got, "x-scheme-handler/pelnira"), "com.pelnira.app.desktop");
  }
  EXPECT_EQ(xdg::default_application("[Default Applications]\nx-scheme-handler/pelnira=a.desktop;b.desktop;\n",
                                     "x-scheme-handler/pelnira"),
            "a.desktop");
  EXPECT_EQ(xdg::default_application("[Added Associations]\nx-scheme-handler/pelnira=a.desktop;\n", "x-scheme-handler/pelnira"),
            std::nullopt);
}

// Checked and written at each start, with the registry: the entry, its icons and the default.
TEST(SchemeHandler, RegisteredAtStartAndAgainWhenAnythingDiffers) {
  Desktop d;
  platform::sim::SimRegistry reg{std::make_shared<platform::sim::MachineState>(d.tmp.path() / "sim")};
  fs::path exe = "/opt/pelnira/pelnira";
  const auto handler = d.handler();
  auto start = [&] {
    flog::Capture cap;
    lib::ensure_deep_link_registered(reg, {"pelnira"}, [&] { return util::Result<fs::path>(exe); }, &handler);
    return cap.messages();
  };
  const std::vector<std::string> registering = {"[lib] deep-link scheme missing or stale, registering"};
  const std::vector<std::string> registered = {"[lib] deep-link scheme already registered"};
  EXPECT_EQ(start(), registering);
  EXPECT_EQ(start(), registered);

  const std::string entry = test::read_text(handler.entry_file());
  EXPECT_EQ(xdg::entry_value(entry, "Exec"), "/opt/pelnira/pelnira %u");
  EXPECT_EQ(xdg::entry_value(entry, "MimeType"), "x-scheme-handler/pelnira;");
  EXPECT_EQ(xdg::entry_value(entry, "Icon"), "com.pelnira.app");
  auto valid = d.tool({"desktop-file-validate", handler.entry_file().string()});
  EXPECT_EQ(valid.status, 0) << valid.all;
  EXPECT_EQ(valid.all, "");
  auto query = d.tool({"xdg-mime", "query", "default", "x-scheme-handler/pelnira"});
  EXPECT_EQ(query.output, "com.pelnira.app.desktop\n");
  for (auto [name, size] : {std::pair{"icons/32x32.png", "32x32"}, {"icons/128x128.png", "128x128"},
                            {"icons/128x128@2x.png", "256x256"}}) {
    const auto* icon = framework::embedded::find(framework::embedded::icons(), name);
    ASSERT_TRUE(icon) << name;
    EXPECT_EQ(test::read_text(d.data / "icons" / "hicolor" / size / "apps" / "com.pelnira.app.png"), icon->data) << name;
  }

  // Another program took the scheme, the entry was edited, an icon went, the program moved:
  // each is put right at the next start, and the user's other defaults stay.
  const std::vector<std::function<void()>> changes = {
      [&] { test::write_text(handler.mimeapps_file(), "[Default Applications]\nx-scheme-handler/pelnira=other.desktop\ntext/html=firefox.desktop\n"); },
      [&] { test::write_text(handler.entry_file(), entry + "Exec=/bin/true\n"); },
      [&] { fs::remove(d.data / "icons" / "hicolor" / "128x128" / "apps" / "com.pelnira.app.png"); },
      [&] { exe = "/home/u/Pelnira/pelnira"; },
  };
  for (const auto& change : changes) {
    change();
    EXPECT_EQ(start(), registering);
    EXPECT_EQ(start(), registered);
  }
  EXPECT_EQ(xdg::entry_value(test::read_text(handler.entry_file()), "Exec"), "/home/u/Pelnira/pelnira %u");
  EXPECT_EQ(test::read_text(handler.mimeapps_file()),
            "[Default Applications]\nx-scheme-handler/pelnira=com.pelnira.app.desktop\ntext/html=firefox.desktop\n");
}

TEST(SchemeHandler, AMimeappsLinkIsWrittenThrough) {
  Desktop d;
  const auto handler = d.handler();
  const fs::path kept = d.tmp.path() / "dotfiles" / "mimeapps.list";
  test::write_text(kept, "[Default Applications]\ntext/html=firefox.desktop\n");
  fs::create_directories(d.config);
  fs::create_symlink(kept, handler.mimeapps_file());
  ASSERT_TRUE(handler.install("/opt/pelnira/pelnira", {"pelnira"}).ok());
  EXPECT_TRUE(fs::is_symlink(handler.mimeapps_file()));
  EXPECT_EQ(test::read_text(kept), "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/pelnira=com.pelnira.app.desktop\n");
}

// The user's own list keeps its mode and every line of theirs. (Started as root for a user, the
// program is that user, so it writes only where they may: root_in_users_folders_test.cpp.)
TEST(SchemeHandler, TheUsersOwnListKeepsItsModeAndLines) {
  Desktop d;
  const auto handler = d.handler();
  const std::string user_list = "[Default Applications]\ntext/html=firefox.desktop\n";
  test::write_text(handler.mimeapps_file(), user_list);
  fs::permissions(handler.mimeapps_file(), fs::perms(0600));
  ASSERT_TRUE(handler.install("/opt/pelnira/pelnira", {"pelnira"}).ok());
  EXPECT_EQ(test::read_text(handler.mimeapps_file()), user_list + "x-scheme-handler/pelnira=com.pelnira.app.desktop\n");
  EXPECT_EQ(fs::status(handler.mimeapps_file()).permissions(), fs::perms(0600));
  EXPECT_TRUE(fs::is_directory(d.data / "icons" / "hicolor" / "32x32" / "apps"));
  EXPECT_TRUE(fs::is_regular_file(handler.entry_file()));
}

// What cannot be read is never replaced unseen (a folder in its place reads as a failure, even
// for root).
TEST(SchemeHandler, AnUnreadableMimeappsIsLeftAlone) {
  Desktop d;
  const auto handler = d.handler();
  fs::create_directories(handler.mimeapps_file() / "kept");
  EXPECT_FALSE(handler.install("/opt/pelnira/pelnira", {"pelnira"}).ok());
  EXPECT_TRUE(fs::is_directory(handler.mimeapps_file() / "kept"));
}

// The real program, registered by its own start; a link opened the desktop's way reaches it.
TEST(SchemeHandler, XdgOpenHandsALinkToTheRunningProgram) {
  test::TempDir tmp;
  test::Xvfb display;  // xdg-open looks for the scheme's handler only within a graphical session
  if (display.display().empty()) PELNIRA_MISSING("Xvfb did not start");
  // A session bus of the test's own: without one, what xdg-open runs would start one of its own
  // on the display, which outlives the test.
  test::SessionBus bus;
  ASSERT_FALSE(bus.address().empty());
  test::Program program(tmp.path(), "http://127.0.0.1:9");
  auto client = test::start_and_connect(program);
  ASSERT_TRUE(client.ok()) << client.error();
  const fs::path home = tmp.path() / "home";
  // The program has registered itself by the time its page is served.
  ASSERT_TRUE(test::eventually([&] { return fs::exists(home / ".config" / "mimeapps.list"); }, std::chrono::seconds(10)));
  auto argv = test::cleared_env({"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / ".local" / "share").string(),
                                  "XDG_DATA_DIRS=/usr/share", "XDG_RUNTIME_DIR=" + (tmp.path() / "run").string(),
                                  "DISPLAY=" + display.display(), "DBUS_SESSION_BUS_ADDRESS=" + bus.address(),
                                  "PELNIRA_HEADLESS=1", "PATH=/usr/bin:/bin"});
  argv.insert(argv.end(), {"timeout", "30", "xdg-open", "pelnira://join?code=7"});
  auto opened = test::run(argv);
  EXPECT_EQ(opened.status, 0) << opened.all;
  auto link = (*client)->wait_event("deep-link://new-url", std::chrono::seconds(20));
  ASSERT_TRUE(link.ok()) << link.error() << "\n" << program.output();
  EXPECT_EQ((*link)["payload"], util::json::array({"pelnira://join?code=7"}));
}

#ifdef PELNIRA_WITH_GUI
// The window carries the program's icons, the 32 x 32 one among them.
TEST(DesktopWindow, TheWindowCarriesTheProgramsIcons) {
  test::Xvfb display;
  if (display.display().empty()) PELNIRA_MISSING("Xvfb did not start");
  ::setenv("DISPLAY", display.display().c_str(), 1);
  auto loop = framework::make_gtk_main_loop();
  ASSERT_TRUE(loop);
  auto config = lib::config::build("", "");
  ASSERT_TRUE(config.ok());
  auto windows = framework::make_gtk_windows();
  auto window = windows->create(*config->window("main"), "about:blank");
  ASSERT_TRUE(window.ok());
  GList* icons = gtk_window_get_icon_list(GTK_WINDOW((*window)->native_handle()));
  std::vector<std::string> seen;
  for (GList* i = icons; i; i = i->next) {
    auto* pixbuf = GDK_PIXBUF(i->data);
    seen.push_back(fmt::format("{}x{}{}", gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                               gdk_pixbuf_get_has_alpha(pixbuf) ? " rgba" : ""));
    if (gdk_pixbuf_get_width(pixbuf) == 32) {
      // Pixel for pixel the icon the build made.
      GdkPixbuf* opaque = gdk_pixbuf_new_from_file((fs::path(PELNIRA_BINARY_DIR) / "generated" / "icons" / "32x32.png").c_str(), nullptr);
      ASSERT_TRUE(opaque);
      GdkPixbuf* built = gdk_pixbuf_add_alpha(opaque, FALSE, 0, 0, 0);
      g_object_unref(opaque);
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(pixbuf)), gdk_pixbuf_get_byte_length(pixbuf)),
                std::string_view(reinterpret_cast<const char*>(gdk_pixbuf_read_pixels(built)), gdk_pixbuf_get_byte_length(built)));
      g_object_unref(built);
    }
  }
  g_list_free(icons);
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"128x128 rgba", "256x256 rgba", "32x32 rgba"}));
  // The view's page process starts and ends by the loop: give it the loop while the display lives.
  auto spin = [](std::chrono::milliseconds how_long) {
    for (auto until = std::chrono::steady_clock::now() + how_long; std::chrono::steady_clock::now() < until;)
      if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  spin(std::chrono::seconds(2));
  ASSERT_TRUE((*window)->close().ok());
  spin(std::chrono::seconds(1));
}
#endif

}  // namespace
}  // namespace pelnira

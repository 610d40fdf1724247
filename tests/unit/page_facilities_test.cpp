// The framework facilities of the page and the capability that bounds them.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "framework/app.hpp"
#include "dev-service/dev_service.hpp"
#include "framework/page/bridge.hpp"
#include "framework/crash/crash_report.hpp"
#include "framework/page/file_scope.hpp"
#include "framework/log.hpp"
#include "framework/opener.hpp"
#include "framework/page/page_facilities.hpp"
#include "framework/process_control.hpp"
#include "framework/update/updater.hpp"
#include "framework/desktop/window.hpp"
#include "lib/config.hpp"
#include "test_support/error_of.hpp"
#include "test_support/files.hpp"
#include "test_support/invoke.hpp"
#include "test_support/temp_dir.hpp"
#include "util/base64.hpp"

using namespace pelnira;
using namespace pelnira::framework;
using util::json;
namespace fs = std::filesystem;

namespace {

// Encodes a string's bytes as standard base64, the form the page sends for file data and raw
// pixels; the size is passed explicitly, so bytes such as \x01 or NUL are encoded too.
std::string b64(const std::string& s) {
  return util::base64_encode(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The program's folders where they are on a real system: its data under the user's home.
AppPaths realistic_paths(const fs::path& root) {
  // paths_under places every folder under root; moving local_data below home puts the program's
  // own files inside the home folder the page may write to, so the cases on device.json and the
  // logs meet the own-files refusal rather than the outside-folders one.
  AppPaths p = paths_under(root);
  p.local_data = p.home / ".local" / "share" / kAppIdentifier;
  p.log_dir = p.local_data / "logs";
  return p;
}

// Member order matters: tmp is declared before app, so app's initializer can use tmp.path(), and
// home is read from app only after app exists.
struct Facilities {
  test::TempDir tmp;
  App app{{.paths = realistic_paths(tmp.path()), .main_loop = nullptr}};
  ipc::Dispatcher d{app};
  // Each argv the opener would have started is recorded here instead of a process being run.
  std::vector<std::vector<std::string>> launched;
  fs::path home = app.paths().home;

  // Options arrive as build_options() unless a test passes its own; they are moved into
  // register_page_facilities last, so the launcher must be set on them before that call.
  explicit Facilities(page_facilities::Options opts = page_facilities::build_options()) {
    // The program's own capability bounds what the facilities reach.
    auto config = lib::config::build("", "");
    // On a failed build the app keeps the config it had and the test goes on, with the build error
    // in the failure message.
    EXPECT_TRUE(config.ok()) << config.error();
    if (config.ok()) app.set_config(*config);
    // Pictures exists before any case writes into it or places links inside it.
    fs::create_directories(home / "Pictures");
    // Returning an empty Status reports success; the lambda captures this, so a Facilities must
    // stay where it was built while the dispatcher holds it.
    opts.launcher = [this](const std::vector<std::string>& argv) -> util::Status {
      launched.push_back(argv);
      return {};
    };
    page_facilities::register_page_facilities(d, std::move(opts));
  }
  // Sends a command through the dispatcher as the page would; a success holds the answer as JSON
  // text, so tests compare against "null", "true" or "\"0.23.0\"", and a failure holds the error
  // text.
  util::Result<std::string> call(const std::string& name, json args = json::object()) {
    return test::invoke(d, name, std::move(args));
  }
};

// Records each window operation by name; request_close is recorded as "close", the name of the
// page's command that reaches it.
struct FakeWindow : WindowHost {
  std::vector<std::string> calls;
  void show() override { calls.push_back("show"); }
  void hide() override { calls.push_back("hide"); }
  void minimize() override { calls.push_back("minimize"); }
  void unminimize() override { calls.push_back("unminimize"); }
  void set_focus() override { calls.push_back("set_focus"); }
  void toggle_maximize() override { calls.push_back("toggle_maximize"); }
  void request_close() override { calls.push_back("close"); }
  void start_dragging() override { calls.push_back("start_dragging"); }
};

// Remembers the default path and filters it was asked with and answers with the preset choice; an
// empty choice stands for a cancelled dialog, which the page receives as "null".
struct FakeDialog : SaveDialog {
  std::string seen_default;
  std::vector<SaveFilter> seen_filters;
  std::optional<std::string> choice;
  util::Result<std::optional<std::string>> save(const std::string& default_path,
                                                const std::vector<SaveFilter>& filters) override {
    seen_default = default_path;
    seen_filters = filters;
    return choice;
  }
};

}  // namespace

TEST(PageFacilities, FileWritesOnlyWhatTheUserJustChoseOnce) {
  Facilities f;
  // Managed under the SaveDialog type, so plugin:dialog|save reaches this fake.
  auto dialog = std::make_shared<FakeDialog>();
  f.app.state().manage<SaveDialog>(dialog);
  // A path the dialog returns becomes the one path the page may write next; choose asserts that
  // the dialog call itself worked.
  auto choose = [&](const fs::path& p) {
    dialog->choice = p.string();
    auto r = f.call("plugin:dialog|save", {{"defaultPath", "pelnira.png"}});
    ASSERT_TRUE(r.ok()) << r.error();
  };
  // Each write sends the same four bytes, which the success cases read back from disk.
  auto write = [&](const fs::path& p) {
    return f.call("plugin:fs|write_file", {{"path", p.string()}, {"data", b64("PNG\x01")}});
  };
  auto outside = f.tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(f.home / "Documents");
  // Three links under Pictures: a folder link out of the allowed folders, a file link out of them,
  // and a link to a file that does not exist yet inside Documents, which the b.png case creates
  // through the link.
  fs::create_symlink(outside, f.home / "Pictures" / "escape");            // a folder link out
  fs::create_symlink(outside / "card.png", f.home / "Pictures" / "a.png"); // a file link out
  fs::create_symlink(f.home / "Documents" / "in.png", f.home / "Pictures" / "b.png");

  const std::string outside_text =
      "Not allowed to write this file: only the home, desktop, downloads, documents and pictures folders are allowed";
  const std::string not_chosen =
      "Not allowed to write this file: only a file just chosen in the save dialog may be written, once";
  const std::string own_text = "Not allowed to write this file: the program's own files are written only by the program";
  // With realistic_paths this lies under home, an allowed root, so only the own-files rule keeps
  // the page out of it.
  const fs::path data = f.app.paths().local_data;
  fs::create_directories(data);
  // The contents are checked unchanged after the loop, so no refused write may have touched this
  // file.
  test::write_text(data / "device.json", R"({"wireguard":"key"})");
  test::write_text(f.home / ".bashrc", "# mine\n");

  struct Case {
    fs::path path;
    bool chosen;             // the dialog returned it just before
    std::string expect_err;  // "" = written
  };
  // Order matters: each unchosen case follows a write that used up the last choice. The first
  // device.json case is unchosen yet refused as an own file, so that refusal comes before the
  // choice check.
  const std::vector<Case> cases = {
      {f.home / "Pictures" / "card.png", true, ""},
      {f.home / "card.png", true, ""},
      {f.home / "Pictures" / "b.png", true, ""},  // a link that stays inside
      {f.home / ".bashrc", false, not_chosen},
      {f.home / "Pictures" / "other.png", false, not_chosen},
      {data / "device.json", false, own_text},
      {data / "device.json", true, own_text},
      {data / "settings.json", true, own_text},
      {data / "logs" / "pelnira.log", true, own_text},
      {outside / "card.png", true, outside_text},
      {f.home / "Pictures" / "escape" / "card.png", true, outside_text},
      {f.home / "Pictures" / "a.png", true, outside_text},
      {f.home / "Pictures" / ".." / ".." / "outside" / "x.png", true, "Not allowed to write this file: the path must not contain `..`"},
      {"Pictures/card.png", true, "Not allowed to write this file: the path must be absolute"},
      {f.home / "Pictures", true, "Not allowed to write this file: the path names a folder"},
  };
  // The logs folder exists before the loop, so the log file's case is refused as an own file while
  // its folder is present.
  fs::create_directories(data / "logs");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    // Only chosen cases open the dialog; for the others the last choice was spent by a successful
    // write or never granted.
    if (c.chosen) choose(c.path);
    auto r = write(c.path);
    if (c.expect_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(test::read_text(c.path), "PNG\x01");
      // The same path written again straight after succeeding is refused: one choice allows one
      // write.
      EXPECT_EQ(test::error_of(write(c.path)), not_chosen) << "a choice is good for one write";
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expect_err);
    }
  }
  // After the loop nothing refused has left a trace: no file outside, no settings.json, both
  // existing files unchanged.
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_FALSE(fs::exists(f.app.paths().local_data / "settings.json"));
  EXPECT_EQ(test::read_text(f.home / ".bashrc"), "# mine\n");
  EXPECT_EQ(test::read_text(data / "device.json"), R"({"wireguard":"key"})");
  // Bad base64 fails while the arguments are read, before any scope check, and the message names
  // the argument and the command.
  EXPECT_EQ(f.call("plugin:fs|write_file", {{"path", (f.home / "x").string()}, {"data", "not base64!"}}).error(),
            "invalid args `data` for command `plugin:fs|write_file`: invalid value: the data is not standard base64");

  // An open file: the same one choice, written in parts, closed through the resource table.
  auto card = f.home / "Pictures" / "share.png";
  // Opening for writing needs a choice just as write_file does.
  EXPECT_EQ(f.call("plugin:fs|open", {{"path", card.string()}, {"options", {{"write", true}}}}).error(), not_chosen);
  choose(card);
  // Empty options open for reading, which is refused even for the chosen file; the refusal does
  // not spend the choice, since the write-and-create open after it succeeds.
  EXPECT_EQ(f.call("plugin:fs|open", {{"path", card.string()}, {"options", json::object()}}).error(),
            "Not allowed to open this file for reading: the page may only write the file it chose");
  // The answer is a resource id as JSON text, parsed back for each later call that names it.
  auto rid = f.call("plugin:fs|open", {{"path", card.string()}, {"options", {{"write", true}, {"create", true}}}});
  ASSERT_TRUE(rid.ok()) << rid.error();
  // Each write answers with the count of bytes written: 2 for "PN", 1 for "G", giving "PNG" once
  // closed.
  EXPECT_EQ(*f.call("plugin:fs|write", {{"rid", json::parse(*rid)}, {"data", b64("PN")}}), "2");
  EXPECT_EQ(*f.call("plugin:fs|write", {{"rid", json::parse(*rid)}, {"data", b64("G")}}), "1");
  // Closing goes through the shared resource table, not an fs command; afterwards the id names
  // nothing, as the next write's error shows.
  ASSERT_TRUE(f.call("plugin:resources|close", {{"rid", json::parse(*rid)}}).ok());
  EXPECT_EQ(test::read_text(card), "PNG");
  EXPECT_EQ(f.call("plugin:fs|write", {{"rid", json::parse(*rid)}, {"data", b64("x")}}).error(),
            "no open file with the id " + *rid);
  // The open spent the choice, so a second open for writing needs a new one.
  EXPECT_EQ(f.call("plugin:fs|open", {{"path", card.string()}, {"options", {{"write", true}}}}).error(), not_chosen);
}

// get, set and save on a back-end store are all refused with one message, before the key or value
// they carry is looked at.
TEST(PageFacilities, StoresOfTheBackEndStayClosedToThePage) {
  Facilities f;
  for (std::string op : {"get", "set", "save"})
    EXPECT_EQ(test::error_of(f.call("plugin:store|" + op, {{"path", "device.json"}, {"key", "wireguard"}, {"value", "x"}})),
              "Not allowed to open the store `device.json`: it is written only by the program");
}

TEST(PageFacilities, UserFoldersComeFromUserDirs) {
  test::TempDir tmp;
  auto home = tmp.path() / "home";
  auto pics = tmp.path() / "elsewhere" / "Bilder";
  fs::create_directories(home / "Desktop");
  fs::create_directories(pics);
  // The user-dirs file gives Desktop through $HOME and Pictures as an absolute folder outside
  // home; Downloads and Documents have no entry and no folder.
  test::write_text(home / ".config" / "user-dirs.dirs",
        "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_PICTURES_DIR=\"" + pics.string() +
            "\"\n");
  // The config folder is passed in, so the lookup reads the user-dirs file under the given home
  // rather than the real one.
  auto roots = file_scope::allowed_roots(home, home / ".config",
                                         {UserFolder::Home, UserFolder::Desktop, UserFolder::Downloads,
                                          UserFolder::Documents, UserFolder::Pictures});
  // Roots come back canonical, in the order asked, with Downloads and Documents left out; Pictures
  // is the folder outside home.
  EXPECT_EQ(roots, (std::vector<fs::path>{fs::canonical(home), fs::canonical(home / "Desktop"), fs::canonical(pics)}));
  // The lower file_scope layer checks only the roots, so with no dialog at all a file in the
  // outside Pictures folder is written while its parent folder is refused.
  EXPECT_TRUE(file_scope::write_file((pics / "card.png").string(), {}, roots).ok());
  EXPECT_FALSE(file_scope::write_file((tmp.path() / "elsewhere" / "x.png").string(), {}, roots).ok());
}

TEST(PageFacilities, OpenerOpensOnlyItsSchemesWithSeparateArguments) {
  Facilities f;
  struct Case {
    std::string url;
    std::string expect_err;
  };
  // The first URL carries a space, a semicolon and $(x): it must reach the opener as one argument,
  // unchanged. Scheme case is ignored, and "--help" is refused for lacking a scheme, so it never
  // reaches xdg-open as an option.
  const std::vector<Case> cases = {
      {"https://example.com/auth/desktop?state=a b;$(x)", ""},
      {"HTTP://example.com", ""},
      {"mailto:support@example.com", ""},
      {"tel:+905551112233", ""},
      {"file:///etc/passwd", "Not allowed to open `file:` URLs: only http, https, mailto and tel are allowed"},
      {"javascript:alert(1)", "Not allowed to open `javascript:` URLs: only http, https, mailto and tel are allowed"},
      {"/usr/bin/xterm", "Not allowed to open this URL: it has no scheme"},
      {"--help", "Not allowed to open this URL: it has no scheme"},
      {"https://example.com/\nx", "Not allowed to open this URL: it contains control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Cleared for each case, so a refused URL is shown to start nothing.
    f.launched.clear();
    auto r = f.call("plugin:opener|open_url", {{"url", c.url}});
    if (c.expect_err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      // Exactly one launch, with the URL as its own argument after xdg-open and no shell between
      // them.
      EXPECT_EQ(f.launched, (std::vector<std::vector<std::string>>{{"xdg-open", c.url}}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.expect_err);
      EXPECT_TRUE(f.launched.empty());
    }
  }
}

// The opener's own verdict: an opener that finds no browser fails with the last line it wrote
// (after a line for each browser it tried), the address it was given cut out (it may carry the
// sign-in state), or with its status when it wrote nothing; one that ends well, or is still
// running when the patience is over, has opened it.
TEST(Opener, ReportsAnOpenerThatEndsInFailureWithoutItsArguments) {
  test::TempDir tmp;
  // Writes a sh script with owner read, write and execute, so spawn_checked can run it directly as
  // the opener.
  auto script = [&](const std::string& name, const std::string& body) {
    const fs::path file = tmp.path() / name;
    std::ofstream(file) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(file, fs::perms::owner_all);
    return file.string();
  };
  // The state value stands in for a sign-in token; no verdict below may contain it.
  const std::string url = "https://example.com/auth/desktop?state=SECRET&port=4567&v=2";
  struct Case {
    const char* name;
    std::string body;
    std::string verdict;  // empty: the status
  };
  // Verdicts: the first case's last error line with the quoted address replaced by an ellipsis;
  // the long case's line after its \r and blank line are dropped; the last two expect only the
  // exit status.
  const Case cases[] = {
      {"tries each browser",
       "for b in www-browser links2 elinks links lynx w3m; do echo \"/usr/bin/xdg-open: 882: $b: not found\" >&2; done\n"
       "echo \"xdg-open: no method available for opening '$1'\" >&2\nexit 3",
       "xdg-open: no method available for opening '\u2026'"},
      // More than is read of it: only whole lines of its end count.
      {"long output",
       "i=0; while [ $i -lt 300 ]; do echo \"tried $1 with browser $i\"; i=$((i+1)); done\n"
       "printf 'gave up on %s\\r\\n\\n' \"$1\" >&2\nexit 4",
       "gave up on \u2026"},
      // One last line, the address again and again, longer than what is read of it: the end read
      // begins inside it, and a cut piece of the address is no verdict.
      {"one long line", "i=0; while [ $i -lt 200 ]; do printf '%s ' \"$1\"; i=$((i+1)); done >&2\necho >&2\nexit 3", ""},
      {"silent", "exit 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string opener_path = script("opener", c.body);
    auto failed = opener::spawn_checked({opener_path, url});
    ASSERT_FALSE(failed.ok());
    // Both status-only cases exit with 3, so the expected text is the script's path and "failed
    // (exit code 3)".
    EXPECT_EQ(failed.error(), c.verdict.empty() ? opener_path + " failed (exit code 3)" : c.verdict);
  }

  // An opener that exits with status 0 has opened the address.
  EXPECT_TRUE(opener::spawn_checked({script("opens", "exit 0"), url}).ok());
  const auto started = std::chrono::steady_clock::now();
  // With 100 ms of patience, a script still asleep counts as opened, and spawn_checked returns
  // well before its two seconds end, under the 1500 ms bound.
  EXPECT_TRUE(opener::spawn_checked({script("stays", "sleep 2"), url}, std::chrono::milliseconds(100)).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  // A program that does not exist fails to start, which is also a failure.
  EXPECT_FALSE(opener::spawn_checked({(tmp.path() / "missing").string(), url}).ok());
}

// A tab that loses a run without a window is told where that run's next address will be.
TEST(PageFacilities, PageUrlFileOnlyWithoutAWindow) {
  Facilities f;
  // With no windows set the answer is null: a page with a window has nowhere else to look.
  EXPECT_EQ(*f.call("plugin:app|page_url_file"), "null");
  // Headless windows make the command answer with the path page_url_file gives, as a JSON string.
  f.app.set_windows(make_headless_windows(f.app.paths()));
  EXPECT_EQ(*f.call("plugin:app|page_url_file"), json(page_url_file(f.app.paths()).string()).dump());
}

TEST(PageFacilities, StoreIsTheNativeSidesStore) {
  Facilities f;
  // The page and native code open the same settings.json store, so a value set on either side is
  // seen by the other.
  auto native = f.app.stores().open("settings.json");
  native->set("notifications", true);
  EXPECT_EQ(*f.call("plugin:store|get", {{"path", "settings.json"}, {"key", "notifications"}}), "true");
  EXPECT_EQ(*f.call("plugin:store|get", {{"path", "settings.json"}, {"key", "theme"}}), "null");
  ASSERT_TRUE(f.call("plugin:store|set", {{"path", "settings.json"}, {"key", "theme"}, {"value", "hud"}}).ok());
  EXPECT_EQ(native->get("theme"), json("hud"));
  // set changes only the store in memory; the file appears only after save.
  EXPECT_FALSE(fs::exists(f.app.paths().local_data / "settings.json")) << "set stays in memory";
  EXPECT_EQ(*f.call("plugin:store|has", {{"path", "settings.json"}, {"key", "theme"}}), "true");
  // keys lists notifications before theme, and length counts the same two keys.
  EXPECT_EQ(*f.call("plugin:store|keys", {{"path", "settings.json"}}), R"(["notifications","theme"])");
  EXPECT_EQ(*f.call("plugin:store|length", {{"path", "settings.json"}}), "2");
  ASSERT_TRUE(f.call("plugin:store|save", {{"path", "settings.json"}}).ok());
  EXPECT_EQ(json::parse(test::read_text(f.app.paths().local_data / "settings.json")),
            json({{"notifications", true}, {"theme", "hud"}}));
  // Deleting a key that was present answers true.
  EXPECT_EQ(*f.call("plugin:store|delete", {{"path", "settings.json"}, {"key", "theme"}}), "true");
  // set without a value is refused while the arguments are read, naming the missing key.
  EXPECT_EQ(f.call("plugin:store|set", {{"path", "settings.json"}, {"key", "theme"}}).error(),
            "invalid args `value` for command `plugin:store|set`: command plugin:store|set missing required key value");
  // A parent step, an absolute path and ".." alone are all refused with the same message naming
  // the path.
  for (std::string bad : {"../device.json", "/etc/passwd", ".."})
    EXPECT_EQ(test::error_of(f.call("plugin:store|get", {{"path", bad}, {"key", "k"}})),
              "Not allowed to open the store `" + bad + "`: only store files of the application are allowed");
}

TEST(PageFacilities, AppLogWindowDialogAndProcess) {
  // Cleared so the website address is the option set just below.
  unsetenv("PELNIRA_WEBSITE_URL");
  page_facilities::Options opts = page_facilities::build_options();
  opts.website_url = "https://example.com";
  Facilities f(opts);
  // Answers are JSON, so the version arrives quoted.
  EXPECT_EQ(*f.call("plugin:app|version"), "\"0.23.0\"");
  EXPECT_EQ(*f.call("plugin:app|website_url"), "\"https://example.com\"");

  {
    log::Capture cap;
    // A line from the page is logged at its level under the target "webview", its message
    // unchanged.
    ASSERT_TRUE(f.call("plugin:log|log", {{"level", "warn"}, {"message", "[app] startup update check failed: x"}}).ok());
    auto recs = cap.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, log::Level::Warn);
    EXPECT_EQ(recs[0].target, "webview");
    EXPECT_EQ(recs[0].message, "[app] startup update check failed: x");
    // An unknown level name is refused while the arguments are read; nothing is logged for it.
    EXPECT_EQ(f.call("plugin:log|log", {{"level", "loud"}, {"message", "m"}}).error(),
              "invalid args `level` for command `plugin:log|log`: invalid value: a string, expected a log level");
  }

  // Without a window the window operations do nothing; with one they reach it.
  EXPECT_EQ(*f.call("plugin:window|minimize"), "null");
  // Managed under the WindowHost type, so later window commands reach this fake.
  auto window = std::make_shared<FakeWindow>();
  f.app.state().manage<WindowHost>(window);
  // The calls reach the window in order; the page's "close" becomes request_close.
  for (std::string op : {"minimize", "close", "start_dragging"}) ASSERT_TRUE(f.call("plugin:window|" + op).ok());
  EXPECT_EQ(window->calls, (std::vector<std::string>{"minimize", "close", "start_dragging"}));

  // Without a managed SaveDialog the command fails with a reason rather than answering null, so
  // the page can tell this apart from a cancel.
  EXPECT_EQ(f.call("plugin:dialog|save", {{"defaultPath", "pelnira.png"}}).error(),
            "The save dialog is not available: no window is open");
  auto dialog = std::make_shared<FakeDialog>();
  dialog->choice = (f.home / "Pictures" / "pelnira.png").string();
  f.app.state().manage<SaveDialog>(dialog);
  // The filters given to the page reach the dialog as SaveFilter values, extensions included.
  auto chosen = f.call("plugin:dialog|save", {{"defaultPath", "pelnira.png"},
                                              {"filters", json::array({{{"name", "PNG"}, {"extensions", {"png"}}}})}});
  ASSERT_TRUE(chosen.ok()) << chosen.error();
  EXPECT_EQ(json::parse(*chosen), json(*dialog->choice));
  ASSERT_EQ(dialog->seen_filters.size(), 1u);
  EXPECT_EQ(dialog->seen_filters[0].extensions, std::vector<std::string>{"png"});
  // A cancelled dialog answers null.
  dialog->choice.reset();
  EXPECT_EQ(*f.call("plugin:dialog|save", {{"defaultPath", "x.png"}}), "null");

  // The exit code is passed to the main loop, whose run returns it; it is not taken as a restart
  // request.
  ASSERT_TRUE(f.call("plugin:process|exit", {{"code", 3}}).ok());
  EXPECT_EQ(f.app.main_loop().run(), 3);
  EXPECT_FALSE(process_control::restart_requested());
}

TEST(Updater, VersionsEndpointAndAnswers) {
  // endpoint_url fills {{target}}, {{arch}} and {{current_version}} in place and leaves the rest
  // of the address as it was.
  EXPECT_EQ(updater::endpoint_url("https://dl.example/api/download/updater?target={{target}}-{{arch}}&current_version={{current_version}}",
                                  "windows", "x86_64", "0.23.0"),
            "https://dl.example/api/download/updater?target=windows-x86_64&current_version=0.23.0");
  EXPECT_LT(updater::compare_versions("0.23.0", "0.24.0"), 0);
  // Parts compare as numbers: 10 is above 0 in the third part, where text comparison would differ.
  EXPECT_LT(updater::compare_versions("0.23.0", "0.23.10"), 0);
  EXPECT_EQ(updater::compare_versions("v0.23.0", "0.23.0"), 0);
  // A leading v is ignored, and a pre-release ranks below its plain release.
  EXPECT_GT(updater::compare_versions("0.23.0", "0.23.0-beta.2"), 0);
  // Versions of different lengths compare part by part: 1 beats 0 in the first part, so "1.0" is
  // newer.
  EXPECT_GT(updater::compare_versions("1.0", "0.99.99"), 0);

  const std::string manifest =
      R"({"version":"0.24.0","notes":"Faster","pub_date":"2026-12-01T10:00:00Z",)"
      R"("platforms":{"linux-x86_64":{"url":"https://dl.example/p.tar.gz","signature":"c2ln"}}})";
  // A 204 answer means no update: the result succeeds but holds nothing.
  auto none = updater::read_answer(204, "", "0.23.0", "linux-x86_64");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  // An answer naming the running version is also no update.
  auto same = updater::read_answer(200, R"({"version":"0.23.0","url":"u","signature":"s"})", "0.23.0", "linux-x86_64");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(*same);
  // A manifest with a platforms table is read for the given target, taking url from that entry and
  // notes as the body.
  auto newer = updater::read_answer(200, manifest, "0.23.0", "linux-x86_64");
  ASSERT_TRUE(newer.ok() && *newer) << (newer.ok() ? "none" : newer.error());
  EXPECT_EQ((*newer)->version, "0.24.0");
  EXPECT_EQ((*newer)->body, "Faster");
  EXPECT_EQ((*newer)->url, "https://dl.example/p.tar.gz");
  // A manifest without the running target fails with its name rather than reporting no update.
  EXPECT_EQ(updater::read_answer(200, manifest, "0.23.0", "windows-x86_64").error(),
            "the update server has no release for windows-x86_64");
  // A server error and a manifest with no version both fail.
  EXPECT_FALSE(updater::read_answer(500, "", "0.23.0", "linux-x86_64").ok());
  EXPECT_FALSE(updater::read_answer(200, "{}", "0.23.0", "linux-x86_64").ok());
  EXPECT_EQ(updater::check_blocking("http://example.com/u", "0.23.0").error(),
            "the update endpoint must be an https address");
  // Plain http is for this machine only, judged by the host the request would reach.
  EXPECT_EQ(updater::check_blocking("http://127.0.0.1:1@example.com/u", "0.23.0").error(),
            "the update endpoint must be an https address");
  // A host that merely begins with localhost is not this machine.
  EXPECT_EQ(updater::check_blocking("http://localhost.example.com/u", "0.23.0").error(),
            "the update endpoint must be an https address");
  test::TempDir tmp;
  // Downloads keep the same rule, judged the same way.
  EXPECT_EQ(updater::download_blocking("http://localhost:1@example.com/p.tar.gz", tmp.path(), {}, {}).error(),
            "The update's download address must be an https address");
}

TEST(Updater, CheckAsksTheConfiguredEndpoint) {
  {
    page_facilities::Options opts = page_facilities::build_options();
    // An empty endpoint turns the updater off.
    opts.updater_endpoint = "";
    Facilities f(opts);
    // No endpoint: no check is made, and the page can tell that from "no update".
    EXPECT_EQ(*f.call("plugin:updater|enabled"), "false");
    EXPECT_EQ(*f.call("plugin:updater|check"), "null");
  }
  // The manifest is served over real HTTP by a second bridge on loopback.
  test::TempDir site;
  // A flat manifest, with url and signature at the top, served at /updater.json by the second
  // bridge.
  const embedded::File manifest[] = {{"/updater.json",
        R"({"version":"0.24.0","notes":"Faster","pub_date":"2026-12-01T10:00:00Z","url":"https://dl.example/p","signature":"c2ln"})"}};
  App server_app({.paths = paths_under(site.path()), .main_loop = nullptr});
  ipc::Dispatcher none(server_app);
  // The bridge takes a dispatcher with no commands and serves only the manifest; install_sinks is
  // off for this bridge.
  auto server = BridgeServer::start(server_app, none, {.page = manifest, .install_sinks = false});
  ASSERT_TRUE(server.ok()) << server.error();
  page_facilities::Options opts = page_facilities::build_options();
  // fmt turns each doubled brace into one, so "{{{{target}}}}" becomes "{{target}}" for
  // endpoint_url to fill, while "{}" takes the server's port; plain http is accepted because the
  // host is 127.0.0.1.
  opts.updater_endpoint = fmt::format("http://127.0.0.1:{}/updater.json?target={{{{target}}}}-{{{{arch}}}}",
                                      (*server)->port());
  Facilities f(opts);
  EXPECT_EQ(*f.call("plugin:updater|enabled"), "true");
  // check reaches the server over loopback, reads the manifest and records the update under a
  // resource id.
  auto r = f.call("plugin:updater|check");
  ASSERT_TRUE(r.ok()) << r.error();
  auto v = json::parse(*r);
  EXPECT_EQ(v["version"], "0.24.0");
  // The answer adds the running version and names pub_date as date and notes as body.
  EXPECT_EQ(v["currentVersion"], "0.23.0");
  EXPECT_EQ(v["date"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(v["body"], "Faster");
  EXPECT_TRUE(v["rid"].is_number_unsigned());
  // The serialized answer begins with the rid key, so key order is part of what the page receives.
  EXPECT_EQ(r->substr(0, 7), "{\"rid\":");
}

TEST(PageFacilities, CrashReportBridgePassesThePagesReportsOn) {
  // A local service stands in for the crash-report server and records each request by method and
  // path.
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  crash_report::Options o;
  // The address ends in /7, so the client posts envelopes to /7/envelope/ on the local service.
  o.dsn = fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/7", svc.port());
  o.release = "pelnira-app@0.23.0";
  // Session tracking is off, so the only envelopes posted are the two this test causes.
  o.auto_session_tracking = false;
  auto client = crash_report::Client::start(o);
  Facilities f;
  f.app.state().manage(client);

  // A breadcrumb object is added to the client's breadcrumbs; a bare string is refused while the
  // arguments are read.
  ASSERT_TRUE(f.call("plugin:crash-report|breadcrumb",
                     {{"breadcrumb", {{"category", "ui.click"}, {"message", "Connect"}, {"level", "info"}}}})
                  .ok());
  EXPECT_EQ(f.call("plugin:crash-report|breadcrumb", {{"breadcrumb", "Connect"}}).error(),
            "invalid args `breadcrumb` for command `plugin:crash-report|breadcrumb`: expected an object");
  auto crumbs = client->breadcrumbs();
  ASSERT_EQ(crumbs.size(), 1u);
  EXPECT_EQ(crumbs[0]["message"], "Connect");
  // The bridge stamps a timestamp the page did not send.
  EXPECT_TRUE(crumbs[0]["timestamp"].is_string());

  // The page's own report: sent as it is, under this program's service address.
  const std::string items = "\n{\"type\":\"event\",\"length\":29}\n{\"message\":\"TypeError: x\\ny\"}\n";
  // The page's envelope names another address in its header; the bridge replaces it.
  ASSERT_TRUE(f.call("plugin:crash-report|envelope",
                     {{"envelope", R"({"event_id":"9f1c","dsn":"https://k@elsewhere.example/1"})" + items}})
                  .ok());
  ASSERT_TRUE(svc.wait_for("POST", "/7/envelope/", 1));
  auto body = svc.requests("POST", "/7/envelope/")[0].body;
  auto nl = body.find('\n');
  auto head = json::parse(body.substr(0, nl));
  // The header carries the program's own address, keeps the page's event_id and gains sent_at.
  EXPECT_EQ(head["dsn"], o.dsn);
  EXPECT_EQ(head["event_id"], "9f1c");
  EXPECT_TRUE(head["sent_at"].is_string());
  // Everything after the first line reaches the server byte for byte.
  EXPECT_EQ(body.substr(nl), items);

  // The page's breadcrumbs go with the program's own reports too.
  client->capture_message("error", "native failure");
  ASSERT_TRUE(svc.wait_for("POST", "/7/envelope/", 2));
  auto native = svc.requests("POST", "/7/envelope/")[1].body;
  // A native report carries the breadcrumb the page added.
  EXPECT_NE(native.find("\"message\":\"Connect\""), std::string::npos);

  // Empty text, a first line that is not JSON and a first line holding an array are all refused
  // with one message.
  for (std::string bad : {"", "not json\n{}", "[1]\n{}"})
    EXPECT_EQ(test::error_of(f.call("plugin:crash-report|envelope", {{"envelope", bad}})),
              "The crash report is not an envelope: its first line must be a JSON object");
  // A first line of "{}" followed by 1 << 20 = 1048576 bytes is refused for its size.
  EXPECT_EQ(f.call("plugin:crash-report|envelope", {{"envelope", "{}\n" + std::string(1 << 20, 'x')}}).error(),
            "The crash report is too large");
  client->close();
}

// With no service address built in, the page's reports go nowhere: not even to an address the
// page's own envelope names.
TEST(PageFacilities, CrashReportBridgeWithoutAnAddressSendsNothing) {
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  crash_report::Options o;
  o.release = "pelnira-app@0.23.0";
  // No address is set, so the client has nowhere to send.
  auto client = crash_report::Client::start(o);
  Facilities f;
  f.app.state().manage(client);
  const std::string elsewhere = fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/7", svc.port());
  // The envelope's own header names the local service; if the bridge used that address, a request
  // would show up there.
  ASSERT_TRUE(f.call("plugin:crash-report|envelope",
                     {{"envelope", json{{"event_id", "9f1c"}, {"dsn", elsewhere}}.dump() +
                                       "\n{\"type\":\"event\"}\n{\"level\":\"error\"}\n"}})
                  .ok());
  ASSERT_TRUE(f.call("plugin:crash-report|breadcrumb", {{"breadcrumb", {{"category", "navigation"}}}}).ok());
  client->capture_message("error", "native failure");
  client->close();  // sends whatever is queued before it returns
  // close has flushed the queue, so an empty list means nothing was sent, not that it is still on
  // its way.
  EXPECT_TRUE(svc.requests("POST", "/7/envelope/").empty());
}

TEST(PageFacilities, ImagesMenusPathsAndEventsOfThePage) {
  Facilities f;
  // Parses an answer's JSON text, so ids and values compare as JSON.
  auto num = [](const util::Result<std::string>& r) { return json::parse(*r); };

  // Images: raw RGBA and PNG, looked at and closed by their resource id.
  auto rgba = std::string("\x01\x02\x03\x04", 4);
  // A 1 × 1 image needs exactly 4 RGBA bytes; width 2 would need 8, so the same 4 bytes are
  // refused next.
  auto img = f.call("plugin:image|new", {{"rgba", b64(rgba)}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(img.ok()) << img.error();
  EXPECT_EQ(num(f.call("plugin:image|rgba", {{"rid", num(img)}})), b64(rgba));
  EXPECT_EQ(f.call("plugin:image|new", {{"rgba", b64(rgba)}, {"width", 2}, {"height", 1}}).error(),
            "The image's data must hold width × height RGBA pixels");
  const std::string png1x1 =
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
  // from_bytes takes base64 text, given here as a literal.
  auto decoded = f.call("plugin:image|from_bytes", {{"bytes", png1x1}});
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(num(f.call("plugin:image|size", {{"rid", num(decoded)}})), json({{"width", 1}, {"height", 1}}));
  // Data that is not PNG is refused, whatever its kind.
  EXPECT_EQ(f.call("plugin:image|from_bytes", {{"bytes", b64("GIF89a")}}).error(),
            "The image could not be read: only PNG images are supported");
  // A path that cannot be opened as a file fails with that reason.
  EXPECT_EQ(f.call("plugin:image|from_path", {{"path", "/dev/zero"}}).error(),
            "The image could not be read: the file cannot be opened");
  // After closing, the image's id no longer names anything, so size fails.
  ASSERT_TRUE(f.call("plugin:resources|close", {{"rid", num(img)}}).ok());
  EXPECT_FALSE(f.call("plugin:image|size", {{"rid", num(img)}}).ok());

  // Menus: kept as built, in order.
  auto menu = num(f.call("plugin:menu|new", {{"kind", "Menu"}}));
  // menu|new answers with an array whose first element is the resource id; each later call indexes
  // it.
  auto item = num(f.call("plugin:menu|new", {{"kind", "MenuItem"}, {"options", {{"id", "quit"}, {"text", "Quit"}}}}));
  auto check = num(f.call("plugin:menu|new", {{"kind", "Check"}, {"options", {{"id", "notify"}, {"checked", true}}}}));
  ASSERT_TRUE(f.call("plugin:menu|append", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{item[0], "MenuItem"}}}}).ok());
  // prepend puts the check item before the item appended earlier; items lists id, item id and kind
  // for each, in that order.
  ASSERT_TRUE(f.call("plugin:menu|prepend", {{"rid", menu[0]}, {"kind", "Menu"}, {"items", {{check[0], "Check"}}}}).ok());
  EXPECT_EQ(num(f.call("plugin:menu|items", {{"rid", menu[0]}, {"kind", "Menu"}})),
            json::array({{check[0], "notify", "Check"}, {item[0], "quit", "MenuItem"}}));
  // Text is stored as given, non-ASCII letters included.
  ASSERT_TRUE(f.call("plugin:menu|set_text", {{"rid", item[0]}, {"kind", "MenuItem"}, {"text", "Çıkış"}}).ok());
  EXPECT_EQ(num(f.call("plugin:menu|text", {{"rid", item[0]}, {"kind", "MenuItem"}})), "Çıkış");
  EXPECT_EQ(num(f.call("plugin:menu|is_checked", {{"rid", check[0]}, {"kind", "Check"}})), true);
  // A popup is refused: the window has no native menus to show.
  EXPECT_EQ(f.call("plugin:menu|popup", {{"rid", menu[0]}, {"kind", "Menu"}}).error(),
            "This window has no menu bar and shows no context menus");

  // Paths.
  EXPECT_EQ(num(f.call("plugin:path|join", {{"paths", {"/a/", "b", "../c"}}})), "/a/c");
  // basename drops the given extension; extname answers it without the dot.
  EXPECT_EQ(num(f.call("plugin:path|basename", {{"path", "/x/card.png"}, {"ext", ".png"}})), "card");
  EXPECT_EQ(num(f.call("plugin:path|extname", {{"path", "/x/card.png"}})), "png");
  EXPECT_EQ(num(f.call("plugin:path|dirname", {{"path", "/x/card.png"}})), "/x");
  // "picture" resolves under the home's Pictures folder, created in the constructor.
  EXPECT_EQ(num(f.call("plugin:path|resolve_directory", {{"directory", "picture"}, {"path", "share.png"}})),
            (f.home / "Pictures" / "share.png").string());
  // A relative path that climbs out of the base folder is refused instead of resolved.
  EXPECT_EQ(f.call("plugin:path|resolve_directory", {{"directory", "appData"}, {"path", "../../.bashrc"}}).error(),
            "The path must not leave the base directory");

  // Events the page emits reach the native listeners.
  std::vector<std::string> heard;
  // A native listener receives each emitted payload as compact JSON text.
  f.app.events().listen("share-copied", [&](const std::string& payload) { heard.push_back(payload); });
  ASSERT_TRUE(f.call("plugin:event|emit", {{"event", "share-copied"}, {"payload", {{"ok", true}}}}).ok());
  EXPECT_EQ(heard, std::vector<std::string>{R"({"ok":true})"});
  // An event name with a space is refused and reaches no listener.
  EXPECT_EQ(f.call("plugin:event|emit", {{"event", "bad name"}}).error(),
            "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
}

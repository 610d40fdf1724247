// A root start for a user: whom it is for, the environment it gives the user's program, and what
// of the program's own an earlier run as root left to root that it gives back, reached with no
// link followed.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "framework/elevation.hpp"
#include "framework/paths.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"

namespace pelnira {
namespace {

namespace fs = std::filesystem;
namespace elevation = framework::elevation;

// Each case gives the sudo uid and gid, the pkexec uid and the home's owner, and the uid and gid
// the start should run as. Empty or non-numeric values are passed over ("", "x12" and "12abc" fall
// back to the home's owner, and sudo's gid 7 goes with sudo's uid unused); too-large numbers give
// no user.
TEST(Elevation, WhomARootStartIsFor) {
  struct Case {
    const char *sudo_uid, *sudo_gid, *pkexec_uid;
    std::optional<uid_t> home_owner;
    std::optional<uid_t> uid;
    std::optional<gid_t> gid = std::nullopt;
  };
  const Case cases[] = {
      {"1000", "1001", nullptr, std::nullopt, 1000, 1001},
      {"1000", nullptr, nullptr, 0, 1000},
      // sudo names the one who ran it, before pkexec and the home.
      {"1000", "1000", "1001", 1002, 1000, 1000},
      {nullptr, nullptr, "1001", 1002, 1001},
      {"", nullptr, "", 1002, 1002},
      {"x12", "7", "12abc", 1003, 1003},
      {"99999999999", nullptr, nullptr, std::nullopt, std::nullopt},
      {"4294967295", nullptr, nullptr, std::nullopt, std::nullopt},
      // Root for root, and root in root's own home, stay root.
      {"0", "0", nullptr, 1000, std::nullopt},
      {nullptr, nullptr, nullptr, 0, std::nullopt},
      {nullptr, nullptr, nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto who = elevation::user_for(c.sudo_uid, c.sudo_gid, c.pkexec_uid, c.home_owner);
    // The trace prints "-" for an unset variable, so a failure shows which inputs were given.
    SCOPED_TRACE(::testing::Message() << (c.sudo_uid ? c.sudo_uid : "-") << " " << (c.pkexec_uid ? c.pkexec_uid : "-")
                                      << " " << (c.home_owner ? std::to_string(*c.home_owner) : "-"));
    ASSERT_EQ(who.has_value(), c.uid.has_value());
    if (!who) continue;
    EXPECT_EQ(who->uid, *c.uid);
    // The gid is compared as an optional: only a case whose sudo uid and gid both hold expects
    // one.
    EXPECT_EQ(who->gid, c.gid);
  }
}

// A uid and gid with no account and no group: a user of the test's own.
uid_t unused_id() {
  // Looks for an id from 61200 up to 64999 that has neither an account nor a group, so it can
  // serve as both the uid and the gid; 0 means none was found.
  for (uid_t id = 61200; id < 65000; ++id)
    if (!::getpwuid(id) && !::getgrgid(id)) return id;
  return 0;
}

// Folders and files of root's and of a user of the test's own, side by side.
class ElevationForAUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing a file's owner to another user needs root, so without it every test here is
    // skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "files of another user need root";
    user.uid = unused_id();
    // Zero is `unused_id`'s sign that no free id was found.
    ASSERT_NE(user.uid, 0u);
    user.gid = user.uid;
    user.home = tmp.path() / "home";
    // Opens the temporary folder to others, so the user's home below it can be reached by a user
    // other than root.
    fs::permissions(tmp.path(), fs::perms(0755));
    make(user.home, true);
  }
  // A folder (or, with `folder` false, a file) owned by `uid`, the user's unless said.
  void make(const fs::path& p, bool folder, std::optional<uid_t> uid = std::nullopt) {
    if (folder) fs::create_directories(p);
    else test::write_text(p, "text\n");
    const uid_t owner = uid.value_or(user.uid);
    // `lchown` changes the entry itself, never a link's target; owner and group are set to the
    // same id.
    ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0) << p;
  }
  void make_socket(const fs::path& p, uid_t owner) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // `a` was zeroed and one byte is held back, so the path always ends in a zero byte.
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    // Binding creates the socket file; closing the socket afterwards leaves that file in place for
    // the test.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << p;
    ::close(fd);
    ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0);
  }
  static uid_t owner(const fs::path& p) {
    struct stat st {};
    // `lstat` reads a link itself, not its target; a path that does not exist gives -1, which no
    // expected owner equals.
    return ::lstat(p.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
  }

  test::TempDir tmp;
  elevation::Account user;
};

TEST_F(ElevationForAUser, TheEnvironmentNamesTheUsersFoldersAlone) {
  const fs::path theirs = user.home / "cfg", roots = tmp.path() / "roots";
  make(roots, true, 0);
  make(tmp.path() / "run", true);
  make_socket(tmp.path() / "run" / "bus", user.uid);
  make_socket(roots / "bus", 0);
  make(user.home / ".Xauthority", false);
  user.name = "player";
  std::map<std::string, std::string> given = {
      {"HOME", "/root"},
      {"USER", "root"},
      {"XDG_CONFIG_HOME", theirs.string()},               // not made yet, in their home: theirs
      {"XDG_DATA_HOME", (roots / "share").string()},      // root's, kept by sudo -E: goes
      {"XDG_CACHE_HOME", "relative"},                     // counts as unset already
      {"XDG_STATE_HOME", "/"},                            // root's
      {"XDG_RUNTIME_DIR", (tmp.path() / "run").string()}, // theirs, and no /run/user for them
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (roots / "bus").string() + ",guid=0"},
      {"XAUTHORITY", (roots / "bus").string()},
  };
  // Stands in for the process environment: an unset name gives null.
  auto env = [&](const char* name) -> const char* {
    auto it = given.find(name);
    return it == given.end() ? nullptr : it->second.c_str();
  };
  std::map<std::string, std::optional<std::string>> changed;
  // Each pair is a variable to set, or with no value to unset; names left out are kept as they
  // were.
  for (const auto& [name, value] : elevation::user_environment(user, env)) changed[name] = value;
  // XDG_CONFIG_HOME and XDG_CACHE_HOME are absent, so both stay as given; the bus address is
  // rewritten to the user's own socket, without the guid.
  const std::map<std::string, std::optional<std::string>> expected = {
      {"HOME", user.home.string()},
      {"USER", "player"},
      {"LOGNAME", "player"},
      {"XDG_DATA_HOME", std::nullopt},
      {"XDG_STATE_HOME", std::nullopt},
      {"XDG_RUNTIME_DIR", (tmp.path() / "run").string()},
      // Root's bus would not take the user: theirs, in their runtime folder, is.
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (tmp.path() / "run" / "bus").string()},
      {"XAUTHORITY", std::nullopt},
  };
  // The whole map is compared, so any change not listed fails.
  EXPECT_EQ(changed, expected);

  // Their own bus and authority file stay; a runtime folder of root's goes, and the bus with it.
  given["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (tmp.path() / "run" / "bus").string();
  given["XAUTHORITY"] = (user.home / ".Xauthority").string();
  given["XDG_RUNTIME_DIR"] = roots.string();
  // With the user's socket removed and the runtime folder now root's, neither a runtime folder nor
  // a bus is left to give.
  fs::remove(tmp.path() / "run" / "bus");
  user.name.clear();
  changed.clear();
  for (const auto& [name, value] : elevation::user_environment(user, env)) changed[name] = value;
  EXPECT_EQ(changed["XDG_RUNTIME_DIR"], std::nullopt);
  EXPECT_EQ(changed["DBUS_SESSION_BUS_ADDRESS"], std::nullopt);
  // XAUTHORITY now names the user's own file, so it is left out of the changes altogether.
  EXPECT_FALSE(changed.contains("XAUTHORITY"));
  EXPECT_EQ(changed["USER"], std::nullopt) << "an id with no account has no name";

  // A start that stays root keeps its files in no folder of the user's.
  std::vector<std::string> dropped;
  // Only the variables naming folders of the user's are dropped: the data folder in their home and
  // their runtime folder; XDG_CONFIG_HOME, pointing at root's folder, stays.
  given = {{"XDG_DATA_HOME", (user.home / "share").string()}, {"XDG_CONFIG_HOME", roots.string()},
           {"XDG_RUNTIME_DIR", (tmp.path() / "run").string()}};
  for (const auto& [name, value] : elevation::root_environment(env)) {
    EXPECT_FALSE(value.has_value());
    dropped.push_back(name);
  }
  // The dropped names come out in this order, data before runtime.
  EXPECT_EQ(dropped, (std::vector<std::string>{"XDG_DATA_HOME", "XDG_RUNTIME_DIR"}));
}

TEST_F(ElevationForAUser, WhatAnEarlierRunAsRootLeftIsGivenBackWithNoLinkFollowed) {
  const fs::path data = user.home / ".local" / "share", config = user.home / ".config";
  const fs::path app = data / "com.pelnira.app", run = tmp.path() / "run", vault = tmp.path() / "vault";
  framework::AppPaths paths;
  paths.home = user.home;
  paths.data_home = data;
  paths.config_home = config;
  paths.local_data = app;
  paths.runtime = run / "com.pelnira.app";
  // The fixture never names the user, so the refusal text is expected with the numeric uid.
  const std::string chown_to = user.name.empty() ? std::to_string(user.uid) : user.name;
  const std::string who = user.name.empty() ? "user " + chown_to : user.name;
  // An owner that is neither root nor the user, for a folder that must not be touched.
  const uid_t other = user.uid + 1;
  const uid_t theirs = user.uid;
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string refusal;                 // empty: the start goes on
    std::map<fs::path, uid_t> owners;  // after the give-back
  };
  const std::vector<Case> cases = {
      {"the program's own folders and files, all root's",
       [&] {
         make(user.home / ".local", true);
         make(data, true);
         for (const auto& f : {app, app / "logs", app / "sim" / "protect"}) make(f, true, 0);
         for (const auto& f : {app / "settings.json", app / "logs" / "pelnira.log", config / "mimeapps.list"})
           make(f, false, 0);
         make(config / "autostart", true, 0);
         make(config / "autostart" / "com.pelnira.app.desktop", false, 0);
         make(run, true);
         make(run / "com.pelnira.app", true, 0);
         make_socket(run / "com.pelnira.app" / "instance.sock", 0);
         fs::create_symlink(vault, app / "a-link");
         make(vault, true, 0);
         make(app / "theirs", true, other);
         make(app / "theirs" / "inside", false, 0);
       },
       "",
       {{app, theirs}, {app / "logs" / "pelnira.log", theirs}, {app / "sim" / "protect", theirs},
        {config / "mimeapps.list", theirs}, {config / "autostart", theirs},
        {config / "autostart" / "com.pelnira.app.desktop", theirs}, {run / "com.pelnira.app" / "instance.sock", theirs},
        {app / "a-link", 0}, {vault, 0},
        {app / "theirs", other}, {app / "theirs" / "inside", 0}}},
      {"a folder of root's on the way",
       [&] {
         make(user.home / ".local", true, 0);
         make(data, true, 0);
         make(app, true, 0);
       },
       "Pelnira cannot start: " + (user.home / ".local").string() + " belongs to root",
       {{user.home / ".local", 0}, {app, 0}}},
      {"a link of the user's on the way, to a folder of root's",
       [&] {
         make(vault / "share" / "com.pelnira.app", true, 0);
         make(user.home / ".local", true);
         fs::create_symlink(vault / "share", data);
       },
       "",
       {{vault / "share" / "com.pelnira.app", 0}}},
      {"a file of root's with another name outside",
       [&] {
         make(user.home / ".local", true);
         make(data, true);
         make(app, true, 0);
         make(vault, true, 0);
         make(vault / "secret", false, 0);
         fs::create_hard_link(vault / "secret", app / "settings.json");
       },
       "is not a file Pelnira makes (the file has 2 names), so it is not given to " + who +
           ". Its folder is root's too: give the folder back (chown " + chown_to + ": " + app.string() +
           "), remove the file, then start again.",
       {{vault / "secret", 0}}},
      {"a named pipe of root's",
       [&] {
         make(user.home / ".local", true);
         make(data, true);
         make(app, true);
         // Made by the test running as root, the pipe is root's inside a folder of the user's.
         ASSERT_EQ(::mkfifo((app / "pipe").c_str(), 0600), 0);
       },
       "is not a file Pelnira makes (it is a named pipe), so it is not given to " + who +
           ". Remove it, then start again.",
       {{app / "pipe", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts over from the user's home and `config` alone; `user.home` and `tmp`
    // themselves stay.
    for (const auto& p : {user.home / ".local", config, run, vault}) fs::remove_all(p);
    make(config, true);
    c.setup();
    // `own_places` turns the paths into the places the program owns, and `give_back` returns them
    // to the user or refuses with a message.
    auto given = elevation::give_back(user, elevation::own_places(paths));
    if (c.refusal.empty()) {
      EXPECT_TRUE(given.ok()) << given.error();
    } else {
      ASSERT_FALSE(given.ok());
      EXPECT_NE(given.error().find(c.refusal), std::string::npos) << given.error();
    }
    // Owners are checked whether or not the start was refused, so a refusal must also leave
    // everything as it was.
    for (const auto& [path, uid] : c.owners) EXPECT_EQ(owner(path), uid) << path;
  }
}

}  // namespace
}  // namespace pelnira

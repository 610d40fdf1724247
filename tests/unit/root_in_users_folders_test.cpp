// Started as root with another user's folders (a home kept through sudo, a runtime folder that an
// earlier run of that user made), the program writes there only what that user could write, and
// as that user: the log, the store files, the stand-ins' files, the runtime folder's page address,
// instance lock and socket. A runtime folder it cannot claim so ends the start, with why.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>

#include "dev-service/dev_service.hpp"
#include "framework/file_scope.hpp"
#include "framework/log.hpp"
#include "framework/paths.hpp"
#include "framework/single_instance.hpp"
#include "framework/store.hpp"
#include "framework/window.hpp"
#include "platform/sim/machine_state.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/netns.hpp"
#include "test_support/program.hpp"
#include "test_support/temp_dir.hpp"

namespace pelnira {
namespace {

namespace fs = std::filesystem;
namespace flog = framework::log;

// A uid and gid with no account and no group: a user of the test's own.
uid_t unused_id() {
  for (uid_t id = 61100; id < 65000; ++id)
    if (!::getpwuid(id) && !::getgrgid(id)) return id;
  return 0;
}

struct FileState {
  std::string text;
  uid_t uid = 0;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};

void PrintTo(const FileState& f, std::ostream* os) {
  *os << "{" << ::testing::PrintToString(f.text) << ", uid " << f.uid << ", mode " << std::oct << f.mode << std::dec << "}";
}

FileState state_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {"(missing)", 0, 0};
  return {S_ISREG(st.st_mode) ? test::read_text(p) : std::string("(not a file)"), st.st_uid, st.st_mode & 07777};
}

// A user's home and runtime folder beside a folder of root's ("vault", root's alone) and one that
// others may read ("shared", 0755), each holding a file of root's.
class RootInUsersFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting for another user needs root";
    user = unused_id();
    ASSERT_NE(user, 0u);
    fs::permissions(tmp.path(), fs::perms(0755));
    for (const auto& [dir, mode] : {std::pair{vault(), 0700}, {shared(), 0755}}) {
      fs::create_directories(dir);
      fs::permissions(dir, fs::perms(mode));
      test::write_text(dir / "root.file", "root's own\n");
      fs::permissions(dir / "root.file", fs::perms(0644));
    }
    for (const auto& dir : {home(), run()}) {
      fs::create_directories(dir);
      ASSERT_EQ(::chown(dir.c_str(), user, user), 0);
    }
    before_ = root_files();
  }

  // What the user does in their own folders, as that user.
  void as_user(const std::string& script) {
    const std::string id = std::to_string(user);
    auto made = test::run({"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "sh", "-euc", script});
    ASSERT_EQ(made.status, 0) << made.output;
  }

  std::map<std::string, FileState> root_files() const {
    std::map<std::string, FileState> out;
    for (const auto& dir : {vault(), shared()}) {
      out[dir.string()] = {"(folder)", state_of(dir).uid, state_of(dir).mode};
      for (const auto& e : fs::directory_iterator(dir)) out[e.path().string()] = state_of(e.path());
    }
    return out;
  }
  // Root's files are as they were, and nothing new is in root's folders.
  void expect_root_files_untouched() const { EXPECT_EQ(root_files(), before_); }
  // Everything under the user's folders is the user's.
  void expect_all_the_users(const fs::path& top) const {
    for (const auto& e : fs::recursive_directory_iterator(top)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, user) << e.path();
      EXPECT_EQ(st.st_gid, user) << e.path();
    }
  }

  fs::path vault() const { return tmp.path() / "vault"; }
  fs::path shared() const { return tmp.path() / "shared"; }
  fs::path home() const { return tmp.path() / "home"; }
  fs::path run() const { return tmp.path() / "run"; }
  fs::path data() const { return home() / ".local" / "share" / "com.pelnira.app"; }
  fs::path runtime() const { return run() / "com.pelnira.app"; }
  static std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

  test::TempDir tmp;
  uid_t user = 0;
  std::map<std::string, FileState> before_;
};

TEST_F(RootInUsersFolders, TheLogIsWrittenAsTheUserOrNotAtAll) {
  const fs::path log_file = data() / "logs" / "pelnira.log";
  struct Case {
    std::string name, setup;
    bool written;
  };
  const std::vector<Case> cases = {
      {"the log file is a link to a file of root's",
       "mkdir -p " + q(log_file.parent_path()) + "; ln -s " + q(shared() / "root.file") + " " + q(log_file), false},
      {"the logs folder is a link to a folder of root's",
       "mkdir -p " + q(data()) + "; ln -s " + q(shared()) + " " + q(log_file.parent_path()), false},
      {"the data folder is a link to root's own folder",
       "mkdir -p " + q(data().parent_path()) + "; ln -s " + q(vault()) + " " + q(data()), false},
      {"the user's own folders, no log yet", "mkdir -p " + q(home() / ".local"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / ".local");
    as_user(c.setup);
    flog::Capture cap;
    flog::set_file(log_file);
    flog::info("t", "a line for the user's log");
    flog::info("t", "and another");
    flog::clear_file();
    expect_root_files_untouched();
    expect_all_the_users(home());
    if (c.written) {
      EXPECT_EQ(state_of(log_file).mode, 0600u);
      EXPECT_NE(test::read_text(log_file).find("and another"), std::string::npos);
    } else {
      // Said once, and the run goes on without the file.
      size_t said = 0;
      for (const auto& m : cap.messages(flog::Level::Warn)) said += m.starts_with("[log] this run writes no log file: ");
      EXPECT_EQ(said, 1u);
    }
  }
}

TEST_F(RootInUsersFolders, StoreAndStandInFilesAreTheUsers) {
  struct Case {
    std::string name, setup;
    bool written;
  };
  const std::vector<Case> cases = {
      {"the data folder is a link to root's own folder",
       "mkdir -p " + q(data().parent_path()) + "; ln -s " + q(vault()) + " " + q(data()), false},
      {"the data folder is a link to a folder of root's that others may read",
       "mkdir -p " + q(data().parent_path()) + "; ln -s " + q(shared()) + " " + q(data()), false},
      {"settings.json is a link to a file of root's",
       "mkdir -p " + q(data()) + "; ln -s " + q(shared() / "root.file") + " " + q(data() / "settings.json"), true},
      {"the user's own home, nothing in it yet", "true", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home() / ".local");
    as_user(c.setup);
    framework::StoreManager stores(data());
    auto settings = stores.open("settings.json");
    settings->set("k", 1);
    auto saved = settings->save();
    platform::sim::MachineState machine(data() / "sim");
    auto state = machine.read();
    EXPECT_EQ(saved.ok(), c.written) << (saved.ok() ? "" : saved.error());
    EXPECT_EQ(state.ok(), c.written) << (state.ok() ? "" : state.error());
    expect_root_files_untouched();
    expect_all_the_users(home());
    if (c.written) {
      EXPECT_EQ(state_of(data() / "settings.json").mode, 0600u);
      EXPECT_TRUE(fs::is_regular_file(data() / "sim" / "machine-state.json"));
    }
  }
}

// A file the user saved from the page into their own folder is theirs.
TEST_F(RootInUsersFolders, ASavedFileIsTheUsers) {
  as_user("mkdir -p " + q(home() / "Pictures"));
  const std::string png = "\x89PNG image";
  auto saved = framework::file_scope::write_file(
      (home() / "Pictures" / "shot.png").string(),
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(png.data()), png.size()), {home()});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(test::read_text(home() / "Pictures" / "shot.png"), png);
  expect_all_the_users(home());
}

TEST_F(RootInUsersFolders, TheRuntimeFolderIsClaimedAsTheUserOrRefused) {
  struct Case {
    std::string name, setup, refusal;  // no refusal: claimed
    bool page_address = true;          // written, as the user
  };
  const std::vector<Case> cases = {
      {"the runtime folder is a link to a folder of root's", "ln -s " + q(shared()) + " " + q(runtime()),
       "it is a symbolic link", false},
      {"the instance lock is a link to a file of root's",
       "mkdir -m 700 " + q(runtime()) + "; ln -s " + q(shared() / "root.file") + " " + q(runtime() / "instance.lock"),
       "open " + (runtime() / "instance.lock").string()},
      {"an earlier run of the user made the folder", "mkdir -m 700 " + q(runtime()), ""},
      {"nothing there yet", "true", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime());
    as_user(c.setup);
    std::promise<framework::Handover> handed;
    auto claimed = framework::SingleInstance::claim(runtime(), [&](framework::Handover h) { handed.set_value(h); });
    // The page address goes where the claim went, or nowhere.
    framework::AppPaths paths = framework::paths_under(tmp.path());
    auto windows = framework::make_headless_windows(paths);
    auto window = windows->create(framework::WindowConfig{}, "http://127.0.0.1:1/#token=t");
    expect_root_files_untouched();
    expect_all_the_users(run());
    EXPECT_EQ(window.ok(), c.page_address) << (window.ok() ? "" : window.error());
    if (!c.refusal.empty()) {
      ASSERT_FALSE(claimed.ok());
      EXPECT_NE(claimed.error().find(c.refusal), std::string::npos) << claimed.error();
      continue;
    }
    ASSERT_TRUE(claimed.ok()) << claimed.error();
    ASSERT_TRUE((*claimed)->primary());
    for (const char* name : {"instance.lock", "instance.sock", "page-url"})
      EXPECT_TRUE(fs::exists(fs::symlink_status(runtime() / name))) << name;
    EXPECT_EQ(state_of(runtime()).mode, 0700u);
    // A start by the user themself (their link opened) reaches the instance root started.
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
        ::_exit(2);
      auto second = framework::SingleInstance::claim(runtime(), nullptr);
      if (!second.ok() || (*second)->primary()) ::_exit(3);
      ::_exit((*second)->hand_over({{"pelnira://join?code=7"}, "/"}).ok() ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto got = handed.get_future();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(got.get().args, std::vector<std::string>{"pelnira://join?code=7"});
    windows.reset();
    claimed->reset();
    EXPECT_FALSE(fs::exists(runtime() / "page-url"));
  }
}

// The whole program, started as root the sudo -E way: it runs as the user in their folders, or
// it does not start and says why.
TEST_F(RootInUsersFolders, TheProgramRunsInTheUsersFoldersOrSaysWhyNot) {
  const fs::path sim = tmp.path() / "sim";
  fs::create_directories(sim);
  ASSERT_EQ(::chown(sim.c_str(), user, user), 0);
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());
  test::Program program(tmp.path(), svc.base_url());

  // A runtime folder that leads into root's: the start ends, naming it.
  as_user("ln -s " + q(shared()) + " " + q(runtime()));
  ASSERT_TRUE(program.launch().ok());
  auto ended = program.wait_exit(std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value()) << program.output();
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 1) << program.output();
  EXPECT_NE(program.output().find("Pelnira cannot start: the runtime folder " + runtime().string() +
                                  " cannot be claimed safely (it is a symbolic link). Remove it, or set "
                                  "XDG_RUNTIME_DIR to a folder of your own, then start again."),
            std::string::npos)
      << program.output();
  expect_root_files_untouched();

  // A runtime folder that an earlier run of the user made, with a journal of routes from an earlier
  // boot: claimed as the user, and the journal is read and taken back.
  fs::remove(runtime());
  as_user("mkdir -m 700 " + q(runtime()) + "; printf '%s' '{\"routes\":[{\"destination\":\"192.0.2.10\",\"mask\":"
          "\"255.255.255.255\",\"gateway\":\"192.0.2.1\",\"boot\":\"an-earlier-boot\",\"netns\":\"1:1\"}]}' > " +
          q(runtime() / "routes.json"));
  ASSERT_TRUE(program.start().ok()) << program.output();
  EXPECT_TRUE(test::eventually([&] { return !fs::exists(runtime() / "routes.json"); }, std::chrono::seconds(10)))
      << program.output();
  // Signed in, the stand-ins keep the sealed credential and its key: in the user's folders too.
  auto client = program.connect();
  ASSERT_TRUE(client.ok()) << client.error();
  auto signed_in = test::sign_in_through_website(**client, svc.base_url());
  ASSERT_TRUE(signed_in.ok()) << signed_in.error() << "\n" << program.output();
  EXPECT_TRUE(fs::exists(sim / "credentials")) << program.output();
  EXPECT_TRUE(test::eventually([&] { return fs::exists(data() / "logs" / "pelnira.log"); }, std::chrono::seconds(10)));
  for (const char* name : {"instance.lock", "instance.sock", "page-url"})
    EXPECT_TRUE(fs::exists(fs::symlink_status(runtime() / name))) << name;
  EXPECT_TRUE(program.stop().has_value()) << program.output();
  expect_root_files_untouched();
  expect_all_the_users(home());
  expect_all_the_users(run());
  expect_all_the_users(sim);
}

}  // namespace
}  // namespace pelnira

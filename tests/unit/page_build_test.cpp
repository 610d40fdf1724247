// scripts/build-page as scripts/run has it build the page: what Vite says of a build that
// succeeds (its chunk-size warning) goes to the run's log and not to the terminal, and a build
// that fails still shows why. On a copy of the page's sources, with the tree's packages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "test_support/files.hpp"
#include "test_support/netns.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
const fs::path kPageSource = fs::path(PELNIRA_TEST_DATA_DIR).parent_path().parent_path();

}  // namespace

TEST(PageBuild, WarningsGoToTheRunsLogAndErrorsToTheTerminal) {
  if (!fs::exists(kPageSource / "frontend" / "node_modules" / ".bin" / "vite")) GTEST_SKIP() << "the page's packages are not installed";
  struct Case {
    const char* name;
    const char* appended;  // to the page's entry file
    int status;
    const char* shown;   // on the terminal
    const char* logged;  // in the log
  };
  const Case cases[] = {
      {"a build that succeeds", "", 0, "", "Some chunks are larger than 500 kB"},
      {"a build that fails", "\nexport const broken = ;\n", 1, "Unexpected token", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pelnira::test::TempDir dir;
    const fs::path tree = dir.path() / "tree";
    fs::create_directories(tree / "scripts");
    fs::create_directories(tree / "frontend");
    fs::copy_file(kPageSource / "scripts" / "build-page", tree / "scripts" / "build-page");
    for (const char* f : {"src", "public", "index.html", "package.json", "package-lock.json", "vite.config.ts", "tsconfig.json"})
      fs::copy(kPageSource / "frontend" / f, tree / "frontend" / f, fs::copy_options::recursive);
    fs::create_directory_symlink(kPageSource / "frontend" / "node_modules", tree / "frontend" / "node_modules");
    const fs::path entry = tree / "frontend" / "src" / "main.tsx";
    pelnira::test::write_text(entry, pelnira::test::read_text(entry) + c.appended);
    const fs::path log = dir.path() / "run.log";
    pelnira::test::write_text(log, "");

    const auto r = pelnira::test::run({"env", "PELNIRA_PAGE_BUILD_LOG=" + log.string(), "bash",
                                       (tree / "scripts" / "build-page").string(), (dir.path() / "dist").string()});
    const std::string logged = pelnira::test::read_text(log);
    EXPECT_EQ(r.status, c.status) << r.all;
    EXPECT_NE(r.all.find(c.shown), std::string::npos) << r.all;
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    EXPECT_EQ(r.all.find("Some chunks are larger"), std::string::npos) << r.all;
    if (c.status == 0) EXPECT_TRUE(fs::exists(dir.path() / "dist" / "index.html"));
  }
}

// The build's own settings as a plain configure of the source tree makes them: which key a build
// trusts for updates, and the list of installed files the build folder gets, which a first update
// needs. One build folder of the test's own, configured again as a developer would.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "dev-service/update_signing.hpp"
#include "framework/update/program_folder.hpp"
#include "test_support/files.hpp"
#include "test_support/netns.hpp"
#include "test_support/temp_dir.hpp"

namespace pelnira {
namespace {

namespace fs = std::filesystem;

// The value of a cache entry of the build folder, or "(none)".
std::string cached(const fs::path& build, const std::string& name) {
  std::ifstream in(build / "CMakeCache.txt");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return line.substr(line.find('=') + 1);
  return "(none)";
}

TEST(BuildSettings, DevelopmentBuildsTrustTheTestKeyHoweverConfiguredAndTheBuildFolderIsAnInstall) {
  test::TempDir dir;
  const fs::path build = dir.path() / "build";
  const std::string test_key = dev_service::public_key_file_base64(dev_service::stand_in_signing_key());
  // The quick parts only: neither the tests nor the page are configured.
  auto configure = [&](std::vector<std::string> settings) {
    std::vector<std::string> argv = {"cmake", "-S", PELNIRA_SOURCE_DIR, "-B", build.string(), "-G", "Ninja",
                                     "-DPELNIRA_BUILD_TESTS=OFF", "-DPELNIRA_EMBED_PAGE=OFF"};
    argv.insert(argv.end(), settings.begin(), settings.end());
    auto r = test::run(argv);
    EXPECT_EQ(r.status, 0) << r.all;
  };
  struct Step {
    const char* what;
    std::vector<std::string> settings;
    std::string key;
  } steps[] = {
      {"a plain debug configure", {"-DCMAKE_BUILD_TYPE=Debug"}, test_key},
      {"the same folder as a release", {"-DCMAKE_BUILD_TYPE=Release"}, ""},
      {"as the sanitizers' build", {"-DCMAKE_BUILD_TYPE=Sanitize"}, test_key},
      {"a key of its own", {"-DCMAKE_BUILD_TYPE=Release", "-DPELNIRA_UPDATER_PUBKEY=a2V5"}, "a2V5"},
      {"the key of its own through a change of build type", {"-DCMAKE_BUILD_TYPE=Debug"}, "a2V5"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    configure(step.settings);
    EXPECT_EQ(cached(build, "PELNIRA_UPDATER_PUBKEY"), step.key);
  }

  // The build folder's list names the program's own files, as an install leaves them; one an
  // update wrote since is not written over.
  auto r = test::run({"cmake", "--build", build.string(), "--target", "pelnira_install_list"});
  ASSERT_EQ(r.status, 0) << r.all;
  auto listed = framework::program_folder::read_manifest(build);
  ASSERT_TRUE(listed.ok()) << listed.error();
  EXPECT_EQ(listed->version, "0.23.0");
  EXPECT_EQ(listed->files.front(), "pelnira");
  EXPECT_NE(std::find(listed->files.begin(), listed->files.end(), "pelnira-crash-monitor"), listed->files.end());
  EXPECT_TRUE(listed->folders.empty());
  auto updated = *listed;
  updated.version = "0.99.0";
  ASSERT_TRUE(framework::program_folder::write_manifest(build, updated).ok());
  r = test::run({"cmake", "--build", build.string(), "--target", "pelnira_install_list"});
  ASSERT_EQ(r.status, 0) << r.all;
  EXPECT_EQ(framework::program_folder::read_manifest(build)->version, "0.99.0");
}

}  // namespace
}  // namespace pelnira

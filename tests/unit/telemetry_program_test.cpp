// The real program, started headless against the stand-in service: its first beat carries
// "app_start" first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dev-service/dev_service.hpp"
#include "framework/bridge_client.hpp"
#include "platform/sim/credentials_sim.hpp"
#include "platform/sim/data_protection_sim.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace pelnira;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST(TelemetryProgram, FirstEventTheServiceReceivesIsAppStart) {
  test::TempDir dir;
  dev_service::DevService svc;
  ASSERT_TRUE(svc.start().ok());

  // Signed in earlier: the refresh credential is in the user's store.
  const fs::path sim_root = dir.path() / "sim";
  auto protection = std::make_shared<platform::sim::SimDataProtection>(sim_root / "protect", ::getuid());
  platform::sim::SimCredentialVault vault(sim_root / "credentials", ::getuid(), protection);
  ASSERT_TRUE(vault.write("Pelnira", "device-refresh", svc.issue_refresh_token()).ok());

  fs::create_directories(dir.path() / "work");
  const fs::path out_file = dir.path() / "stdout.txt";
  std::string exe = std::string(PELNIRA_BINARY_DIR) + "/pelnira";
  std::vector<std::string> env_text = {
      "HOME=" + (dir.path() / "home").string(),
      "XDG_DATA_HOME=" + (dir.path() / "home" / ".local" / "share").string(),
      "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
      "PELNIRA_HEADLESS=1",
      "PELNIRA_SIM_ROOT=" + sim_root.string(),
      "PELNIRA_API_URL=" + svc.base_url(),
      "PATH=/usr/bin:/bin",
      "ASAN_OPTIONS=detect_leaks=0",
  };
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {exe.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addchdir_np(&fa, (dir.path() / "work").c_str());
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      int status = 0;
      for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) != pid; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
      }
    }
  } stop{pid};

  const fs::path page_url = dir.path() / "run" / "com.pelnira.app" / "page-url";
  for (int i = 0; i < 500 && !fs::exists(page_url); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(page_url)) << slurp(out_file);
  auto address = framework::parse_page_url(slurp(page_url));
  ASSERT_TRUE(address.ok()) << address.error();
  auto client = framework::BridgeClient::connect(*address);
  ASSERT_TRUE(client.ok()) << client.error();

  // What the page does once signed in.
  auto r = (*client)->call("telemetry_beat", {{"token", ""}, {"isFinal", false}});
  ASSERT_TRUE(r.ok()) << r.error() << "\n" << slurp(out_file);
  EXPECT_TRUE(r->is_null());

  auto beats = svc.requests("POST", "/telemetry/beat");
  ASSERT_EQ(beats.size(), 1u);
  const util::json events = beats[0].json()["events"];
  ASSERT_FALSE(events.empty()) << beats[0].body;
  EXPECT_EQ(events[0]["type"], "app_start");
  EXPECT_EQ(events[0]["payload"], util::json::object());
  EXPECT_EQ(beats[0].json()["session"]["appVersion"], "0.23.0");
}

#pragma once
// A game of one run's own. A connect looks for the game by executable name among the running
// processes, and the programs its driver attaches at the cgroup root act for every process on the
// machine: a test's game has a name no other run's process has, so neither run finds the other's.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include <fmt/format.h>

#include "framework/page/bridge_client.hpp"
#include "test_support/eventually.hpp"
#include "util/json.hpp"

namespace pelnira::test {

// "game-<pid>-<random>": the pid keeps runs alive at once apart, the random part a run that
// reuses an earlier run's pid.
inline std::string unique_game_stem() {
  std::random_device random;
  return fmt::format("game-{}-{:08x}", ::getpid(), random());
}

inline std::string unique_game_name() { return unique_game_stem() + ".exe"; }

struct TestGame {
  std::string id;        // in the catalogue and the user's list
  std::string name;      // as the page shows it
  std::string exe_name;  // what a connect looks for
  std::filesystem::path path;

  // The stand-in service's catalogue entry for it.
  util::json catalogue_entry() const {
    return {{"id", id}, {"name", name}, {"status", "active"}, {"exeName", exe_name}, {"sources", util::json::array()}};
  }
};

// Lays the game out under `dir` as a copy of `program` (a long-running one for a game that only
// has to be found).
inline TestGame make_game(const std::filesystem::path& dir, const std::filesystem::path& program = "/bin/sleep") {
  const std::string stem = unique_game_stem();
  TestGame game{stem, "Test Game " + stem.substr(5), stem + ".exe", {}};
  game.path = dir / "Games" / game.name / game.exe_name;
  std::filesystem::create_directories(game.path.parent_path());
  std::filesystem::copy_file(program, game.path);
  return game;
}

// Once the service's catalogue is in, adds the game to the user's list, where it must then be
// the only enabled app. Empty when it is, otherwise what failed.
inline std::string enable_game(framework::BridgeClient& client, const TestGame& game) {
  const bool catalogued = eventually(
      [&] {
        auto apps = client.call("get_master_apps");
        return apps.ok() && apps->dump().find(game.exe_name) != std::string::npos;
      },
      std::chrono::seconds(15));
  if (!catalogued) return "the service's catalogue never arrived";
  if (auto added = client.call("add_user_app", {{"id", game.id}}); !added.ok()) return "add_user_app: " + added.error();
  auto rows = client.call("get_user_apps");
  if (!rows.ok()) return "get_user_apps: " + rows.error();
  util::json enabled = util::json::array();
  for (const auto& row : *rows)
    if (row.value("enabled", false)) enabled.push_back(row.value("id", ""));
  if (enabled != util::json::array({game.id})) return "the user's enabled apps: " + enabled.dump();
  return {};
}

}  // namespace pelnira::test

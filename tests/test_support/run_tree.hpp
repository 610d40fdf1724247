#pragma once
// scripts/run from a tree of the tests' own: a copy of the scripts and the page's package files
// with the build's programs in its build folder, and stand-ins for the install and build steps,
// which find nothing to do. Its world's namespaces and sockets are named for the run's pid.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>

#include "test_support/files.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/netns.hpp"

namespace pelnira::test {

// The stand-ins: apt's tools (every package is there), npm (its install leaves its mark in the
// page's packages, as whoever runs it) and the build (nothing to do).
struct RunTree {
  std::filesystem::path root;
  std::filesystem::path bin;

  RunTree(const std::filesystem::path& at, const std::filesystem::path& tools) : root(at), bin(tools) {
    namespace fs = std::filesystem;
    const fs::path source = PELNIRA_SOURCE_DIR, build = PELNIRA_BINARY_DIR;
    fs::create_directories(root / "frontend");
    fs::create_directories(root / "build" / "debug");
    fs::copy(source / "scripts", root / "scripts", fs::copy_options::recursive);
    for (const char* f : {"package.json", "package-lock.json"}) fs::copy_file(source / "frontend" / f, root / "frontend" / f);
    fs::copy_file(source / "CMakePresets.json", root / "CMakePresets.json");
    for (const char* f : {"build.ninja", "CMakeCache.txt"}) write_text(root / "build" / "debug" / f, "");
    for (const char* p : {"pelnira", "pelnira-crash-monitor", "pelnira-gui.so", "pelnira-dev-service", "linkem",
                          "pelnira-demo-game", "pelnira-demo-game-server"})
      fs::copy_file(build / p, root / "build" / "debug" / p);
    fs::create_directories(bin);
    tool("dpkg-query", "printf 'install ok installed'\n");
    // Either would mean an install or a build: recorded, and failed.
    for (const char* t : {"apt-get", "cmake"}) tool(t, std::string("echo \"") + t + " $*\" >>" + calls().string() + "\nexit 1\n");
    tool("npm", "case \"$1\" in\n  config) echo https://registry.npmjs.org/ ;;\n"
         "  ci) mkdir -p node_modules && echo '{}' >node_modules/.package-lock.json ;;\nesac\n");
    // Ninja keeps its log in the build folder, as whoever runs it.
    tool("ninja", "touch build/debug/.ninja_log\necho 'ninja: no work to do.'\n");
  }
  void tool(const std::string& name, const std::string& body) const {
    write_text(bin / name, "#!/bin/sh\n" + body);
    ::chmod((bin / name).c_str(), 0755);
  }
  // What the stand-ins for an install or a build were asked to do (no file: nothing).
  std::filesystem::path calls() const { return bin.parent_path() / "calls"; }
  std::filesystem::path script() const { return root / "scripts" / "run"; }
};

// What a run here lacks to build its world (as root): wireguard-go and wg, and curl, with which
// the tests reach the stand-in; empty when nothing.
inline std::string missing_for_a_world() {
  const std::string tools = missing_tools({"wireguard-go", "wg", "curl"});
  return tools.empty() ? tools : "the world needs " + tools;
}

// The first group of `pattern`'s first match in what a run printed; empty when none matched.
inline std::string first_group(const std::string& text, const std::string& pattern) {
  std::smatch m;
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : std::string();
}

// What is left of the world of run `run`: its namespaces and its relays' sockets, one a line. (ip
// says "Peer netns reference is invalid" of a namespace that another run removes meanwhile.)
inline std::string world_left(pid_t run) {
  const std::string id = std::to_string(run);
  return test::run({"sh", "-c", "ip netns list 2>/dev/null | grep '^pelnira-run-" + id + "-'; ls /var/run/wireguard 2>/dev/null | grep '^pnr" + id + "w'"})
      .output;
}

// Removes what a failed run left of its world: the processes in its namespaces, the namespaces
// and the relays' sockets.
inline void remove_world_of_run(pid_t run) {
  const std::string prefix = "pelnira-run-" + std::to_string(run) + "-";
  std::istringstream names(test::run({"ip", "netns", "list"}).output);
  for (std::string line; std::getline(names, line);) {
    const std::string ns = line.substr(0, line.find(' '));
    if (!ns.starts_with(prefix)) continue;
    std::istringstream pids(test::run({"ip", "netns", "pids", ns}).output);
    for (pid_t pid; pids >> pid;) ::kill(pid, SIGKILL);
    test::run({"ip", "netns", "del", ns});
  }
  test::run({"sh", "-c", "rm -f /var/run/wireguard/pnr" + std::to_string(run) + "w*.sock"});
}

}  // namespace pelnira::test

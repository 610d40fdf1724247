// What the program costs while it waits. One run: the program headless in a namespace of its
// own, signed in against the stand-in service with the game enabled and running, connected to
// wireguard-go as the relay (the network tests' topology), then left idle. Reported: RSS and PSS
// of every process the program started (itself, its crash monitor, anything else of its tree),
// and for all of them together the CPU time and the wake-ups (context switches, voluntary or
// not, of all their threads) per minute of the idle window, with the threads that spent it.
// Also the time of one walk of this machine's /proc: the first (nothing known yet) and a later
// one (the monitor's every few seconds).
//
// PELNIRA_BENCH_IDLE_SECONDS sets the idle window (default 20). PELNIRA_BENCH_PROGRAM_DIR: a
// folder holding another build's program (and whatever lies beside it there) to measure instead
// of this build's. Run with --benchmark_repetitions=3 for medians. The idle run needs root and
// wireguard-go; it is skipped otherwise.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "dev-service/dev_service.hpp"
#include "platform/sim/process_list.hpp"
#include "side_by_side.hpp"
#include "test_support/program.hpp"
#include "test_support/relay_topology.hpp"
#include "test_support/test_game.hpp"
#include "util/base64.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pelnira::test::RelayTopology;

namespace {

// The processes below `root` (itself included): pid to its parent's, from every stat.
std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::ifstream f(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    const auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    rest >> state >> ppid;
    parent[pid] = ppid;
  }
  std::vector<pid_t> out{root};
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& [pid, pp] : parent)
      if (pp == out[i]) out.push_back(pid);
  return out;
}

// A "Name:   value kB"-style figure of a /proc file, or -1.
double field_of(const fs::path& file, const std::string& name) {
  std::ifstream f(file);
  for (std::string line; std::getline(f, line);)
    if (line.rfind(name + ":", 0) == 0) return std::atof(line.c_str() + name.size() + 1);
  return -1;
}

// CPU seconds and context switches of all threads of a process.
struct Usage {
  double cpu = 0, switches = 0;
};
Usage usage_of(pid_t pid) {
  Usage u;
  u.cpu = pelnira::bench::threads_cpu(pid);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    u.switches += std::max(0.0, field_of(task.path() / "status", "voluntary_ctxt_switches")) +
                  std::max(0.0, field_of(task.path() / "status", "nonvoluntary_ctxt_switches"));
  return u;
}
// CPU seconds of each thread of the processes, by process and thread name.
std::map<std::string, double> thread_cpu(const std::vector<pid_t>& pids) {
  std::map<std::string, double> out;
  for (pid_t pid : pids) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      std::ifstream schedstat(task.path() / "schedstat");
      double ns = 0;
      if (schedstat >> ns) out[std::to_string(pid) + " " + name] += ns / 1e9;
    }
  }
  return out;
}

Usage usage_of(const std::vector<pid_t>& pids) {
  Usage sum;
  for (pid_t p : pids) {
    auto u = usage_of(p);
    sum.cpu += u.cpu;
    sum.switches += u.switches;
  }
  return sum;
}

std::string exe_name(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? "?" : target.filename().string();
}

// The program folder as an install lays it out, from this build or PELNIRA_BENCH_PROGRAM_DIR.
fs::path install(const fs::path& folder) {
  const char* other = std::getenv("PELNIRA_BENCH_PROGRAM_DIR");
  return pelnira::test::install_program(folder, other && *other ? fs::path(other) : fs::path(PELNIRA_BINARY_DIR));
}

// Connected and idle: see the top of the file.
void BM_IdleConnected(benchmark::State& state) {
  if (geteuid() != 0) return state.SkipWithError("needs root (namespaces, TUN)");
  if (pelnira::test::run({"wireguard-go", "--version"}).status != 0) return state.SkipWithError("wireguard-go is not installed");
  const int idle = pelnira::bench::env_count("PELNIRA_BENCH_IDLE_SECONDS", 20);
  for (auto _ : state) {
    RelayTopology topo;
    if (auto why = topo.setup(); !why.empty()) return state.SkipWithError(why.c_str());
    const fs::path exe = install(topo.dir() / "Program Files" / "Pelnira");
    const auto game = pelnira::test::make_game(topo.dir());
    auto scenario = pelnira::dev_service::Scenario::demo();
    auto& first = scenario.data["servers"][0];
    first["endpoint"] = std::string(RelayTopology::kRelayOuter) + ":" + std::to_string(RelayTopology::kRelayPort);
    first["publicKey"] = pelnira::util::base64_encode(topo.relay_public());
    first["assignedIp"] = "10.99.0.1";
    scenario.data["apps"] = pelnira::util::json::array({game.catalogue_entry()});
    const std::string server_id = first["id"];

    std::string failure = topo.ours().in([&]() -> std::string {
      pelnira::dev_service::DevService svc(scenario);
      if (!svc.start().ok()) return "stand-in service did not start";
      pelnira::test::Program program(topo.dir() / "player", svc.base_url(), exe);
      auto connected = pelnira::test::start_and_connect(program);
      if (!connected.ok()) return connected.error();
      auto& client = **connected;
      auto user_id = pelnira::test::sign_in_through_website(client, svc.base_url());
      if (!user_id.ok()) return user_id.error();
      if (auto enabled = pelnira::test::enable_game(client, game); !enabled.empty()) return enabled;
      auto pub = client.call("init_device", {{"clerkUserId", *user_id}, {"token", ""}});
      if (!pub.ok()) return "init_device: " + pub.error();
      auto servers = client.call("sync_servers", {{"token", ""}});
      if (!servers.ok()) return "sync_servers: " + servers.error();
      auto pub_bytes = pelnira::util::base64_decode(pub->get<std::string>());
      if (!pub_bytes.ok() || pub_bytes->size() != 32) return "device key " + pub->dump();
      pelnira::wireguard::crypto::Key device_pub{};
      std::copy(pub_bytes->begin(), pub_bytes->end(), device_pub.begin());
      if (!topo.configure_relay(device_pub)) return "relay configuration";
      pelnira::test::Child game_process({game.path.string(), "600"});
      if (!game_process.started()) return "the game did not start";
      auto up = client.call("connect_tunnel", {{"token", ""}, {"serverId", server_id}}, 30s);
      if (!up.ok()) return "connect_tunnel: " + up.error() + "\n" + program.output();
      connected->reset();  // the page's connection goes, as when the window is closed

      // Settled: the connect's own work is over before the window opens.
      std::this_thread::sleep_for(3s);
      const auto pids = process_tree(program.pid());
      const Usage before = usage_of(pids);
      const auto threads_before = thread_cpu(pids);
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(std::chrono::seconds(idle));
      const Usage after = usage_of(pids);
      const auto threads_after = thread_cpu(pids);
      const double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 60;

      // Where the idle CPU goes: the threads that spent any, most first.
      std::vector<std::pair<double, std::string>> spent;
      for (const auto& [name, cpu] : threads_after) {
        const auto was = threads_before.find(name);
        const double d = cpu - (was == threads_before.end() ? 0 : was->second);
        if (d > 0) spent.emplace_back(d * 1000 / minutes, name);
      }
      std::sort(spent.rbegin(), spent.rend());
      for (const auto& [ms, name] : spent) std::printf("  %8.1f ms/min  %s\n", ms, name.c_str());
      double total_pss = 0;
      std::printf("%-8s %-24s %10s %10s\n", "pid", "process", "RSS kB", "PSS kB");
      for (pid_t p : pids) {
        const fs::path rollup = "/proc/" + std::to_string(p) + "/smaps_rollup";
        const double rss = field_of(rollup, "Rss"), pss = field_of(rollup, "Pss");
        std::printf("%-8d %-24s %10.0f %10.0f\n", p, exe_name(p).c_str(), rss, pss);
        total_pss += pss;
        const std::string role = p == program.pid() ? "program" : pids.size() == 2 ? "monitor" : "child" + std::to_string(p);
        state.counters[role + "_rss_kB"] = rss;
        state.counters[role + "_pss_kB"] = pss;
      }
      state.counters["processes"] = static_cast<double>(pids.size());
      state.counters["all_pss_kB"] = total_pss;
      state.counters["cpu_ms_per_min"] = (after.cpu - before.cpu) * 1000 / minutes;
      state.counters["wakeups_per_min"] = (after.switches - before.switches) / minutes;
      return {};
    });
    if (!failure.empty()) return state.SkipWithError(failure.c_str());
  }
}
BENCHMARK(BM_IdleConnected)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// One walk of this machine's /proc for the names of the enabled apps, as the process monitor
// makes it every few seconds: the list keeps what it learnt at the walks before.
void BM_ProcessWalk(benchmark::State& state) {
  pelnira::platform::sim::ProcProcessList list;
  const std::set<std::string> names = {pelnira::test::unique_game_name()};
  (void)list.snapshot_named(names);
  for (auto _ : state) benchmark::DoNotOptimize(list.snapshot_named(names));
  state.counters["processes"] = static_cast<double>(list.snapshot().size());
}
BENCHMARK(BM_ProcessWalk)->Unit(benchmark::kMicrosecond);

// The first walk of a list: every process's executable is read.
void BM_ProcessWalkFirst(benchmark::State& state) {
  const std::set<std::string> names = {pelnira::test::unique_game_name()};
  for (auto _ : state) {
    pelnira::platform::sim::ProcProcessList list;
    benchmark::DoNotOptimize(list.snapshot_named(names));
  }
}
BENCHMARK(BM_ProcessWalkFirst)->Unit(benchmark::kMicrosecond);

}  // namespace

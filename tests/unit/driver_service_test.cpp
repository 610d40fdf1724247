/*
 * Checks the bootstrap, start, stop and installed-check routines for a kernel driver service
 * against a simulated machine. MachineState keeps the simulated state under a temp directory, and
 * the registry and SimProcessRunner both work on it. This lets an sc.exe create run through the
 * runner become an ImagePath the registry can read back. Recorder wraps the runner and logs every
 * command line, so tests can assert exact sequences. Scripted replaces the runner with canned tool
 * outputs keyed by program and first argument. Log capture checks the info and warning texts each
 * routine writes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "framework/log.hpp"
#include "platform/sim/registry.hpp"
#include "platform/sim/net/windows_tools.hpp"
#include "platform/sim/net/callout_driver.hpp"
#include "services/tunnel/wfp_callout/driver_service.hpp"
#include "test_support/fake_driver.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira::platform;
using namespace pelnira::services::tunnel::wfp_callout;
using pelnira::framework::log::Capture;
using Level = pelnira::framework::log::Level;

namespace {

// Records every run and hands it to the next runner.
struct Recorder : ProcessRunner {
  // The runner that actually answers; Recorder only observes and forwards.
  std::shared_ptr<ProcessRunner> next;
  std::vector<std::vector<std::string>> calls;
  explicit Recorder(std::shared_ptr<ProcessRunner> n) : next(std::move(n)) {}
  // The program and its arguments are stored as one vector, so a test compares a whole command
  // line in a single equality.
  pelnira::util::Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
    std::vector<std::string> call{program};
    call.insert(call.end(), args.begin(), args.end());
    calls.push_back(call);
    return next->run(program, args);
  }
};

// Answers by the first two words of the call ("sc.exe create", "netsh advfirewall"); missing: spawn failure.
struct Scripted : ProcessRunner {
  std::map<std::string, ProcessOutput> answers;
  // The key is the program plus its first argument only, so "sc.exe create" and "sc.exe config"
  // differ but every netsh call shares the key "netsh advfirewall". An unknown key returns the
  // same text a failed process spawn would give.
  pelnira::util::Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
    auto it = answers.find(program + " " + (args.empty() ? "" : args[0]));
    if (it == answers.end()) return pelnira::util::err("The system cannot find the file specified. (os error 2)");
    return it->second;
  }
};

ProcessOutput out(int code, std::string text, std::string err = {}) {
  ProcessOutput o;
  o.exit_code = code;
  o.stdout_text = std::move(text);
  o.stderr_text = std::move(err);
  return o;
}

struct DriverService : testing::Test {
  pelnira::test::TempDir dir;
  // Both the registry and the process runner read and write this one state, which is why
  // image_path and rule_count see what earlier tool calls did.
  std::shared_ptr<sim::MachineState> machine = std::make_shared<sim::MachineState>(dir.path() / "sim");
  std::shared_ptr<sim::SimRegistry> registry = std::make_shared<sim::SimRegistry>(machine);
  sim::NetworkAdapters adapters;
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>(
      std::make_shared<sim::SimProcessRunner>(machine, std::make_shared<ChildProcessRunner>(), adapters));
  std::filesystem::path exe = dir.path() / "app" / "pelnira.exe";
  std::filesystem::path driver = dir.path() / "app" / "callout-driver" / "ProtonVPN.CalloutDriver.sys";
  // The form the service is created with and that image_path is compared against: the NT prefix
  // followed by the driver's file path.
  std::string expected = "\\??\\" + driver.string();

  DriverServiceEnv env() {
    auto path = exe;
    // The exe path comes through a callback returning a Result, which lets a test supply one that
    // fails.
    return DriverServiceEnv{recorder, registry, [path] { return pelnira::util::Result<std::filesystem::path>(path); }};
  }
  // Only the file's existence matters; its content is arbitrary.
  void ship_driver() {
    std::filesystem::create_directories(driver.parent_path());
    std::ofstream(driver) << "sys";
  }
  std::string image_path() {
    auto key = registry->open_key(RegistryHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\ProtonVPNCallout",
                                  RegistryAccess::Read);
    // An empty string stands for no service key at all.
    return key.ok() ? (*key)->read_string("ImagePath").value() : "";
  }
  size_t rule_count() {
    auto s = machine->read();
    // Rules live in the simulated state under firewall.rules; a machine that never had a rule has
    // no firewall entry.
    return s->contains("firewall") ? (*s)["firewall"]["rules"].size() : 0;
  }
};

// The presence check bootstrap makes for the first rule; a second launch runs only this command.
const std::vector<std::string> kShowRule = {"netsh", "advfirewall", "firewall", "show", "rule",
                                            "name=Pelnira ICMP Echo Reply In"};

}  // namespace

// The prefix is removed even when repeated, surrounding spaces and quotes are trimmed, and ASCII
// letters are lowercased. Non-ASCII letters are left alone, so "Ä" stays as it is. An empty input
// gives an empty output.
TEST(DriverServicePaths, StripNtPathPrefix) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"\\??\\C:\\Pelnira\\Driver.sys", "c:\\pelnira\\driver.sys"},
               {"  \"\\??\\\\??\\C:\\X.SYS\"  ", "c:\\x.sys"},
               {"C:\\X.sys", "c:\\x.sys"},
               {"\"\"C:\\Ä.sys\"", "c:\\Ä.sys"},
               {"", ""}};
  for (auto& c : cases) EXPECT_EQ(strip_nt_path_prefix(c.in), c.out) << c.in;
}

// With no driver file, bootstrap runs no command at all and logs one line. A later start then
// fails with sc's own error text, since no service was ever created.
TEST_F(DriverService, NoDriverFileSkipsEverything) {
  Capture cap;
  bootstrap_driver_service(env());
  EXPECT_TRUE(recorder->calls.empty());
  EXPECT_EQ(cap.messages(), std::vector<std::string>{"[wfp_callout] bootstrap: no driver at " + driver.string() +
                                                     ", skipping"});
  // With no service installed, a connect's first step fails.
  auto r = ensure_driver_service_running(env());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("Failed to start ProtonVPNCallout: [SC] StartService: OpenService FAILED 1060:", 0), 0u)
      << r.error();
}

// On a first launch the service is created and the first rule's check finds nothing. After that,
// each of the three rules gets a delete followed by an add, giving eight calls: create, show, then
// three delete/add pairs. On a second launch the service is judged healthy from the registry
// alone, so the show-rule check is the only command run.
TEST_F(DriverService, FirstLaunchCreatesServiceAndRulesThenSecondLaunchOnlyChecks) {
  ship_driver();
  {
    Capture cap;
    bootstrap_driver_service(env());
    ASSERT_GE(recorder->calls.size(), 2u);
    EXPECT_EQ(recorder->calls[0],
              (std::vector<std::string>{"sc.exe", "create", "ProtonVPNCallout", "type=", "kernel", "start=", "demand",
                                        "binPath=", expected, "group=", "NDIS", "depend=", "TCPIP", "DisplayName=",
                                        "ProtonVPN Callout"}));
    EXPECT_EQ(recorder->calls[1], kShowRule);
    ASSERT_EQ(recorder->calls.size(), 8u);
    EXPECT_EQ(recorder->calls[2], (std::vector<std::string>{"netsh", "advfirewall", "firewall", "delete", "rule",
                                                            "name=Pelnira ICMP Echo Reply In"}));
    EXPECT_EQ(recorder->calls[7],
              (std::vector<std::string>{"netsh", "advfirewall", "firewall", "add", "rule",
                                        "name=Pelnira ICMP Time Exceeded In", "dir=in", "action=allow",
                                        "protocol=icmpv4:11,any"}));
    EXPECT_EQ(cap.messages(), (std::vector<std::string>{"[wfp_callout] bootstrap: creating driver service",
                                                        "[wfp_callout] bootstrap: driver service created",
                                                        "[wfp_callout] bootstrap: adding Diagnostics firewall rules"}));
    EXPECT_EQ(image_path(), expected);
    EXPECT_EQ(rule_count(), 3u);
  }
  recorder->calls.clear();
  Capture cap;
  bootstrap_driver_service(env());
  EXPECT_EQ(recorder->calls, std::vector<std::vector<std::string>>{kShowRule});
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"[wfp_callout] bootstrap: driver service healthy",
                                                      "[wfp_callout] bootstrap: firewall rules present"}));
  EXPECT_EQ(rule_count(), 3u);
}

// Each stored form differs from the expected path only by case, quotes, the missing NT prefix or
// padding. Every one counts as healthy, so no sc.exe command runs.
TEST_F(DriverService, StoredImagePathEqualUpToFormIsHealthy) {
  ship_driver();
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& stored : {upper, "\"" + expected + "\"", driver.string(), "  " + expected + " "}) {
    auto key = registry->create_key(RegistryHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\ProtonVPNCallout");
    ASSERT_TRUE((*key)->write_string("ImagePath", stored).ok());
    recorder->calls.clear();
    Capture cap;
    bootstrap_driver_service(env());
    EXPECT_TRUE(cap.contains("[wfp_callout] bootstrap: driver service healthy")) << stored;
    for (auto& call : recorder->calls) EXPECT_NE(call[0], "sc.exe") << stored;
  }
}

TEST_F(DriverService, ServicePointingElsewhereIsRepointedOnce) {
  ship_driver();
  // A path that no longer matches the shipped driver, put in place by a real sc.exe create through
  // the recorder.
  const std::string old_path = "\\??\\/old/install/callout-driver/ProtonVPN.CalloutDriver.sys";
  ASSERT_EQ(recorder->run("sc.exe", {"create", "ProtonVPNCallout", "type=", "kernel", "start=", "demand", "binPath=",
                                     old_path})
                ->exit_code,
            0);
  recorder->calls.clear();
  Capture cap;
  bootstrap_driver_service(env());
  ASSERT_GE(recorder->calls.size(), 1u);
  // A mismatched path is fixed with a single sc config that changes only binPath, not by deleting
  // and recreating the service.
  EXPECT_EQ(recorder->calls[0],
            (std::vector<std::string>{"sc.exe", "config", "ProtonVPNCallout", "binPath=", expected}));
  size_t sc_calls = 0;
  for (auto& c : recorder->calls) sc_calls += c[0] == "sc.exe";
  EXPECT_EQ(sc_calls, 1u);
  EXPECT_TRUE(cap.contains("[wfp_callout] bootstrap: re-pointing driver service (" + old_path + " -> " + expected + ")"));
  EXPECT_TRUE(cap.contains("[wfp_callout] bootstrap: driver service re-pointed"));
  EXPECT_EQ(image_path(), expected);
}

// Finding the first rule counts as having all of them: no rule is added, so only the one pre-made
// rule exists and the show check is the last call.
TEST_F(DriverService, FirstRulePresentMeansNothingAdded) {
  ship_driver();
  ASSERT_TRUE(recorder->run("netsh", {"advfirewall", "firewall", "add", "rule", "name=Pelnira ICMP Echo Reply In",
                                      "dir=in", "action=allow", "protocol=icmpv4:0,any"})
                  .ok());
  recorder->calls.clear();
  bootstrap_driver_service(env());
  EXPECT_EQ(rule_count(), 1u);
  EXPECT_EQ(recorder->calls.back(), kShowRule);
}

// Starting twice logs "started" and then "already running". Stopping twice logs the same line both
// times, because the second stop's tool failure is ignored. The final query confirms the service
// is not left RUNNING.
TEST_F(DriverService, StartStopAndInstalledCheck) {
  ship_driver();
  {
    Capture cap;
    EXPECT_FALSE(driver_service_installed(env()));
    EXPECT_TRUE(cap.contains("[wfp_callout] driver service 'ProtonVPNCallout' not found"));
  }
  bootstrap_driver_service(env());
  Capture cap;
  EXPECT_TRUE(driver_service_installed(env()));
  EXPECT_TRUE(ensure_driver_service_running(env()).ok());
  EXPECT_TRUE(ensure_driver_service_running(env()).ok());
  stop_driver_service(env());
  stop_driver_service(env());  // not running: the tool's failure is ignored
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{"[wfp_callout] driver service 'ProtonVPNCallout' found",
                                                      "[wfp_callout] driver service started",
                                                      "[wfp_callout] driver service already running",
                                                      "[wfp_callout] stopping driver service",
                                                      "[wfp_callout] stopping driver service"}));
  EXPECT_FALSE(recorder->run("sc.exe", {"query", "ProtonVPNCallout"})->stdout_text.find("RUNNING") != std::string::npos);
}

// The driver's stand-in lives in the process that loaded it: a killed run's "running" in the file
// means nothing, another process's load is not this one's, and a refusal is the connect's error.
TEST_F(DriverService, StandInRunsOnlyWhileLoadedInThisProcess) {
  ship_driver();
  auto driver = std::make_shared<pelnira::test::FakeDriver>();
  auto runner = [&](std::shared_ptr<sim::KernelDriver> d) {
    DriverServiceEnv e = env();
    e.runner = std::make_shared<sim::SimProcessRunner>(machine, std::make_shared<ChildProcessRunner>(), adapters,
                                                       sim::KernelDrivers{{"protonvpn.calloutdriver.sys", d}});
    return e;
  };
  bootstrap_driver_service(runner(driver));
  // Simulates a record left by a killed run: the state file says running under pid 1, but no
  // driver is loaded in this process.
  ASSERT_TRUE(machine->update([](pelnira::util::json& state) {
    state["services"]["ProtonVPNCallout"] = {{"running", true}, {"pid", 1}};
    return pelnira::util::Status{};
  }).ok());

  {
    Capture cap;
    EXPECT_TRUE(ensure_driver_service_running(runner(driver)).ok());
    EXPECT_TRUE(cap.contains("[wfp_callout] driver service started"));
  }
  // The stale record did not count as running, so the driver was loaded, and the record was
  // rewritten with this process's pid.
  EXPECT_EQ(driver->loads, 1);
  const auto record = (*machine->read())["services"]["ProtonVPNCallout"];
  EXPECT_EQ(record["pid"], static_cast<int64_t>(::getpid()));
  EXPECT_EQ(record["programs"], pelnira::util::json::array({7, 8}));
  EXPECT_TRUE(ensure_driver_service_running(runner(driver)).ok());
  EXPECT_EQ(driver->loads, 1) << "already running here";

  auto other = std::make_shared<pelnira::test::FakeDriver>();
  // A runner holding a different driver object reports the service as stopped, because the load
  // belongs to the first driver object.
  EXPECT_NE(runner(other).runner->run("sc.exe", {"query", "ProtonVPNCallout"})->stdout_text.find("1  STOPPED"),
            std::string::npos);
  auto refusing = std::make_shared<pelnira::test::FakeDriver>();
  refusing->refusal = sim::callout::needs_root();
  // The driver's refusal text is appended to sc's access-denied failure and returned as the start
  // error, and the driver stays unloaded.
  EXPECT_EQ(ensure_driver_service_running(runner(refusing)).error(),
            "Failed to start ProtonVPNCallout: [SC] StartService FAILED 5:\r\n\r\nAccess is denied. Redirecting the "
            "game's traffic needs root: start Pelnira as root (with sudo). ");
  EXPECT_FALSE(refusing->loaded());

  stop_driver_service(runner(driver));
  EXPECT_EQ(driver->unloads, 1);
  EXPECT_FALSE(driver->loaded());
  // Stopping unloads the driver once and cuts the service record down to running false.
  EXPECT_EQ((*machine->read())["services"]["ProtonVPNCallout"], pelnira::util::json({{"running", false}}));
}

// Drives every branch through canned outputs. The tool's stdout and stderr are trimmed and joined
// into warning and error texts, while a missing answer stands for a failed spawn.
TEST_F(DriverService, ToolAnswersAndSpawnFailures) {
  ship_driver();
  auto scripted = std::make_shared<Scripted>();
  DriverServiceEnv e{scripted, registry, [this] { return pelnira::util::Result<std::filesystem::path>(exe); }};

  // "already exists" from the create counts as created; the rules' failures are warnings.
  scripted->answers["sc.exe create"] = out(1073, "[SC] CreateService FAILED 1073:");
  scripted->answers["netsh advfirewall"] = out(1, "  denied  ");
  {
    Capture cap;
    bootstrap_driver_service(e);
    EXPECT_TRUE(cap.contains("[wfp_callout] bootstrap: driver service created"));
    // Each failing rule add gives one warning carrying the tool's trimmed output ("  denied  "
    // becomes "denied"), and bootstrap goes on to the next rule.
    EXPECT_EQ(cap.messages(Level::Warn),
              (std::vector<std::string>{
                  "[wfp_callout] bootstrap: adding firewall rule 'Pelnira ICMP Echo Reply In' failed: denied",
                  "[wfp_callout] bootstrap: adding firewall rule 'Pelnira ICMP Unreachable In' failed: denied",
                  "[wfp_callout] bootstrap: adding firewall rule 'Pelnira ICMP Time Exceeded In' failed: denied"}));
  }
  scripted->answers["sc.exe create"] = out(5, " [SC] OpenSCManager FAILED 5: ", " Access is denied. ");
  scripted->answers.erase("netsh advfirewall");
  {
    Capture cap;
    bootstrap_driver_service(e);
    auto warns = cap.messages(Level::Warn);
    // One warning for the failed create and three for netsh, whose every call now fails to spawn.
    ASSERT_EQ(warns.size(), 4u);
    // The trimmed stdout and trimmed stderr are joined with one space.
    EXPECT_EQ(warns[0], "[wfp_callout] bootstrap: sc create failed: [SC] OpenSCManager FAILED 5: Access is denied.");
    EXPECT_EQ(warns[1], "[wfp_callout] bootstrap: netsh spawn failed for 'Pelnira ICMP Echo Reply In': "
                        "The system cannot find the file specified. (os error 2)");
  }
  scripted->answers.erase("sc.exe create");
  {
    Capture cap;
    bootstrap_driver_service(e);
    EXPECT_EQ(cap.messages(Level::Warn)[0], "[wfp_callout] bootstrap: sc create spawn failed: "
                                            "The system cannot find the file specified. (os error 2)");
  }

  // Starting: "1056" in either output, or "RUNNING", counts as started.
  scripted->answers["sc.exe query"] = out(0, "STATE : 1 STOPPED");
  // The query answers STOPPED each time, so the start is run and its answer alone decides success,
  // whether the start's exit code is zero or not.
  for (auto start : {out(1056, "[SC] StartService FAILED 1056:"), out(1, "", "error 1056"), out(7, "4  RUNNING")}) {
    scripted->answers["sc.exe start"] = start;
    EXPECT_TRUE(ensure_driver_service_running(e).ok());
  }
  scripted->answers["sc.exe start"] = out(2, " [SC] StartService FAILED 2: ", " nope ");
  // The error repeats the start's trimmed stdout and stderr, joined with one space, after the
  // service name.
  EXPECT_EQ(ensure_driver_service_running(e).error(), "Failed to start ProtonVPNCallout: [SC] StartService FAILED 2: nope");
  scripted->answers.erase("sc.exe start");
  EXPECT_EQ(ensure_driver_service_running(e).error(),
            "Failed to run sc start: The system cannot find the file specified. (os error 2)");
  scripted->answers.erase("sc.exe query");
  // With the query missing as well, the error names the query, so the query runs before any start.
  EXPECT_EQ(ensure_driver_service_running(e).error(),
            "Failed to run sc query: The system cannot find the file specified. (os error 2)");

  DriverServiceEnv broken{scripted, registry, [] { return pelnira::util::Result<std::filesystem::path>(pelnira::util::err("gone")); }};
  Capture cap;
  bootstrap_driver_service(broken);
  // When the exe path cannot be found, bootstrap logs this single warning and does nothing else.
  EXPECT_EQ(cap.messages(Level::Warn), std::vector<std::string>{"[wfp_callout] bootstrap: current_exe failed: gone"});
}

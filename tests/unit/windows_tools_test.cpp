/*
 * Checks the simulated Windows tools that SimProcessRunner answers in place of real programs:
 * sc.exe service control backed by the simulated registry, netsh firewall and interface commands,
 * route, and a cmd pipeline that prints the route table. Each fixture test builds a MachineState
 * under a temporary directory and shares one NetworkAdapters set with the runner, then compares
 * exit codes and the exact CRLF text each tool prints. Service state lives in the machine, so a
 * second runner built on it sees what the first one did. Programs the simulator does not take go
 * to the real ChildProcessRunner. A last test checks that NetworkForms' sweep deletes only one
 * stale source rule.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/sim/net/rights/work.hpp"
#include "platform/sim/net/windows_tools.hpp"
#include "platform/sim/registry.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira::platform;
using namespace pelnira::platform::sim;

namespace {

// Members initialise in declaration order, so runner must come after machine and adapters, which
// it receives. The machine's files sit under dir/sim and go away with the temporary directory.
struct Tools : testing::Test {
  pelnira::test::TempDir dir;
  std::shared_ptr<MachineState> machine = std::make_shared<MachineState>(dir.path() / "sim");
  NetworkAdapters adapters;
  SimProcessRunner runner{machine, std::make_shared<ChildProcessRunner>(), adapters};

  // A runner error fails the test here, and a default ProcessOutput is returned so the caller's
  // later checks still run instead of dereferencing a failed result.
  ProcessOutput run(const std::string& program, std::vector<std::string> args) {
    auto r = runner.run(program, args);
    EXPECT_TRUE(r.ok());
    return r.ok() ? *r : ProcessOutput{};
  }
};

bool has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

}  // namespace

TEST_F(Tools, ScServiceLifecycle) {
  // The service does not exist yet, and the exit code equals the number printed after FAILED.
  auto q = run("sc.exe", {"query", "Drv"});
  EXPECT_EQ(q.exit_code, 1060);
  EXPECT_TRUE(has(q.stdout_text, "FAILED 1060:")) << q.stdout_text;

  auto driver = dir.path() / "Drv.sys";
  const std::string bin = "\\??\\" + driver.string();
  std::vector<std::string> create = {"create", "Drv", "type=", "kernel", "start=", "demand", "binPath=", bin,
                                     "group=", "NDIS", "depend=", "TCPIP", "DisplayName=", "My Driver"};
  auto c = run("sc.exe", create);
  EXPECT_EQ(c.exit_code, 0);
  EXPECT_EQ(c.stdout_text, "[SC] CreateService SUCCESS\r\n");
  // A second create of the same name fails and leaves the first service as it was.
  auto again = run("sc.exe", create);
  EXPECT_EQ(again.exit_code, 1073);
  EXPECT_EQ(again.stdout_text, "[SC] CreateService FAILED 1073:\r\n\r\nThe specified service already exists.\r\n\r\n");

  // The service's configuration is its registry key.
  SimRegistry registry(machine);
  // The key was created as "Drv" under mixed-case names but is opened here as "DRV" under a
  // lowercase path, so the key lookup is case-insensitive.
  auto key = registry.open_key(RegistryHive::LocalMachine, "system\\currentcontrolset\\services\\DRV", RegistryAccess::Read);
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(*(*key)->read_string("ImagePath"), bin);
  // start=demand is stored as Start 3 and type=kernel as Type 1.
  EXPECT_EQ(*(*key)->read_dword("Start"), 3u);
  EXPECT_EQ(*(*key)->read_dword("Type"), 1u);
  EXPECT_EQ(*(*key)->read_string("DisplayName"), "My Driver");

  EXPECT_TRUE(has(run("sc.exe", {"query", "Drv"}).stdout_text, "        STATE              : 1  STOPPED"));
  // start looks for the binPath file: it does not exist yet, so start exits 2.
  auto no_file = run("sc.exe", {"start", "Drv"});
  EXPECT_EQ(no_file.exit_code, 2);
  EXPECT_TRUE(has(no_file.stdout_text, "[SC] StartService FAILED 2:"));

  // Writing any bytes to the driver path is enough for the next start to succeed.
  std::ofstream(driver) << "sys";
  auto started = run("sc.exe", {"start", "Drv"});
  EXPECT_EQ(started.exit_code, 0);
  EXPECT_TRUE(has(started.stdout_text, "        STATE              : 4  RUNNING"));
  auto twice = run("sc.exe", {"start", "Drv"});
  EXPECT_EQ(twice.exit_code, 1056);
  EXPECT_TRUE(has(twice.stdout_text, "FAILED 1056:\r\n\r\nAn instance of the service is already running."));
  // Another runner on the same machine sees the running service.
  SimProcessRunner other(machine, std::make_shared<ChildProcessRunner>(), adapters);
  EXPECT_TRUE(has(other.run("sc.exe", {"query", "Drv"})->stdout_text, "4  RUNNING"));

  // The first stop succeeds; a second stop of the now stopped service returns 1062.
  EXPECT_EQ(run("sc.exe", {"stop", "Drv"}).exit_code, 0);
  EXPECT_EQ(run("sc.exe", {"stop", "Drv"}).exit_code, 1062);
  // config rewrites ImagePath in the service's registry key, read back below under yet another
  // casing of the path.
  auto cfg = run("sc.exe", {"config", "Drv", "binPath=", "\\??\\/elsewhere.sys"});
  EXPECT_EQ(cfg.exit_code, 0);
  EXPECT_EQ(cfg.stdout_text, "[SC] ChangeServiceConfig SUCCESS\r\n");
  EXPECT_EQ(*(*registry.open_key(RegistryHive::LocalMachine, "SYSTEM\\CurrentControlSet\\Services\\Drv",
                                 RegistryAccess::Read))
                 ->read_string("ImagePath"),
            "\\??\\/elsewhere.sys");
  // config on an unknown service gives the same 1060 as query, and create with "type=" but no
  // value gives 1639.
  EXPECT_EQ(run("sc.exe", {"config", "Other", "binPath=", "x"}).exit_code, 1060);
  EXPECT_EQ(run("sc.exe", {"create", "Bad", "type="}).exit_code, 1639);
}

TEST_F(Tools, NetshFirewallRules) {
  // The rule name contains a space but is passed as one argument.
  const std::string rule = "name=Echo In";
  auto shown = run("netsh", {"advfirewall", "firewall", "show", "rule", rule});
  EXPECT_EQ(shown.exit_code, 1);
  // With no matching rule, show and delete both exit 1.
  EXPECT_EQ(shown.stdout_text, "\r\nNo rules match the specified criteria.\r\n");
  EXPECT_EQ(run("netsh", {"advfirewall", "firewall", "delete", "rule", rule}).exit_code, 1);
  std::vector<std::string> add = {"advfirewall", "firewall", "add", "rule", rule, "dir=in", "action=allow",
                                  "protocol=icmpv4:0,any"};
  auto added = run("netsh", add);
  EXPECT_EQ(added.exit_code, 0);
  EXPECT_EQ(added.stdout_text, "Ok.\r\n\r\n");
  run("netsh", add);  // the tool allows two rules of one name
  // show matches the name case-insensitively: "echo in" finds the rule and prints it as "Echo In",
  // the casing it was added with.
  shown = run("netsh", {"advfirewall", "firewall", "show", "rule", "name=echo in"});
  EXPECT_EQ(shown.exit_code, 0);
  EXPECT_TRUE(has(shown.stdout_text, "Rule Name:                            Echo In\r\n"));
  EXPECT_TRUE(has(shown.stdout_text, "Protocol:                             icmpv4:0,any\r\n"));
  auto deleted = run("netsh", {"advfirewall", "firewall", "delete", "rule", rule});
  EXPECT_EQ(deleted.exit_code, 0);
  // delete removes every rule of that name, here both duplicates, and reports the count.
  EXPECT_EQ(deleted.stdout_text, "\r\nDeleted 2 rule(s).\r\nOk.\r\n\r\n");
  // A dir= value the tool does not accept, such as "sideways", makes add exit 1.
  EXPECT_EQ(run("netsh", {"advfirewall", "firewall", "add", "rule", rule, "dir=sideways", "action=allow"}).exit_code, 1);
}

TEST_F(Tools, AdapterAddressMtuAndRoutesWithoutRealDevice) {
  // No adapter of this name is in NetworkAdapters yet, so netsh fails with "Element not found."
  auto unknown = run("netsh", {"interface", "ipv4", "set", "address", "name=Nope", "source=static",
                               "address=10.99.1.2", "mask=255.255.255.255"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.stdout_text, "Element not found.\r\n\r\n");

  // The adapter is registered with no real device (nullopt), and the netsh commands below still
  // act on it by name.
  adapters.add("Pelnira Tunnel", std::nullopt);
  auto set = run("netsh", {"interface", "ipv4", "set", "address", "name=Pelnira Tunnel", "source=static",
                           "address=10.99.1.2", "mask=255.255.255.255"});
  EXPECT_EQ(set.exit_code, 0);
  auto mtu = run("netsh", {"interface", "ipv4", "set", "subinterface", "Pelnira Tunnel", "mtu=1380", "store=persistent"});
  EXPECT_EQ(mtu.exit_code, 0);
  EXPECT_EQ(mtu.stdout_text, "Ok.\r\n\r\n");
  std::vector<std::string> add_route = {"interface", "ipv4", "add", "route", "0.0.0.0/0", "Pelnira Tunnel", "metric=9999"};
  EXPECT_EQ(run("netsh", add_route).exit_code, 0);
  // Adding the same route again exits 1 with its text on stderr. route.exe below reports the same
  // case on stdout.
  auto dup = run("netsh", add_route);
  EXPECT_EQ(dup.exit_code, 1);
  EXPECT_EQ(dup.stderr_text, "The object already exists.\r\n\r\n");

  // A host route: destination, mask, gateway and metric, in the argument order route.exe takes.
  std::vector<std::string> host = {"add", "203.0.113.7", "mask", "255.255.255.255", "192.168.1.1", "metric", "1"};
  auto r1 = run("route", host);
  EXPECT_EQ(r1.exit_code, 0);
  EXPECT_EQ(r1.stdout_text, " OK!\r\n");
  auto r2 = run("route", host);
  EXPECT_EQ(r2.exit_code, 1);
  EXPECT_TRUE(has(r2.stdout_text, "The object already exists."));
  // Deleting names the route by destination, mask and gateway; another gateway's is not it.
  std::vector<std::string> other = {"delete", "203.0.113.7", "mask", "255.255.255.255", "192.168.1.2"};
  EXPECT_EQ(run("route", other).stdout_text, "The route deletion failed: Element not found.\r\n\r\n");
  std::vector<std::string> del = {"delete", "203.0.113.7", "mask", "255.255.255.255", "192.168.1.1"};
  auto d1 = run("route", del);
  EXPECT_EQ(d1.exit_code, 0);
  EXPECT_EQ(d1.stdout_text, " OK!\r\n");
  EXPECT_EQ(run("route", del).exit_code, 1);
  EXPECT_EQ(run("route", {"delete", "203.0.113.7", "mask", "255.0.255.0"}).stdout_text, "route: bad argument\r\n");
  EXPECT_EQ(run("route", host).exit_code, 0);  // back for the table below, which must not show it

  // The default route through the tunnel shows in the table the way the real tool prints it.
  auto table = run("cmd", {"/C", "route print 0.0.0.0 | findstr 0.0.0.0"});
  EXPECT_EQ(table.exit_code, 0);
  bool tunnel_line = false;
  std::istringstream lines(table.stdout_text);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(has(line, "0.0.0.0")) << line;
    std::istringstream ws(line);
    std::vector<std::string> t;
    for (std::string w; ws >> w;) t.push_back(w);
    if (t == std::vector<std::string>{"0.0.0.0", "0.0.0.0", "On-link", "10.99.1.2", "9999"}) tunnel_line = true;
  }
  EXPECT_TRUE(tunnel_line) << table.stdout_text;
  EXPECT_FALSE(has(table.stdout_text, "203.0.113.7"));

  // Inside cmd only the route print pipeline is simulated; ipconfig gets cmd's not-recognized text
  // and exit 9009.
  auto bad = run("cmd", {"/C", "ipconfig /all"});
  EXPECT_EQ(bad.exit_code, 9009);
  EXPECT_TRUE(has(bad.stderr_text, "'ipconfig' is not recognized as an internal or external command"));
  // Anything else is a real child.
  EXPECT_EQ(run("/bin/sh", {"-c", "exit 4"}).exit_code, 4);
}

// A killed run's source rule goes at the next start; a rule whose address an interface here still
// holds belongs to a live run and stays, and so does a rule at our priority for another table.
TEST(SourceRules, SweepRemovesOnlyOurRulesWhoseAddressNoInterfaceHolds) {
  // Every argument vector the fake runner receives, in order.
  std::vector<std::vector<std::string>> calls;
  pelnira::platform::sim::rights::NetworkForms forms(
      [&](const std::vector<std::string>& args) -> pelnira::util::Result<ProcessOutput> {
        calls.push_back(args);
        ProcessOutput out;
        out.exit_code = 0;
        // Only the show call gets output: three rules at one priority, two in table 20558 and one
        // in table main. All other calls succeed with empty output.
        if (args.size() > 3 && args[3] == "show")
          out.stdout_text = R"([{"priority":20558,"src":"127.0.0.1","table":"20558"},)"
                            R"({"priority":20558,"src":"10.255.255.254","table":"20558"},)"
                            R"({"priority":20558,"src":"10.255.255.253","table":"main"}])";
        return out;
      });
  forms.sweep_source_rules();
  ASSERT_EQ(calls.size(), 2u);
  // The delete names the rule by source, table and priority, so only that one rule matches.
  EXPECT_EQ(calls[1], (std::vector<std::string>{"-4", "rule", "del", "from", "10.255.255.254", "lookup", "20558",
                                                "priority", "20558"}));
}

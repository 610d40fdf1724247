// The tool stand-ins against a real device: an adapter registered with a Linux interface gets
// its address, MTU and routes through ip, and the route table they print is the kernel's.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

#include "platform/sim/net/windows_tools.hpp"
#include "test_support/netns.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira::platform;
using namespace pelnira::platform::sim;
using pelnira::test::NetNamespace;
using pelnira::test::run;

namespace {

// True when part occurs anywhere in s. The checks below look for a piece of each tool's output,
// not its whole text.
bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(WindowsToolsNet, AdapterCommandsReachTheRealDevice) {
  // Creating a namespace, a TUN device, veth links and routes needs root, so the test is skipped
  // without it.
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  NetNamespace ns("pelnira-tools-" + pelnira::test::unique_suffix());
  ASSERT_TRUE(ns.ok());
  const std::string tun = "pltun" + pelnira::test::unique_suffix();
  // Giving the device a unique suffix keeps parallel runs apart; the adapter registered below is
  // bound to this exact name.
  ASSERT_EQ(run({"ip", "-n", ns.name(), "tuntap", "add", "mode", "tun", "name", tun}).status, 0);
  // An uplink with a default gateway, as a physical network would have.
  ASSERT_EQ(run({"ip", "-n", ns.name(), "link", "add", "up0", "type", "veth", "peer", "name", "up1"}).status, 0);
  ASSERT_EQ(run({"ip", "-n", ns.name(), "link", "set", "up1", "up"}).status, 0);
  ASSERT_EQ(run({"ip", "-n", ns.name(), "addr", "add", "192.168.77.20/24", "dev", "up0"}).status, 0);
  ASSERT_EQ(run({"ip", "-n", ns.name(), "link", "set", "up0", "up"}).status, 0);
  ASSERT_EQ(run({"ip", "-n", ns.name(), "route", "add", "default", "via", "192.168.77.1", "metric", "25"}).status, 0);

  pelnira::test::TempDir dir;
  auto machine = std::make_shared<MachineState>(dir.path() / "sim");
  NetworkAdapters adapters;
  // Registers the Windows-style name "Pelnira Tunnel" against the Linux device, so netsh commands
  // that name the adapter act on tun.
  adapters.add("Pelnira Tunnel", tun);
  SimProcessRunner runner(machine, std::make_shared<ChildProcessRunner>(), adapters);

  // The lambda runs inside the namespace and returns true only after its last check, so done shows
  // that it ran through there.
  bool done = ns.in([&] {
    // Each call goes through the runner as the program's own calls would, and yields its exit code
    // and its stdout and stderr text.
    auto go = [&](const std::string& p, std::vector<std::string> a) { return *runner.run(p, a); };
    auto set = go("netsh", {"interface", "ipv4", "set", "address", "name=Pelnira Tunnel", "source=static",
                            "address=10.99.1.2", "mask=255.255.255.255"});
    EXPECT_EQ(set.exit_code, 0) << set.stderr_text;
    EXPECT_EQ(go("netsh", {"interface", "ipv4", "set", "subinterface", "Pelnira Tunnel", "mtu=1380", "store=persistent"})
                  .exit_code,
              0);
    auto link = run({"ip", "-4", "addr", "show", "dev", tun}).output;
    EXPECT_TRUE(has(link, "inet 10.99.1.2/32")) << link;
    EXPECT_TRUE(has(link, "mtu 1380")) << link;

    std::vector<std::string> route = {"interface", "ipv4", "add", "route", "0.0.0.0/0", "Pelnira Tunnel", "metric=9999"};
    auto first = go("netsh", route);
    EXPECT_EQ(first.exit_code, 0) << first.stderr_text;
    auto second = go("netsh", route);
    // Adding the identical route a second time is refused with exit code 1, and "already exists"
    // on stderr.
    EXPECT_EQ(second.exit_code, 1);
    EXPECT_TRUE(has(second.stderr_text, "already exists")) << second.stderr_text;

    std::vector<std::string> host = {"add", "203.0.113.7", "mask", "255.255.255.255", "192.168.77.1", "metric", "1"};
    EXPECT_EQ(go("route", host).exit_code, 0);
    // For route, a duplicate host addition reports "already exists" on stdout, while the first
    // addition exits 0.
    EXPECT_TRUE(has(go("route", host).stdout_text, "already exists"));
    EXPECT_TRUE(has(run({"ip", "route", "show", "203.0.113.7"}).output, "via 192.168.77.1"));
    std::vector<std::string> del = {"delete", "203.0.113.7", "mask", "255.255.255.255", "192.168.77.1"};
    EXPECT_EQ(go("route", del).exit_code, 0);
    // After the deletion the kernel has no route to the host, so ip prints nothing.
    EXPECT_EQ(run({"ip", "route", "show", "203.0.113.7"}).output, "");
    // A second deletion finds nothing and prints this exact message, with CRLF line ends.
    EXPECT_EQ(go("route", del).stdout_text, "The route deletion failed: Element not found.\r\n\r\n");
    // A route someone made with ip to that address through that gateway is theirs, whatever its
    // metric: the tool's deletion takes only its own beside it, and its addition finds theirs.
    EXPECT_EQ(go("route", host).exit_code, 0);
    // ip adds its own route to the same host through the same gateway, without a metric.
    EXPECT_EQ(run({"ip", "route", "add", "203.0.113.7/32", "via", "192.168.77.1"}).status, 0);
    // The tool removes only the route it added, and leaves the one made with ip.
    EXPECT_EQ(go("route", del).exit_code, 0);
    // Only the route added with ip is left.
    EXPECT_EQ(run({"ip", "route", "show", "203.0.113.7"}).output, "203.0.113.7 via 192.168.77.1 dev up0 \n");
    // Now the tool's addition finds the ip route already there.
    EXPECT_TRUE(has(go("route", host).stdout_text, "already exists"));
    // The tool has no route of its own left to delete, so deletion reports Element not found.
    EXPECT_EQ(go("route", del).stdout_text, "The route deletion failed: Element not found.\r\n\r\n");
    // Removes the ip route so nothing stays behind.
    EXPECT_EQ(run({"ip", "route", "del", "203.0.113.7/32"}).status, 0);

    // The command goes through cmd with a pipe into findstr. Each printed line is split on
    // whitespace, so column padding does not affect the match.
    auto table = go("cmd", {"/C", "route print 0.0.0.0 | findstr 0.0.0.0"}).stdout_text;
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(table);
    for (std::string line; std::getline(lines, line);) {
      std::istringstream ws(line);
      std::vector<std::string> t;
      for (std::string w; ws >> w;) t.push_back(w);
      rows.push_back(t);
    }
    EXPECT_NE(std::find(rows.begin(), rows.end(),
                        std::vector<std::string>{"0.0.0.0", "0.0.0.0", "192.168.77.1", "192.168.77.20", "25"}),
              rows.end())
        << table;
    // The tunnel's default route has no gateway, so it shows as On-link, with the tunnel address
    // and the metric 9999 it was added with.
    EXPECT_NE(std::find(rows.begin(), rows.end(),
                        std::vector<std::string>{"0.0.0.0", "0.0.0.0", "On-link", "10.99.1.2", "9999"}),
              rows.end())
        << table;
    return true;
  });
  EXPECT_TRUE(done);
}

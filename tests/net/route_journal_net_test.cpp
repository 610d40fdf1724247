// The route journal of a dead run, taken back in a namespace of the test's own through the route
// tool's stand-in: only the route that run really added goes, and only that one is said removed.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "framework/log.hpp"
#include "platform/sim/net/windows_tools.hpp"
#include "services/tunnel/wfp_callout/route_journal.hpp"
#include "test_support/netns.hpp"
#include "test_support/temp_dir.hpp"

using namespace pelnira::platform;
using namespace pelnira::platform::sim;
using pelnira::services::tunnel::wfp_callout::RouteJournal;
using pelnira::test::NetNamespace;
using pelnira::test::run;
namespace flog = pelnira::framework::log;

TEST(RouteJournalNet, OnlyTheRouteItAddedIsRemovedOrSaidRemoved) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  NetNamespace ns("pelnira-journal-" + pelnira::test::unique_suffix());
  ASSERT_TRUE(ns.ok());
  const std::string tun = "pljrn" + pelnira::test::unique_suffix();
  ASSERT_EQ(run({"ip", "-n", ns.name(), "tuntap", "add", "mode", "tun", "name", tun}).status, 0);
  ASSERT_EQ(run({"ip", "-n", ns.name(), "link", "add", "up0", "type", "veth", "peer", "name", "up1"}).status, 0);
  ASSERT_EQ(run({"ip", "-n", ns.name(), "link", "set", "up1", "up"}).status, 0);
  ASSERT_EQ(run({"ip", "-n", ns.name(), "addr", "add", "192.168.77.20/24", "dev", "up0"}).status, 0);
  ASSERT_EQ(run({"ip", "-n", ns.name(), "link", "set", "up0", "up"}).status, 0);
  // Someone else's network beside ours, through the same gateway.
  ASSERT_EQ(run({"ip", "-n", ns.name(), "route", "add", "10.77.0.0/24", "via", "192.168.77.1"}).status, 0);

  pelnira::test::TempDir dir;
  auto machine = std::make_shared<MachineState>(dir.path() / "sim");
  NetworkAdapters adapters;
  adapters.add("Pelnira Tunnel", tun);
  SimProcessRunner runner(machine, std::make_shared<ChildProcessRunner>(), adapters);
  const auto file = dir.path() / "routes.json";
  const std::string host = "255.255.255.255", gw = "192.168.77.1";

  bool done = ns.in([&] {
    // The run that died: it wrote down and added one route, wrote down a second it never got to
    // add, and its journal also names the other network (as a hand-edited file might).
    RouteJournal dead(file);
    EXPECT_TRUE(dead.record({"203.0.113.7", host, gw}).ok());
    EXPECT_EQ(runner.run("route", {"add", "203.0.113.7", "mask", host, gw, "metric", "1"})->exit_code, 0);
    EXPECT_TRUE(dead.record({"203.0.113.8", host, gw}).ok());
    EXPECT_TRUE(dead.record({"10.77.0.0", "255.255.255.0", gw}).ok());

    flog::Capture cap;
    RouteJournal(file).undo_left(runner);
    EXPECT_TRUE(cap.contains("[routes] removed the route to 203.0.113.7 via 192.168.77.1 that an earlier run left behind"));
    EXPECT_TRUE(cap.contains(
        "[routes] the route to 203.0.113.8 via 192.168.77.1 that an earlier run recorded is not there; nothing removed"));
    EXPECT_TRUE(cap.contains("names a route to 10.77.0.0 mask 255.255.255.0 via 192.168.77.1, which is not one this "
                             "program adds; left it alone"));
    EXPECT_FALSE(cap.contains("[routes] removed the route to 203.0.113.8"));
    EXPECT_FALSE(cap.contains("[routes] removed the route to 10.77.0.0"));

    EXPECT_EQ(run({"ip", "route", "show", "203.0.113.7"}).output, "");
    EXPECT_EQ(run({"ip", "route", "show", "10.77.0.0/24"}).output, "10.77.0.0/24 via 192.168.77.1 dev up0 \n");
    EXPECT_FALSE(std::filesystem::exists(file));  // nothing left to take back
    return true;
  });
  EXPECT_TRUE(done);
}

// The network helper of a start as root for a user, asked directly, with nothing of the program's
// client in between: it does the program's own network work and refuses the rest, each refusal
// with a text that says why and a line in its log, and it ends with the program, a kill -9 too,
// taking the redirect's programs with it. Inside a network namespace of the test's own, with one
// interface (a pair's end) and a default route through it.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/elevation.hpp"
#include "test_support/bpf_programs.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/netns.hpp"
#include "test_support/proc.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/throwaway_user.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pelnira;

namespace {

// One request (the probe's words) and what must come back: the outcome and a part of the text.
struct Case {
  std::string request;
  std::string outcome;
  std::string says;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace

TEST(RightsHelper, DoesTheProgramsOwnNetworkWorkRefusesTheRestAndEndsWithTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  test::TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  test::ThrowawayUser user(dir.path() / "home");
  ASSERT_EQ(user.error(), "");
  test::NetNamespace ns("pnrt-rights-" + test::unique_suffix());
  ASSERT_TRUE(ns.ok());
  // Both ends of the pair in the namespace: nothing it sends leaves.
  for (std::vector<std::string> step :
       {std::vector<std::string>{"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"},
        {"addr", "add", "192.168.77.2/24", "dev", "eth0"},
        {"link", "set", "eth1", "up"},
        {"link", "set", "eth0", "up"},
        {"route", "add", "default", "via", "192.168.77.1"}}) {
    step.insert(step.begin(), {"ip", "-n", ns.name()});
    ASSERT_EQ(test::run(step).status, 0) << test::run(step).output;
  }

  const std::string uid = std::to_string(user.uid());
  const std::string not_its_device = "only the program's own device, pelnira-tunnel";
  const std::string no_form = "it is none of the forms the program runs";
  const std::vector<Case> cases = {
      {"hello", "done", " " + uid + " "},
      {"version 2", "other-version", "1"},
      {"op 77", "refused", "the network helper refused request 77: no such request"},
      {"ip link set dev pelnira-tunnel up", "refused", "made by this helper and still there"},
      {"tun eth0", "refused", "a TUN device named 'eth0': only the program's own device, pelnira-tunnel, is made"},
      {"tun pelnira-tunnel", "done\tfd", ""},
      // Another device, or its own beyond what the program sets.
      {"ip link set dev eth0 up", "refused", not_its_device},
      {"ip link set dev lo mtu 1400", "refused", not_its_device},
      {"ip addr flush dev eth0", "refused", not_its_device},
      {"ip link set dev pelnira-tunnel mtu 100", "refused", "an MTU is from 576 to 65535"},
      {"ip addr add 10.99.0.1/24 dev pelnira-tunnel", "refused", "one private address"},
      {"ip addr add 198.51.100.7/32 dev pelnira-tunnel", "refused", "one private address"},
      {"ip addr add 192.168.77.9/32 dev pelnira-tunnel", "refused", "that address is within what eth0 reaches"},
      {"ip addr add 10.99.0.1/32 dev pelnira-tunnel", "done", "0"},
      {"ip link set dev pelnira-tunnel mtu 1420", "done", "0"},
      {"ip route add 10.0.0.0/8 dev pelnira-tunnel metric 10000", "refused", "only its fallback default"},
      {"ip route add 0.0.0.0/0 dev pelnira-tunnel metric 0", "refused", "only its fallback default (metric 9999"},
      // Another table, priority or address for the rule.
      {"ip -4 route replace default dev pelnira-tunnel table main", "refused", no_form},
      {"ip -4 route replace default dev eth0 table 20558", "refused", not_its_device},
      {"ip -4 rule add from 192.168.77.2 lookup 20558 priority 20558", "refused",
       "the rule is only for the address of the program's own device"},
      {"ip -4 rule add from 10.99.0.1 lookup main priority 20558", "refused", no_form},
      {"ip -4 rule add from 10.99.0.1 lookup 20558 priority 100", "refused", no_form},
      {"ip -4 rule del from 192.168.77.2 lookup 20558 priority 20558", "refused", "another interface's"},
      {"ip -4 rule del priority 100", "refused", no_form},
      // Routes that are not one host's through the default route's gateway, or not marked the program's.
      {"ip route add 203.0.113.0/24 via 192.168.77.1 metric 5 proto 158", "refused", "host routes only"},
      {"ip route add 10.99.0.1/32 via 192.168.77.1 metric 5 proto 158", "refused", "host routes only"},
      {"ip route add 127.0.0.1/32 via 192.168.77.1 metric 5 proto 158", "refused", "host routes only"},
      {"ip route add 203.0.113.9/32 via 192.168.77.5 metric 5 proto 158", "refused",
       "only through the gateway of a default route"},
      {"ip route add 203.0.113.9/32 via 10.99.0.2 metric 5 proto 158", "refused",
       "only through the gateway of a default route"},
      {"ip route add 203.0.113.9/32 via 192.168.77.1 metric 5", "refused", no_form},
      {"ip route del 192.168.77.0/24", "refused", no_form},
      {"ip route flush table main", "refused", no_form},
      {"ip -batch /etc/shadow", "refused", no_form},
      {"ip netns exec x /bin/sh", "refused", no_form},
      {"ip route add 203.0.113.9/32 via 192.168.77.1 metric 5 proto 158", "done", "0"},
      {"ip route del 203.0.113.9/32 proto 158", "done", "0"},
      // The redirect's targets: the user's processes alone, to the tunnel's address.
      {"put " + uid + " 10.99.0.1 1", "refused", "the redirect's programs are not attached"},
      {"attach", "done", ""},
      {"put 0 10.99.0.1 1", "refused", "only the processes of the program's user (" + uid + ")"},
      {"put " + uid + " 192.168.77.2 1", "refused", "only to the address of the program's own device"},
      {"put " + uid + " 10.99.0.1 256", "refused", "only to the address of the program's own device"},
      {"put " + uid + " 10.99.0.1 1", "done", ""},
      {"erase 0", "refused", "only the processes of the program's user"},
      {"count 1", "done", ""},
      // A new image of the program (a restart) says hello: the redirect of the one before it goes.
      {"hello", "done", " " + uid + " "},
      {"put " + uid + " 10.99.0.1 1", "refused", "the redirect's programs are not attached"},
      {"attach", "done", ""},
      // Threads, sockets and identifiers.
      {"raise 1", "refused", "raising thread 1: only the program's own threads"},
      {"raise self", "done", ""},
      {"icmp 99", "refused", "an ICMP socket of kind 99: no ICMP socket leaves the helper"},
      {"icmp 2", "refused", "an ICMP socket of kind 2: no ICMP socket leaves the helper, which sends the echoes"},
      {"id 99", "refused", "identifier 99: only the system's UUID and board serial are read"},
      // A helper of another version is not used, and says how to get one of this version.
      {"stale", "stale", "Connecting needs root again: this program speaks version 1 to the network helper of its "
                         "start, which speaks version 99. Start Pelnira again with sudo."},
  };
  std::string requests;
  for (const auto& c : cases) requests += c.request + "\n";
  const fs::path requests_file = dir.path() / "requests", answers_file = user.home() / "answers",
                 log_file = dir.path() / "log";
  test::write_text(requests_file, requests);
  fs::permissions(requests_file, fs::perms(0644));
  test::write_text(answers_file, "");
  ASSERT_TRUE(user.give(answers_file));
  test::write_text(log_file, "");

  std::vector<std::string> env = {"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"};
  for (const auto& var : user.sudo_env()) env.push_back(var);
  for (const char* arg : {PELNIRA_RIGHTS_PROBE, requests_file.c_str(), answers_file.c_str(), log_file.c_str()})
    env.push_back(arg);

  ns.in([&]() -> int {
    test::Child probe(env);
    if (!probe.started()) {
      ADD_FAILURE() << "the probe did not start";
      return 1;
    }
    const bool ended = test::eventually([&] { return test::read_text(answers_file).ends_with("end\n"); }, 60s);
    const auto answers = lines_of(test::read_text(answers_file));
    const std::string log = test::read_text(log_file);
    if (!ended || answers.size() != cases.size() + 1) {
      ADD_FAILURE() << "answers:\n" << test::read_text(answers_file) << "\nlog:\n" << log;
      return 1;
    }
    size_t refused = 0;
    for (size_t i = 0; i < cases.size(); ++i) {
      const auto& c = cases[i];
      EXPECT_TRUE(answers[i].starts_with(c.outcome + "\t")) << c.request << " => " << answers[i];
      EXPECT_NE(answers[i].find(c.says), std::string::npos) << c.request << " => " << answers[i];
      if (c.outcome == "refused") {
        ++refused;
        // The helper's log names it too.
        const std::string said = answers[i].substr(answers[i].find("the network helper refused ") + 27);
        EXPECT_NE(log.find("[rights] refused " + said), std::string::npos) << said;
      }
    }
    size_t logged = 0;
    for (const auto& line : lines_of(log)) logged += line.find("[rights] refused ") != std::string::npos;
    EXPECT_EQ(logged, refused) << log;

    // What it refused did nothing; what it did is there.
    const auto in_ns = [](std::vector<std::string> argv) { return test::run(argv).output; };
    EXPECT_EQ(in_ns({"ip", "-4", "rule", "show", "priority", "20558"}), "");
    EXPECT_EQ(in_ns({"ip", "-4", "route", "show", "proto", "158"}), "");
    EXPECT_NE(in_ns({"ip", "link", "show", "eth0"}).find("mtu 1500"), std::string::npos);
    EXPECT_NE(in_ns({"ip", "link", "show", "pelnira-tunnel"}).find("mtu 1420"), std::string::npos);

    // The helper: the probe's child, the user, with the network's rights alone, not dumpable.
    std::istringstream hello(answers[0].substr(answers[0].rfind('\t') + 1));
    pid_t helper = 0;
    hello >> helper;
    EXPECT_EQ(test::children_named(probe.pid(), "pelnira-rights"), std::vector<pid_t>{helper});
    auto status = test::status_of(helper);
    EXPECT_EQ(status["Uid"], fmt::format("{0}\t{0}\t{0}\t{0}", user.uid()));
    EXPECT_EQ(status["CapEff"], fmt::format("{:016x}", framework::elevation::kNetworkRights));
    EXPECT_EQ(status["CapInh"], "0000000000000000");
    EXPECT_EQ(status["CapAmb"], "0000000000000000");
    struct stat st {};
    EXPECT_TRUE(::stat(fmt::format("/proc/{}/status", helper).c_str(), &st) == 0 && st.st_uid == 0)
        << "a process that is not dumpable has its /proc files root's";
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
      EXPECT_EQ(test::status_of(probe.pid())[set], "0000000000000000") << set;

    // The programs of each attach: those of the first went at the second hello.
    std::vector<std::vector<uint32_t>> attached;
    for (size_t i = 0; i < cases.size(); ++i)
      if (cases[i].request == "attach") {
        std::istringstream ids(answers[i].substr(answers[i].rfind('\t') + 1));
        attached.emplace_back();
        for (uint32_t id; ids >> id;) attached.back().push_back(id);
        EXPECT_EQ(attached.back().size(), 6u) << answers[i];
      }
    if (attached.size() != 2) {
      ADD_FAILURE() << "two attaches";
      return 1;
    }
    for (const auto id : attached[0])
      EXPECT_TRUE(test::eventually([&] { return !test::bpf_program_exists(id); }, 5s)) << "the first attach's " << id;
    const std::vector<uint32_t>& programs = attached[1];
    for (const auto id : programs) EXPECT_TRUE(test::bpf_program_exists(id)) << id;

    // Killed, the probe takes the helper with it, and the redirect's programs go with the helper.
    ::kill(probe.pid(), SIGKILL);
    EXPECT_TRUE(test::eventually([&] { return !test::running(helper); }, 5s)) << "the helper outlived its program";
    probe.stop();
    for (const auto& id : programs)
      EXPECT_TRUE(test::eventually([&] { return !test::bpf_program_exists(id); }, 5s)) << id;
    EXPECT_NE(test::run({"ip", "link", "show", "pelnira-tunnel"}).status, 0);
    return 0;
  });
}

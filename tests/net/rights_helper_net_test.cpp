// The network helper of a start as root for a user, asked directly by a probe that plays code of
// the user's inside the program, with nothing of the program's client in between. What any
// process of the user can get through the helper's socket must be the tunnel's own work and no
// more: nothing that reaches another user's traffic, changes another path or outlives the
// program. Inside a network namespace of the test's own, with one interface (a pair's end), a
// default route through it and a more specific route to a network behind the same router.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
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

// What a shell's command line prints on its standard output.
std::string output_of(const std::string& command) { return test::run({"sh", "-c", command}).output; }

// The kernel's state that the probe may not change but through what the helper grants: every
// IPv4 route of every table, every rule and every address.
std::string network_state() {
  return output_of("ip -4 route show table all; ip -4 rule show; ip -4 -o addr show");
}

// The probe, started as root for the user, asking the helper the lines of `requests`.
class Probe {
 public:
  Probe(const fs::path& dir, test::ThrowawayUser& user, const std::vector<std::string>& requests,
        const std::vector<std::string>& extra_env = {})
      : answers_(user.home() / "answers"), log_(dir / "log") {
    std::string text;
    for (const auto& r : requests) text += r + "\n";
    const fs::path requests_file = dir / "requests";
    test::write_text(requests_file, text);
    fs::permissions(requests_file, fs::perms(0644));
    test::write_text(answers_, "");
    user.give(answers_);
    test::write_text(log_, "");
    std::vector<std::string> env = {"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root"};
    for (const auto& var : user.sudo_env()) env.push_back(var);
    for (const auto& var : extra_env) env.push_back(var);
    for (const char* arg : {PELNIRA_RIGHTS_PROBE, requests_file.c_str(), answers_.c_str(), log_.c_str()})
      env.push_back(arg);
    child_ = std::make_unique<test::Child>(env);
  }
  pid_t pid() const { return child_->pid(); }
  std::vector<std::string> answers() const { return lines_of(test::read_text(answers_)); }
  std::string log() const { return test::read_text(log_); }
  // Waits for the probe to reach `line` (a pause, or "end").
  bool reached(const std::string& line, std::chrono::milliseconds limit = 60s) const {
    return test::eventually(
        [&] {
          for (const auto& l : answers())
            if (l == line) return true;
          return false;
        },
        limit);
  }
  void go_on(const std::string& pause) const { test::write_text(fs::path(answers_.string() + "." + pause), ""); }
  // The helper's pid, from the first hello's answer.
  pid_t helper() const {
    for (const auto& l : answers())
      if (l.starts_with("done\t-\t") && l.find(' ') != std::string::npos) return std::atoi(l.c_str() + 7);
    return 0;
  }
  void kill() { ::kill(child_->pid(), SIGKILL); }
  // The probe's whole process group, as a terminal's or a supervisor's kill -9 of a job.
  void kill_group() { ::kill(-child_->pid(), SIGKILL); }
  void stop() { child_->stop(); }

 private:
  fs::path answers_, log_;
  std::unique_ptr<test::Child> child_;
};

// The answers from the first line on, matched to the cases in order: lines that are not answers
// of a request (pauses) are left out.
std::vector<std::string> request_answers(const std::vector<std::string>& answers) {
  std::vector<std::string> out;
  for (const auto& a : answers)
    if (!a.starts_with("paused ") && a != "end") out.push_back(a);
  return out;
}

void expect_cases(const std::vector<Case>& cases, const std::vector<std::string>& answers) {
  ASSERT_GE(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_TRUE(answers[i].starts_with(c.outcome + "\t")) << c.request << " => " << answers[i];
    EXPECT_NE(answers[i].find(c.says), std::string::npos) << c.request << " => " << answers[i];
  }
}

// The helper's log once it has ended: every refusal is a line of its own or counted in a line
// that says how many were not logged. The lines written, and the number counted.
std::pair<std::vector<std::string>, size_t> refusals_in(const std::string& log) {
  std::vector<std::string> written;
  size_t counted = 0;
  for (const auto& line : lines_of(log)) {
    if (line.find("[rights] refused ") != std::string::npos) written.push_back(line.substr(line.find("[rights] refused ")));
    const auto more = line.find("[rights] ");
    if (more != std::string::npos && line.find(" more refusals were not logged") != std::string::npos)
      counted += std::strtoul(line.c_str() + more + 9, nullptr, 10);
  }
  return {written, counted};
}

// Each refusal of the table, and `others` besides, is in the log or counted there.
void expect_logged(const std::vector<Case>& cases, const std::vector<std::string>& answers, const std::string& log,
                   size_t others = 0) {
  const auto [written, counted] = refusals_in(log);
  size_t refused = others;
  for (size_t i = 0; i < cases.size() && i < answers.size(); ++i)
    refused += answers[i].find("the network helper refused ") != std::string::npos;
  EXPECT_EQ(written.size() + counted, refused) << log;
}

// A namespace with eth0 at 192.168.77.2/24 (its pair's other end beside it, so nothing leaves),
// the default route through 192.168.77.1 and 10.50.0.0/16 through the same router.
struct World {
  test::NetNamespace ns{"pnrt-rights-" + test::unique_suffix()};
  bool ok() {
    if (!ns.ok()) return false;
    for (std::vector<std::string> step :
         {std::vector<std::string>{"link", "add", "eth0", "type", "veth", "peer", "name", "eth1"},
          {"addr", "add", "192.168.77.2/24", "dev", "eth0"},
          {"link", "set", "eth1", "up"},
          {"link", "set", "eth0", "up"},
          {"route", "add", "default", "via", "192.168.77.1"},
          {"route", "add", "10.50.0.0/16", "via", "192.168.77.1"}}) {
      step.insert(step.begin(), {"ip", "-n", ns.name()});
      if (test::run(step).status != 0) return false;
    }
    return true;
  }
};

struct Fixture {
  test::TempDir dir;
  std::unique_ptr<test::ThrowawayUser> user;
  Fixture() {
    fs::permissions(dir.path(), fs::perms(0755));
    user = std::make_unique<test::ThrowawayUser>(dir.path() / "home");
  }
  std::string uid() const { return std::to_string(user->uid()); }
};

}  // namespace

// Typed requests, each checked against the tunnel's own work; what the helper made goes with a
// new image of the program and with the program's end, a kill -9 too.
TEST(RightsHelper, GrantsTheTunnelsOwnWorkAloneAndTakesItAllBackWithTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  Fixture f;
  ASSERT_EQ(f.user->error(), "");
  World world;
  ASSERT_TRUE(world.ok());
  const std::string uid = f.uid();
  const std::string not_its_device = "only the program's own device, pelnira-tunnel, made by this helper";
  const std::string only_default = "not by a default route";
  std::vector<Case> cases = {
      {"hello", "done", " " + uid + " "},
      {"version 1", "other-version", "2"},
      {"op 77", "refused", "the network helper refused request 77: no such request"},
      {"mtu 1400", "refused", not_its_device},
      {"tun", "done\tfd", ""},
      // Values are values: a prefix, an MTU, a metric that would be read in another base.
      {"address 10.50.1.5 26", "refused", "one private IPv4 address (10/8, 172.16/12, 192.168/16 or 100.64/10) of prefix 32"},
      {"mtu 512", "refused", "an MTU is from 576 to 65535"},
      {"device-route 0.0.0.0 0 4096", "refused", "only its fallback default (metric 9999 or more)"},
      // No address of another network, of this machine, or of another machine's that a route reaches.
      {"address 198.51.100.7 32", "refused", "one private IPv4 address"},
      {"address 192.168.77.2 32", "refused", "192.168.77.2 is an address of this machine's (eth0)"},
      {"address 192.168.77.9 32", "refused", "reaches 192.168.77.9 by 192.168.77.0/24 dev eth0, " + std::string("not by a default route alone")},
      {"address 10.50.0.10 32", "refused", "reaches 10.50.0.10 by 10.50.0.0/16 via 192.168.77.1 dev eth0"},
      {"address 10.99.0.1 32", "done", ""},
      {"address 10.99.0.2 32", "done", ""},  // one at a time: 10.99.0.1 goes
      {"mtu 1420", "done", ""},
      {"device-route 10.0.0.0 8 10000", "refused", "only its fallback default"},
      {"device-route 0.0.0.0 0 9999", "done", ""},
      {"source 192.168.77.2", "refused", "the rule is only for the address of the program's own device"},
      {"source 10.99.0.1", "refused", "the rule is only for the address of the program's own device"},
      {"source 10.99.0.2", "done", ""},
      {"unsource 192.168.77.2", "refused", "another interface's"},
      // Host routes that would move traffic: to a connected subnet's host, into a more specific
      // route's network, through another gateway; or that are no host's.
      {"host-route 192.168.77.50 32 192.168.77.1 1", "refused", "by 192.168.77.0/24 dev eth0, " + only_default},
      {"host-route 10.50.3.3 32 192.168.77.1 1", "refused", "by 10.50.0.0/16 via 192.168.77.1 dev eth0, " + only_default},
      {"host-route 203.0.113.9 32 192.168.77.5 1", "refused",
       "only through the gateway and device of the default route that reaches the address now (default via 192.168.77.1 dev eth0)"},
      {"host-route 203.0.113.0 24 192.168.77.1 1", "refused", "host routes only"},
      {"host-route 127.0.0.1 32 192.168.77.1 1", "refused", "host routes only"},
      {"host-route 192.168.77.2 32 192.168.77.1 1", "refused", "host routes only"},
      {"host-route 203.0.113.9 32 192.168.77.1 1", "done", ""},
      {"host-route 203.0.113.9 32 192.168.77.1 1", "failed", "17 "},  // there already
  };
  // A few at once.
  for (int i = 10; i < 17; ++i) cases.push_back({fmt::format("host-route 203.0.113.{} 32 192.168.77.1 1", i), "done", ""});
  for (Case c : std::vector<Case>{
           {"host-route 203.0.113.17 32 192.168.77.1 1", "refused", "it holds 8 such routes already"},
           {"unhost-route 203.0.113.10 32", "done", ""},
           {"unhost-route 203.0.113.10 32", "failed", "3 "},  // not there
           {"unhost-route 203.0.113.0 24", "refused", "the program removes host routes only"},
           // The redirect's targets: the user's processes alone, to the tunnel's address.
           {"put " + uid + " 10.99.0.2 1", "refused", "the redirect's programs are not attached"},
           {"attach", "done", ""},
           {"put 0 10.99.0.2 1", "refused", "only the processes of the program's user (" + uid + ")"},
           {"put " + uid + " 192.168.77.2 1", "refused", "only to the address of the program's own device"},
           {"put " + uid + " 10.99.0.2 256", "refused", "only to the address of the program's own device"},
           {"put " + uid + " 10.99.0.2 1", "done", ""},
           {"count 1", "done", ""},
           // Threads: the program's own, as many as the tunnel runs.
           {"raise 1", "refused", "raising thread 1: only the program's own threads"},
           {"threads 8", "done", "5 of 8"},
           {"raise self", "done", ""},
           {"id 99", "refused", "identifier 99: only the system's UUID and board serial are read"},
           // What the descriptor lets its holder do: the device stays, and is the user's.
           {"persist", "done", "persistent"},
       })
    cases.push_back(c);
  const size_t before_restart = cases.size();
  // A new image of the program says hello: what the one before made goes, persistent device too.
  for (Case c : std::vector<Case>{
           {"hello", "done", " " + uid + " "},
           {"tun", "done\tfd", ""},
           {"address 10.99.0.2 32", "done", ""},
           {"device-route 0.0.0.0 0 9999", "done", ""},
           {"source 10.99.0.2", "done", ""},
           {"host-route 203.0.113.9 32 192.168.77.1 1", "done", ""},
           {"attach", "done", ""},
           {"put " + uid + " 10.99.0.2 1", "done", ""},
           {"persist", "done", "persistent"},
           {"stale", "stale",
            "Connecting needs root again: this program speaks version 2 to the network helper of its start, which "
            "speaks version 99. Start Pelnira again with sudo."},
       })
    cases.push_back(c);
  std::vector<std::string> requests;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (i == before_restart) requests.push_back("pause restart");
    requests.push_back(cases[i].request);
  }
  requests.push_back("pause kill");

  world.ns.in([&]() -> int {
    const std::string untouched = network_state();
    Probe probe(f.dir.path(), *f.user, requests);
    if (!probe.reached("paused restart")) {
      ADD_FAILURE() << "answers:\n" << test::read_text(f.user->home() / "answers") << "\nlog:\n" << probe.log();
      return 1;
    }
    const pid_t helper = probe.helper();
    // What it refused did nothing; what it did is there, and only that.
    const std::string made = network_state();
    EXPECT_EQ(output_of("ip -o -4 addr show dev pelnira-tunnel | awk '{print $4}'"), "10.99.0.2/32\n");
    EXPECT_NE(output_of("ip link show pelnira-tunnel").find("mtu 1420"), std::string::npos);
    EXPECT_EQ(output_of("ip -4 rule show priority 20558"), "20558:\tfrom 10.99.0.2 lookup 20558\n");
    EXPECT_EQ(output_of("ip -4 route show proto 158 | wc -l"), "7\n");
    for (const char* route : {"10.50.0.0/16 via 192.168.77.1 dev eth0", "default via 192.168.77.1 dev eth0"})
      EXPECT_NE(made.find(route), std::string::npos) << route;
    EXPECT_EQ(made.find("10.50.0.10"), std::string::npos) << made;
    EXPECT_EQ(made.find("10.50.1."), std::string::npos) << made;
    EXPECT_EQ(made.find("192.168.77.50"), std::string::npos) << made;
    EXPECT_EQ(made.find("10.50.3.3"), std::string::npos) << made;
    EXPECT_EQ(made.find("203.0.113.0/24"), std::string::npos) << made;

    // The helper: the probe's child, the user, with the network's rights alone, not dumpable, and
    // nothing open but its standard streams, its socket and its watch on the program.
    EXPECT_EQ(test::children_named(probe.pid(), "pelnira-rights"), std::vector<pid_t>{helper});
    auto status = test::status_of(helper);
    EXPECT_EQ(status["Uid"], fmt::format("{0}\t{0}\t{0}\t{0}", f.user->uid()));
    EXPECT_EQ(status["CapEff"], fmt::format("{:016x}", framework::elevation::kNetworkRights));
    EXPECT_EQ(status["CapInh"], "0000000000000000");
    EXPECT_EQ(status["CapAmb"], "0000000000000000");
    std::map<int, std::string> open;
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", helper)))
      open[std::atoi(e.path().filename().c_str())] = fs::read_symlink(e.path()).string();
    std::string listed;
    for (const auto& [fd, target] : open) listed += fmt::format("{} {}\n", fd, target);
    // Beside those, the redirect's programs and maps and their netlink watch alone.
    EXPECT_EQ(open[0], "/dev/null") << listed;
    EXPECT_TRUE(open[3].starts_with("socket:")) << listed;
    EXPECT_EQ(open[4], "anon_inode:[pidfd]") << listed;
    for (const auto& [fd, target] : open)
      if (fd > 4) EXPECT_TRUE(target.starts_with("anon_inode:") || target.starts_with("socket:")) << listed;
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
      EXPECT_EQ(test::status_of(probe.pid())[set], "0000000000000000") << set;

    std::vector<uint32_t> first_attach;
    auto answers = request_answers(probe.answers());
    for (size_t i = 0; i < before_restart && i < answers.size(); ++i)
      if (cases[i].request == "attach") {
        std::istringstream ids(answers[i].substr(answers[i].rfind('\t') + 1));
        for (uint32_t id; ids >> id;) first_attach.push_back(id);
      }
    EXPECT_EQ(first_attach.size(), 6u);

    probe.go_on("restart");
    if (!probe.reached("paused kill")) {
      ADD_FAILURE() << "answers:\n" << test::read_text(f.user->home() / "answers") << "\nlog:\n" << probe.log();
      return 1;
    }
    answers = request_answers(probe.answers());
    expect_cases(cases, answers);
    for (const auto id : first_attach)
      EXPECT_TRUE(test::eventually([&] { return !test::bpf_program_exists(id); }, 5s)) << "the first attach's " << id;
    std::vector<uint32_t> programs;
    {
      const size_t i = before_restart + 5;
      std::istringstream ids(answers[i].substr(answers[i].rfind('\t') + 1));
      for (uint32_t id; ids >> id;) programs.push_back(id);
    }
    EXPECT_EQ(output_of("ip -4 route show proto 158"), "203.0.113.9 via 192.168.77.1 dev eth0 metric 1 \n")
        << "the routes of the image before went at the new one's hello";

    // Killed with its group, the probe takes the helper with it, and the helper takes back all it
    // made: the persistent device, its address and routes, the rule, the host route, the
    // redirect's programs.
    probe.kill_group();
    EXPECT_TRUE(test::eventually([&] { return !test::running(helper); }, 5s)) << "the helper outlived its program";
    probe.stop();
    for (const auto& id : programs)
      EXPECT_TRUE(test::eventually([&] { return !test::bpf_program_exists(id); }, 5s)) << id;
    EXPECT_EQ(output_of("ip link show pelnira-tunnel"), "") << "the persistent device outlived the program";
    EXPECT_EQ(network_state(), untouched);
    expect_logged(cases, answers, probe.log(), 3);  // and the three threads past the tunnel's five
    return 0;
  });
}

// Only the program's own process is answered, and the helper ends with it whoever else holds a
// copy of its socket; a start that root did not make takes no helper over; refusals flood no log;
// a device of its name that it did not make is neither changed nor attached to.
TEST(RightsHelper, AnswersTheProgramsOwnProcessAloneAndEndsWithIt) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  Fixture f;
  ASSERT_EQ(f.user->error(), "");
  World world;
  ASSERT_TRUE(world.ok());
  const std::vector<std::string> requests = {"hello", "copy", "take-over", "flood 3000", "tun", "pause swap",
                                             "mtu 1400", "tun", "pause end"};
  world.ns.in([&]() -> int {
    Probe probe(f.dir.path(), *f.user, requests);
    if (!probe.reached("paused swap")) {
      ADD_FAILURE() << "answers:\n" << test::read_text(f.user->home() / "answers") << "\nlog:\n" << probe.log();
      return 1;
    }
    const pid_t helper = probe.helper(), program = probe.pid();
    // Another device of that name in its place, made by someone else (root, here).
    test::run({"ip", "link", "del", "pelnira-tunnel"});
    EXPECT_EQ(test::run({"ip", "tuntap", "add", "dev", "pelnira-tunnel", "mode", "tun"}).status, 0);
    probe.go_on("swap");
    if (!probe.reached("paused end")) {
      ADD_FAILURE() << "answers:\n" << test::read_text(f.user->home() / "answers") << "\nlog:\n" << probe.log();
      return 1;
    }
    const auto answers = request_answers(probe.answers());
    const std::vector<Case> cases = {
        {"hello", "done", ""},
        {"copy", "no answer", ""},
        {"take-over", "take-over",
         "the network helper of its start is not used: PELNIRA_RIGHTS_FD=3 is not this program's socket to its "
         "network helper: not made by this process's start as root"},
        {"take-over hello", "take-over-hello", "no answer"},
        {"flood 3000", "done", "3000 refused"},
        {"tun", "done\tfd", ""},
        {"mtu 1400", "refused", "made by this helper and still there"},
        {"tun", "refused", "a device of that name is there that this helper did not make, and it is not attached to"},
    };
    expect_cases(cases, answers);
    const pid_t copy = answers.size() > 1 ? std::atoi(answers[1].substr(answers[1].rfind('\t') + 1).c_str()) : 0;
    EXPECT_TRUE(copy > 0 && test::running(copy));

    // Killed, the probe takes the helper with it although the other process keeps a copy of the
    // socket; the device it did not make stays.
    probe.kill();
    EXPECT_TRUE(test::eventually([&] { return !test::running(helper); }, 5s)) << "the helper outlived its program";
    probe.stop();
    if (copy > 0) ::kill(copy, SIGKILL);
    EXPECT_NE(output_of("ip link show pelnira-tunnel"), "") << "the helper removed a device it did not make";
    test::run({"ip", "link", "del", "pelnira-tunnel"});

    // Every refusal was counted, few were written out: the two requests of other processes, the
    // flood's and the table's.
    const auto [written, counted] = refusals_in(probe.log());
    EXPECT_LT(written.size(), 100u);
    expect_logged(cases, answers, probe.log(), 3002);
    EXPECT_NE(probe.log().find(fmt::format("[rights] refused a request of process {} (user {}): only the program's "
                                           "own process, {}, is answered",
                                           copy, f.user->uid(), program)),
              std::string::npos)
        << probe.log().substr(0, 2000);
    return 0;
  });
}

// The hardware identifiers root alone may read come from the real /sys, or from a stand-in that
// root alone could have written, reached with no link followed: a start for a user cannot name a
// file of root's for the helper to read out.
TEST(RightsHelper, ReadsRootOnlyIdentifiersFromRootsOwnFilesAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  Fixture f;
  ASSERT_EQ(f.user->error(), "");
  // Below /run, root's alone all the way down (not the temporary folder, which everyone may write in).
  test::TempDir run_dir("/run");
  ASSERT_TRUE(run_dir.path().string().starts_with("/run/"));
  const fs::path roots = run_dir.path() / "sys-of-root";
  auto dmi = [](const fs::path& sys) {
    const fs::path d = sys / "class" / "dmi" / "id";
    fs::create_directories(d);
    return d;
  };
  // Root's: a one-line UUID and a serial of two lines.
  test::write_text(dmi(roots) / "product_uuid", "uuid-of-root\n");
  test::write_text(dmi(roots) / "board_serial", "serial\nsecond line\n");
  // The user's: a link to root's secrets.
  const fs::path users = f.user->home() / "sys";
  fs::create_symlink("/etc/shadow", dmi(users) / "product_uuid");
  test::write_text(dmi(users) / "board_serial", "serial-of-user\n");
  f.user->give(users, true);
  // Root's, but a link inside, and a folder every user may write in.
  const fs::path linked = run_dir.path() / "sys-linked";
  fs::create_symlink("/etc/hostname", dmi(linked) / "product_uuid");
  const fs::path open = run_dir.path() / "sys-open";
  test::write_text(dmi(open) / "product_uuid", "uuid-in-the-open\n");
  fs::permissions(open / "class", fs::perms(0777));

  const std::vector<std::pair<fs::path, std::pair<std::string, std::string>>> cases = {
      {roots, {"uuid-of-root", "none"}},
      {users, {"none", "none"}},
      {linked, {"none", "none"}},
      {open, {"none", "none"}},
  };
  for (const auto& [sys, expected] : cases) {
    SCOPED_TRACE(sys.string());
    Probe probe(f.dir.path(), *f.user, {"id 1", "id 2"}, {"PELNIRA_SYS_ROOT=" + sys.string()});
    if (!probe.reached("end", 30s)) {
      ADD_FAILURE() << "answers:\n" << test::read_text(f.user->home() / "answers") << "\nlog:\n" << probe.log();
      continue;
    }
    const auto answers = request_answers(probe.answers());
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0], "done\t-\t" + expected.first);
    EXPECT_EQ(answers[1], "done\t-\t" + expected.second);
    EXPECT_EQ(probe.log().find("root:"), std::string::npos);
    probe.kill();
    probe.stop();
  }
}

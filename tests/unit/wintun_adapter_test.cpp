// The Wintun adapter over the in-memory library, with the tools answered by a recording runner.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>

#include "framework/log.hpp"
#include "platform/sim/net/wintun_sim.hpp"
#include "services/tunnel/wfp_callout/wintun_adapter.hpp"
#include "test_support/eventually.hpp"
#include "test_support/files.hpp"
#include "test_support/temp_dir.hpp"
#include "util/json.hpp"

namespace flog = pelnira::framework::log;
using namespace pelnira::services::tunnel::wfp_callout;
using pelnira::platform::ProcessOutput;
using pelnira::platform::sim::MemoryWintun;
namespace wa = pelnira::services::tunnel::wfp_callout::wintun_adapter;
using namespace std::chrono_literals;
using pelnira::test::eventually;

namespace {

// One recorded tool invocation. Calls are kept in order so tests can check the exact sequence of
// runs.
struct Call {
  std::string program;
  std::vector<std::string> args;
};

// Stands in for process execution: each call is recorded, the on_call hook runs, and the call is
// answered from failures, then answers, then a default.
class RecordingRunner final : public pelnira::platform::ProcessRunner {
 public:
  pelnira::util::Result<ProcessOutput> run(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back({program, args});
    if (on_call) on_call(calls.back());
    // For netsh the key is the program plus its third and fourth arguments: "interface ipv4 add
    // route" becomes "netsh add route". For any other program it is the program plus the first
    // argument, as in "route add".
    const std::string key = program + " " + (program == "netsh" ? args[2] + " " + args[3] : args[0]);
    // failures is checked before answers, so a failure wins when both maps hold the same key.
    if (auto it = failures.find(key); it != failures.end()) return it->second;
    if (auto it = answers.find(key); it != answers.end()) return it->second;
    // cmd is only used for the route print pipeline, so it gets route_table as its stdout.
    if (program == "cmd") {
      // The exit code comes first and stdout third, matching the "exit code: 1" texts and stdout
      // checks in the tests below.
      ProcessOutput o{0, 0, route_table, ""};
      return o;
    }
    return ProcessOutput{0, 0, "", ""};
  }
  std::vector<Call> calls;
  // Runs after the call is recorded and before it is answered, so a test can look at other state
  // at the moment a tool is invoked.
  std::function<void(const Call&)> on_call;
  // Keyed by "netsh add route", "netsh set address", "route add", ...
  std::map<std::string, ProcessOutput> answers;
  // Runs that fail outright, with the runner's text.
  std::map<std::string, pelnira::util::Error> failures;
  std::string route_table =
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n";
};

class WintunAdapterTest : public ::testing::Test {
 protected:
  // start needs the running flag set. A failed start leaves it false (see the write-thread test),
  // so tests store true again before each further start.
  void SetUp() override { running->store(true); }

  // The loader returns the shared MemoryWintun or fails with load_error. A zero settle_pause keeps
  // tests from waiting. spawn is passed only when a test has set it. The fixed server address
  // becomes the host route's destination.
  pelnira::util::Result<std::unique_ptr<WintunAdapter>> start(Ipv4Octets ip = {10, 99, 0, 7}, uint8_t prefix = 24) {
    WintunAdapter::Options o;
    o.loader = [this](const std::string&) -> pelnira::util::Result<std::shared_ptr<pelnira::platform::wintun::Library>> {
      if (load_error) return pelnira::util::err(*load_error);
      // A copy of the shared pointer, so the fixture can keep inspecting and failing the same
      // library the adapter uses.
      return std::shared_ptr<pelnira::platform::wintun::Library>(lib);
    };
    o.runner = runner;
    o.settle_pause = 0ms;
    if (spawn) o.spawn = spawn;
    o.journal = journal;
    return WintunAdapter::start("C:\\app\\wintun.dll", ip, prefix, {203, 0, 113, 5}, out_tx, in_rx, counters, running,
                                o);
  }

  std::shared_ptr<MemoryWintun> lib = std::make_shared<MemoryWintun>();
  std::shared_ptr<RecordingRunner> runner = std::make_shared<RecordingRunner>();
  std::optional<std::string> load_error;
  // Empty unless a test overrides how the adapter's threads are created.
  ThreadSpawner spawn;
  // Null unless a test supplies a RouteJournal.
  std::shared_ptr<RouteJournal> journal;
  std::shared_ptr<TunnelCounters> counters = std::make_shared<TunnelCounters>();
  RunningFlag running = std::make_shared<std::atomic<bool>>(false);
  PacketSender out_tx;
  PacketReceiver out_rx;
  PacketSender in_tx;
  PacketReceiver in_rx;

  // Must be called before start. The adapter sends what it reads into out_tx, and tests take it
  // from out_rx. Tests push packets for the adapter to write into in_tx. A capacity of 1 with
  // nobody receiving fills the outbound channel after one packet.
  void channels(size_t out_cap = 256, size_t in_cap = 256) {
    std::tie(out_tx, out_rx) = pelnira::util::bounded_channel<Packet>(out_cap);
    std::tie(in_tx, in_rx) = pelnira::util::bounded_channel<Packet>(in_cap);
  }
};

}  // namespace

TEST(WintunAdapterHelpers, MasksGatewaysAndGuid) {
  EXPECT_EQ(wa::mask_from_prefix(32), "255.255.255.255");
  // Prefixes above 32 give the same all-ones mask as 32. Prefix 24 gives three 255 bytes and a 0,
  // and prefix 1 gives only the top bit, 128.
  EXPECT_EQ(wa::mask_from_prefix(40), "255.255.255.255");
  EXPECT_EQ(wa::mask_from_prefix(24), "255.255.255.0");
  EXPECT_EQ(wa::mask_from_prefix(1), "128.0.0.0");
  EXPECT_EQ(wa::mask_from_prefix(0), "0.0.0.0");

  const std::string table =
      "          0.0.0.0          0.0.0.0         On-link       10.99.0.7   9999\r\n"
      "          0.0.0.0          0.0.0.0      192.168.1.1    192.168.1.20     25\r\n";
  EXPECT_EQ(wa::parse_default_gateway(table, "10.99.0.7"), "192.168.1.1");
  // When the tunnel's own line is the only default route, there is no gateway.
  EXPECT_EQ(wa::parse_default_gateway("0.0.0.0 0.0.0.0 On-link 10.99.0.7 9999\n", "10.99.0.7"), std::nullopt);
  // The tunnel's own address is never the gateway, whatever its range.
  EXPECT_EQ(wa::parse_default_gateway("0.0.0.0 0.0.0.0 On-link 172.16.5.2 9999\n"
                                      "0.0.0.0 0.0.0.0 10.0.0.1 10.0.0.9 30\n",
                                      "172.16.5.2"),
            "10.0.0.1");
  // Lines that do not start with two 0.0.0.0 tokens, or are too short, are not candidates.
  EXPECT_EQ(wa::parse_default_gateway("0.0.0.0 128.0.0.0 192.168.1.1\n0.0.0.0 0.0.0.0\n", "10.99.0.7"), std::nullopt);
  // The match is case-sensitive: the capitalised phrase is not recognised.
  EXPECT_TRUE(wa::output_says_already_exists("The object already exists."));
  EXPECT_FALSE(wa::output_says_already_exists("Already Exists"));
  // The GUID is checked in pieces: six bytes, a zero byte at index 6, then the rest.
  const auto g = wa::requested_guid();
  EXPECT_EQ(std::string(g.begin(), g.begin() + 6), "NLEPRI");
  EXPECT_EQ(g[6], 0);
  EXPECT_EQ(std::string(g.begin() + 7, g.end()), "ATUNNEL01");
}

TEST_F(WintunAdapterTest, StartConfiguresThroughTheAliasAndMovesPacketsBothWays) {
  // The adapter name and its friendly alias differ. The netsh commands below must use the alias,
  // while inject and wire use the adapter name.
  lib->add_existing("Pelnira Tunnel", "Pelnira Tunnel 2");
  channels();
  flog::Capture cap;
  auto a = start({10, 99, 0, 7}, 32);
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(lib->created_count(), 0);  // the adapter left from an earlier run is reused
  EXPECT_TRUE(cap.contains("[wintun] opened existing adapter 'Pelnira Tunnel'"));
  EXPECT_TRUE(cap.contains("[wintun] adapter friendly name: 'Pelnira Tunnel 2'"));

  // Five tool runs in a fixed order: set the address, set the MTU, add the default route through
  // the tunnel, read the route table, and add the host route. The table is read after the tunnel's
  // own default route is added, so the parse must skip that line.
  ASSERT_EQ(runner->calls.size(), 5u);
  using V = std::vector<std::string>;
  EXPECT_EQ(runner->calls[0].program, "netsh");
  EXPECT_EQ(runner->calls[0].args, (V{"interface", "ipv4", "set", "address", "name=Pelnira Tunnel 2", "source=static",
                                      "address=10.99.0.7", "mask=255.255.255.255"}));
  EXPECT_EQ(runner->calls[1].args,
            (V{"interface", "ipv4", "set", "subinterface", "Pelnira Tunnel 2", "mtu=1380", "store=persistent"}));
  EXPECT_EQ(runner->calls[2].args, (V{"interface", "ipv4", "add", "route", "0.0.0.0/0", "Pelnira Tunnel 2", "metric=9999"}));
  EXPECT_EQ(runner->calls[3].program, "cmd");
  EXPECT_EQ(runner->calls[3].args, (V{"/C", "route print 0.0.0.0 | findstr 0.0.0.0"}));
  EXPECT_EQ(runner->calls[4].program, "route");
  // The destination is the server address passed to start, and the gateway is the one parsed from
  // route_table.
  EXPECT_EQ(runner->calls[4].args, (V{"add", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1", "metric", "1"}));
  EXPECT_TRUE(cap.contains("[wintun] session started (ring=4096KB)"));

  // The read thread moves an injected packet onto out_rx, and the write thread writes a packet
  // from in_tx to the wire.
  lib->inject("Pelnira Tunnel", Packet(60, 0x45));
  Packet got;
  ASSERT_EQ(out_rx.recv_timeout(got, 2s), pelnira::util::RecvStatus::item);
  EXPECT_EQ(got.size(), 60u);
  ASSERT_EQ(in_tx.try_send(Packet(80, 0x45)), pelnira::util::TrySend::sent);
  auto wire = lib->wire("Pelnira Tunnel");
  // The write thread runs asynchronously, so the test polls, holding the wire's mutex while it
  // reads written.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(wire->m);
    return wire->written.size() == 1;
  }));

  (*a)->stop();
  const auto lines = cap.messages();
  // at gives the index of the first message equal to t, or lines.size() if it is absent. The
  // ASSERT_LT proves "adapter stopped" was logged, and the two EXPECT_LTs prove both threads
  // exited before it, each having moved one packet.
  auto at = [&](std::string_view t) { return std::find(lines.begin(), lines.end(), std::string(t)) - lines.begin(); };
  const auto stopped = at("[wintun] adapter stopped");
  ASSERT_LT(stopped, static_cast<long>(lines.size()));
  EXPECT_LT(at("[wintun] read thread exiting (total=1)"), stopped);
  EXPECT_LT(at("[wintun] write thread exiting (total=1)"), stopped);
}

TEST_F(WintunAdapterTest, DropsAreCounted) {
  channels(1, 256);  // nobody takes from the outbound channel
  auto a = start();
  ASSERT_TRUE(a.ok()) << a.error();
  // No earlier adapter exists here, so one is created, with the tunnel type checked.
  EXPECT_EQ(lib->created_count(), 1);
  EXPECT_EQ(lib->last_tunnel_type(), "Pelnira");
  for (int i = 0; i < 3; ++i) lib->inject("Pelnira Tunnel", Packet(40, 0x45));
  // With capacity 1 and no receiver, the first of three packets fits and the other two are counted
  // as outbound drops.
  ASSERT_TRUE(eventually([&] { return counters->chan_drops_out.load() == 2; }));

  flog::Capture cap;
  // The write thread counts a drop before it logs it: wait for both.
  in_tx.try_send(Packet(65536, 0x45));
  ASSERT_TRUE(eventually([&] { return counters->wintun_drops_in.load() == 1; }));
  EXPECT_TRUE(eventually([&] { return cap.contains("[wintun] dropping oversized packet: 65536 bytes"); }));
  // A failing allocate_send_packet also counts as an inbound drop, and its error text is logged.
  lib->failures().allocate = "Not enough memory resources are available to process this command. (os error 8)";
  in_tx.try_send(Packet(100, 0x45));
  ASSERT_TRUE(eventually([&] { return counters->wintun_drops_in.load() == 2; }));
  EXPECT_TRUE(eventually([&] { return cap.contains("[wintun] allocate_send_packet failed: Not enough memory"); }));
}

TEST_F(WintunAdapterTest, FailuresOfTheStartReturnTheirTexts) {
  channels();
  load_error = "The specified module could not be found. (os error 126)";
  // Each start failure returns the library or runner text prefixed by the step that failed.
  EXPECT_EQ(start().error(), "Failed to load wintun.dll: The specified module could not be found. (os error 126)");
  load_error.reset();

  lib->failures().create = "Access is denied. (os error 5)";
  EXPECT_EQ(start().error(), "Failed to create wintun adapter: Access is denied. (os error 5)");
  lib->failures().create.reset();

  runner->failures["netsh set address"] = pelnira::util::err("No such file or directory (os error 2)");
  // A plain runner error means netsh could not be started at all.
  EXPECT_EQ(start().error(), "Failed to spawn netsh: No such file or directory (os error 2)");
  // Started but never waited for: its exit status is unknown, so the address is not known to be set.
  runner->failures["netsh set address"] =
      pelnira::util::err(pelnira::util::ErrorKind::WaitFailed, "wait failed: No child processes (os error 10)");
  // A WaitFailed error gets its own prefix, distinct from the spawn failure above.
  EXPECT_EQ(start().error(), "netsh wait failed: No child processes (os error 10)");
  runner->failures.clear();

  runner->answers["netsh set address"] = ProcessOutput{1, 0, "", "The parameter is incorrect.\r\n"};
  // For a non-zero exit, stderr is appended without its trailing CRLF. "exit exit code: 1" is the
  // exact text the adapter produces.
  EXPECT_EQ(start().error(), "netsh set address failed (exit exit code: 1): The parameter is incorrect.");
  runner->answers.clear();

  // A default route left from the last connect is fine; any other refusal is not.
  runner->answers["netsh add route"] = ProcessOutput{1, 0, "", "The object already exists.\r\n"};
  {
    // "already exists" on the default route is accepted. The adapter is destroyed at the end of
    // this scope, before the next start.
    auto a = start();
    EXPECT_TRUE(a.ok()) << a.error();
  }
  running->store(true);
  // Any other refusal of the default route fails the start, even when stdout carries text.
  runner->answers["netsh add route"] = ProcessOutput{1, 0, "Element not found.", "Element not found.\r\n"};
  EXPECT_EQ(start().error(), "netsh add route failed (exit exit code: 1): Element not found.");
  runner->answers.clear();

  // MTU and host-route refusals are only warnings.
  runner->answers["netsh set subinterface"] = ProcessOutput{1, 0, "", "boom"};
  runner->answers["route add"] = ProcessOutput{1, 0, "", "bad"};
  {
    flog::Capture cap;
    auto a = start();
    EXPECT_TRUE(a.ok()) << a.error();
    // A refused MTU change and a refused host route each log a warning, and start still succeeds.
    EXPECT_TRUE(cap.contains("[wintun] netsh set mtu=1380 failed (exit exit code: 1): boom \u2014 continuing at driver default"));
    EXPECT_TRUE(cap.contains("[wintun] route add may have failed \u2014 continuing anyway"));
  }
  running->store(true);
  runner->answers.clear();

  // With only the tunnel's line in the table there is no gateway, so start fails.
  runner->route_table = "0.0.0.0 0.0.0.0 On-link 10.99.0.7 9999\r\n";
  EXPECT_EQ(start().error(), "Could not determine default gateway from route table");
}

TEST_F(WintunAdapterTest, WriteThreadThatCannotStartStopsTheReader) {
  channels();
  // Thread creation is refused only for the write thread, after the read thread has already
  // started.
  spawn = [](std::string_view name, std::function<void()> body) -> pelnira::util::Result<std::thread> {
    if (name == "wintun-write") return pelnira::util::err("Resource temporarily unavailable (os error 11)");
    return spawn_os_thread(name, std::move(body));
  };
  flog::Capture cap;
  auto a = start();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Failed to spawn wintun-write thread: Resource temporarily unavailable (os error 11)");
  // The already running read thread is stopped before start returns: it exits having moved no
  // packets, and running is left false.
  EXPECT_TRUE(cap.contains("[wintun] read thread exiting (total=0)"));
  EXPECT_FALSE(running->load());
}

TEST_F(WintunAdapterTest, RemovesOnlyTheHostRouteItsOwnRouteAddCreated) {
  using V = std::vector<std::string>;
  const V del = {"delete", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"};
  // Counts only route deletes with exactly this destination, mask and gateway.
  auto deletes = [&] {
    return std::count_if(runner->calls.begin(), runner->calls.end(),
                         [&](const Call& c) { return c.program == "route" && c.args == del; });
  };
  struct Case {
    const char* what;
    ProcessOutput add;
    long deleted;
  };
  // Only an add that succeeded leads to a delete. An add that found the route already there, or
  // was refused, leads to none.
  const Case cases[] = {
      {"created by this start", ProcessOutput{0, 0, " OK!\r\n", ""}, 1},
      {"there before", ProcessOutput{1, 0, "The route addition failed: The object already exists.\r\n", ""}, 0},
      {"refused", ProcessOutput{1, 0, "The route addition failed: Access is denied.\r\n", ""}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    running->store(true);
    channels();
    runner->calls.clear();
    runner->answers["route add"] = c.add;
    auto a = start();
    ASSERT_TRUE(a.ok()) << a.error();
    EXPECT_EQ(deletes(), 0);  // not while the tunnel runs
    (*a)->stop();
    EXPECT_EQ(deletes(), c.deleted);
    (*a)->stop();
    // Neither the second stop nor destroying the adapter deletes again.
    a->reset();
    EXPECT_EQ(deletes(), c.deleted);  // once, however often it is stopped
  }

  // A start that fails after adding the route takes it away again; one that never added it does not.
  runner->answers.clear();
  running->store(true);
  runner->calls.clear();
  lib->failures().session = "The device is not ready. (os error 21)";
  // The session fails after the host route was added, so the failed start deletes it once.
  EXPECT_EQ(start().error(), "Failed to start wintun session: The device is not ready. (os error 21)");
  EXPECT_EQ(deletes(), 1);
  lib->failures().session.reset();
  runner->calls.clear();
  runner->failures["route add"] = pelnira::util::err("No such file or directory (os error 2)");
  // route add never ran, so there is nothing to delete.
  EXPECT_EQ(start().error(), "Failed to spawn route add: No such file or directory (os error 2)");
  EXPECT_EQ(deletes(), 0);
  runner->failures.clear();

  // A refused delete is only a warning: the adapter is stopped all the same.
  running->store(true);
  channels();
  // The delete is refused, yet stop still logs the warning and finishes.
  runner->answers["route delete"] = ProcessOutput{1, 0, "The route deletion failed: Element not found.\r\n", ""};
  flog::Capture cap;
  auto a = start();
  ASSERT_TRUE(a.ok()) << a.error();
  (*a)->stop();
  EXPECT_TRUE(cap.contains("[wintun] route delete failed (exit exit code: 1): The route deletion failed: Element not found."));
  EXPECT_TRUE(cap.contains("[wintun] adapter stopped"));
}

// The host route is in the journal from before its addition until it is gone, and only a route
// this start added; a start after a dead run deletes exactly what that run wrote down here.
TEST_F(WintunAdapterTest, TheHostRouteIsWrittenDownBeforeItIsAddedAndTakenBackAfterADeadRun) {
  pelnira::test::TempDir tmp;
  const auto file = tmp.path() / "routes.json";
  // The journal file lives in its own temporary directory and is shared with every start below.
  journal = std::make_shared<RouteJournal>(file);
  using V = std::vector<std::string>;
  auto listed = [&] { return std::filesystem::exists(file) ? pelnira::test::read_text(file) : std::string(); };
  std::string at_add;
  // Snapshots the journal at the moment route add runs, to show the entry was written before the
  // addition.
  runner->on_call = [&](const Call& c) {
    if (c.program == "route" && c.args[0] == "add") at_add = listed();
  };
  channels();
  auto a = start();
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_NE(at_add.find("\"destination\":\"203.0.113.5\""), std::string::npos) << at_add;
  EXPECT_NE(at_add.find("\"gateway\":\"192.168.1.1\""), std::string::npos) << at_add;
  (*a)->stop();
  // After the delete succeeds, listed() gives "": the file is either gone or empty.
  EXPECT_EQ(listed(), "");

  // A route that was there already is not ours to write down.
  running->store(true);
  // The route already existed, so this start adds nothing to the journal.
  runner->answers["route add"] = ProcessOutput{1, 0, "The route addition failed: The object already exists.\r\n", ""};
  a = start();
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(listed(), "");
  (*a)->stop();
  runner->answers.clear();

  // A delete that failed keeps it written down, and the next start deletes it; an entry of an
  // earlier boot is dropped unasked, one of another namespace waits for a start there.
  running->store(true);
  runner->answers["route delete"] = ProcessOutput{1, 0, "The route deletion failed: Access is denied.\r\n", ""};
  a = start();
  ASSERT_TRUE(a.ok()) << a.error();
  (*a)->stop();
  runner->answers.clear();
  // The failed delete left one entry. Two copies are made, one with another boot and one with
  // another netns, each with its own destination.
  auto doc = pelnira::util::json::parse(listed());
  ASSERT_EQ(doc["routes"].size(), 1u);
  auto other_boot = doc["routes"][0], other_netns = doc["routes"][0];
  other_boot["boot"] = "an earlier boot";
  other_boot["destination"] = "198.51.100.1";
  other_netns["netns"] = "0:0";
  other_netns["destination"] = "198.51.100.2";
  doc["routes"].push_back(other_boot);
  doc["routes"].push_back(other_netns);
  pelnira::test::write_text(file, doc.dump());
  runner->calls.clear();
  // A fresh RouteJournal on the same file, with no adapter, cleans up: only the matching entry is
  // deleted through route. The earlier-boot entry is dropped without a call, and the
  // other-namespace entry stays in the file.
  RouteJournal(file).undo_left(*runner);
  ASSERT_EQ(runner->calls.size(), 1u);
  EXPECT_EQ(runner->calls[0].program, "route");
  EXPECT_EQ(runner->calls[0].args, (V{"delete", "203.0.113.5", "mask", "255.255.255.255", "192.168.1.1"}));
  doc = pelnira::util::json::parse(listed());
  ASSERT_EQ(doc["routes"].size(), 1u);
  EXPECT_EQ(doc["routes"][0]["destination"], "198.51.100.2");
}

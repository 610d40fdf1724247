// Our tunnel under load against wireguard-go as the relay: 30 s of TCP both ways and, at the
// same time, a UDP flood both ways (as fast as iperf3 can send), then the disconnect. Nothing
// may crash, every packet thread must end and say so, and what our counters claim must agree
// with what the link between the namespaces carried and with the relay's own transfer figures.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

#include "framework/log.hpp"
#include "test_support/client_tunnel.hpp"
#include "test_support/eventually.hpp"
#include "test_support/missing_part.hpp"
#include "test_support/threads.hpp"
#include "test_support/wg_keys.hpp"
#include "util/json.hpp"

using pelnira::test::RelayTopology;
using pelnira::test::threads_since;
using namespace std::chrono_literals;

namespace {

// What a network interface counted, from the kernel's statistics.
struct LinkCounts {
  uint64_t tx_bytes = 0, tx_packets = 0, tx_dropped = 0, rx_bytes = 0, rx_packets = 0, rx_dropped = 0;
  LinkCounts operator-(const LinkCounts& o) const {
    return {tx_bytes - o.tx_bytes,     tx_packets - o.tx_packets, tx_dropped - o.tx_dropped,
            rx_bytes - o.rx_bytes,     rx_packets - o.rx_packets, rx_dropped - o.rx_dropped};
  }
};

LinkCounts link_counts(RelayTopology& t, pelnira::test::NetNamespace& ns, const std::string& ifname) {
  const std::string dir = "/sys/class/net/" + ifname + "/statistics/";
  auto r = t.run_in(ns, {"cat", dir + "tx_bytes", dir + "tx_packets", dir + "tx_dropped", dir + "rx_bytes",
                         dir + "rx_packets", dir + "rx_dropped"});
  LinkCounts c;
  std::istringstream in(r.output);
  in >> c.tx_bytes >> c.tx_packets >> c.tx_dropped >> c.rx_bytes >> c.rx_packets >> c.rx_dropped;
  return c;
}

// Datagrams the kernel dropped at the UDP sockets of a namespace that have the WireGuard port at
// either end (a socket whose receive buffer was full when one arrived).
uint64_t wireguard_socket_drops(RelayTopology& t, pelnira::test::NetNamespace& ns) {
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", RelayTopology::kRelayPort);
  std::istringstream lines(t.run_in(ns, {"cat", "/proc/net/udp", "/proc/net/udp6"}).output);
  uint64_t drops = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::vector<std::string> w;
    for (std::string x; f >> x;) w.push_back(x);
    if (w.size() < 13 || w[0] == "sl") continue;
    if (w[1].ends_with(port) || w[2].ends_with(port)) drops += std::stoull(w.back());
  }
  return drops;
}

// Ethernet, IPv4 and UDP headers around each WireGuard datagram on the veth; an ARP frame is
// exactly this long, so it adds nothing to the payload sum.
constexpr uint64_t kFrameOverhead = 14 + 20 + 8;
// The smallest WireGuard datagram (a keepalive: header and tag), the largest we send (the
// tunnel's 1380-byte MTU padded to 16, plus header and tag) and the largest the relay can send
// without fragments on the 1500-byte link.
constexpr uint64_t kMinDatagram = 32;
constexpr uint64_t kMaxOurDatagram = 32 + 1392;
constexpr uint64_t kMaxRelayDatagram = 1500 - 20 - 8;

// `missing` bytes are the payloads of `datagrams` lost datagrams: each one was a WireGuard
// datagram of its sender, so the sum lies between the smallest and the largest size.
// With `fewest`..`most` datagrams lost, the sum lies between fewest smallest and most largest ones.
testing::AssertionResult lost_in(uint64_t missing, uint64_t fewest, uint64_t most, uint64_t largest) {
  if (missing >= fewest * kMinDatagram && missing <= most * largest) return testing::AssertionSuccess();
  return testing::AssertionFailure() << missing << " bytes missing for " << fewest << ".." << most
                                     << " lost datagrams (each " << kMinDatagram << ".." << largest << " bytes)";
}
testing::AssertionResult lost_in(uint64_t missing, uint64_t datagrams, uint64_t largest) {
  return lost_in(missing, datagrams, datagrams, largest);
}

}  // namespace

TEST(TunnelStress, TcpBothWaysAndUdpFloodForThirtySecondsThenDisconnect) {
  if (geteuid() != 0) GTEST_SKIP() << "network tests need root";
  if (auto missing = pelnira::test::missing_tools({"wireguard-go", "iperf3"}); !missing.empty())
    PELNIRA_MISSING(missing + " not installed");
  RelayTopology topo;
  ASSERT_EQ(topo.setup(), "");
  const auto priv = pelnira::test::random_key();
  const auto pub = pelnira::test::public_of(priv);
  ASSERT_TRUE(topo.configure_relay(pub));
  // Without IPv6 the link carries only the tunnel's datagrams and ARP.
  for (auto* ns : {&topo.ours(), &topo.relay()}) {
    ASSERT_EQ(topo.run_in(*ns, {"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}).status, 0);
  }
  const std::string &veth = topo.our_link(), &relay_veth = topo.relay_link();
  // One frame per datagram on the link, also when a socket hands the kernel a run of datagrams
  // as one segmented send: the kernel then splits it before the veth, so the link counts datagrams.
  ASSERT_EQ(topo.run_in(topo.ours(), {"ip", "link", "set", "dev", veth, "gso_max_segs", "1"}).status, 0);
  ASSERT_EQ(topo.run_in(topo.relay(), {"ip", "link", "set", "dev", relay_veth, "gso_max_segs", "1"}).status, 0);
  auto& tcp_server = topo.spawn_in(topo.relay(), {"iperf3", "-s", "-B", RelayTopology::kRelayInner, "-p", "5201"});
  auto& udp_server = topo.spawn_in(topo.relay(), {"iperf3", "-s", "-B", RelayTopology::kRelayInner, "-p", "5202"});
  ASSERT_TRUE(tcp_server.started() && udp_server.started());

  pelnira::framework::log::Capture cap;
  const auto idle_threads = pelnira::test::thread_ids();
  const LinkCounts link_before = link_counts(topo, topo.ours(), veth);
  const LinkCounts relay_link_before = link_counts(topo, topo.relay(), relay_veth);
  const auto up_since = std::chrono::steady_clock::now();
  pelnira::test::ClientTunnel client;
  ASSERT_EQ(client.start(topo, priv), "");
  // wintun-read/write, wg-encap/decap/timer (the thread that started them may still be going)
  EXPECT_TRUE(pelnira::test::eventually([&] { return threads_since(idle_threads) == 5; }, 5s))
      << threads_since(idle_threads);

  auto iperf = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"iperf3", "-c", RelayTopology::kRelayInner, "-4", "-t", "30", "--bidir", "-J",
                                     "--connect-timeout", "5000"};
    argv.insert(argv.end(), args.begin(), args.end());
    return topo.run_in(topo.ours(), argv);
  };
  for (const char* port : {"5201", "5202"}) EXPECT_TRUE(topo.listening(topo.relay(), port)) << "iperf3 on " << port;
  pelnira::test::CommandResult tcp, udp;
  // The TCP connections are set up before the flood starts, and then have to live through it.
  // They are paced far below what the tunnel carries: iperf3 sets up each UDP stream with one
  // datagram each way and never sends it again, so the flood's setup must not meet a full queue.
  std::thread tcp_run([&] { tcp = iperf({"-p", "5201", "-b", "2M"}); });
  const auto& c = *client.counters;
  EXPECT_TRUE(pelnira::test::eventually([&] { return c.pkts_in.load() > 100 && c.pkts_out.load() > 100; }, 10s));
  std::thread udp_run([&] { udp = iperf({"-p", "5202", "-u", "-b", "0", "-l", "1200"}); });
  tcp_run.join();
  udp_run.join();
  ASSERT_EQ(tcp.status, 0) << tcp.all;
  ASSERT_EQ(udp.status, 0) << udp.all;
  // A report without one of these members is a failure that shows the report, not an abort.
  const auto received = [](const std::string& report, const char* sum, const char* field) -> uint64_t {
    const auto doc = pelnira::util::json::parse(report, nullptr, false);
    if (doc.is_discarded() || !doc.contains("end") || !doc["end"].contains(sum)) return 0;
    return doc["end"][sum].value(field, uint64_t{0});
  };
  EXPECT_GT(received(tcp.output, "sum_received", "bytes"), 0u) << "TCP upload\n" << tcp.all;
  EXPECT_GT(received(tcp.output, "sum_received_bidir_reverse", "bytes"), 0u) << "TCP download\n" << tcp.all;
  EXPECT_GT(received(udp.output, "sum_received", "packets"), 0u) << "UDP upload\n" << udp.all;
  EXPECT_GT(received(udp.output, "sum_received_bidir_reverse", "packets"), 0u) << "UDP download\n" << udp.all;

  // The load is over; once nothing moves any more, disconnect in the engine's order.
  uint64_t moved = 0;
  EXPECT_TRUE(pelnira::test::eventually(
      [&] {
        const uint64_t now = c.pkts_out.load() + c.pkts_in.load();
        if (now == moved) return true;
        moved = now;
        std::this_thread::sleep_for(200ms);
        return false;
      },
      10s));
  client.adapter->stop();
  client.session->stop();
  const double alive_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - up_since).count();

  EXPECT_TRUE(pelnira::test::eventually([&] { return threads_since(idle_threads) == 0; }, 5s))
      << threads_since(idle_threads) << " threads left of those since the connect";
  for (const char* line : {"[wintun] read thread exiting (total=", "[wintun] write thread exiting (total=",
                           "[wireguard] encap thread exiting", "[wireguard] decap thread exiting",
                           "[wireguard] timer thread exiting"}) {
    EXPECT_TRUE(cap.contains(line)) << line;
  }

  // What is still on its way to the relay is counted there within moments.
  RelayTopology::PeerLine relay = topo.relay_view(pub);
  EXPECT_TRUE(pelnira::test::eventually(
      [&] {
        const auto again = topo.relay_view(pub);
        if (again.rx == relay.rx && again.tx == relay.tx) return true;
        relay = again;
        std::this_thread::sleep_for(200ms);
        return false;
      },
      5s));
  ASSERT_TRUE(relay.found);
  const auto ours = client.session->protocol_stats();
  const LinkCounts link = link_counts(topo, topo.ours(), veth) - link_before;
  const LinkCounts relay_link = link_counts(topo, topo.relay(), relay_veth) - relay_link_before;
  const uint64_t relay_drops = wireguard_socket_drops(topo, topo.relay());
  const uint64_t our_drops = wireguard_socket_drops(topo, topo.ours());
  SCOPED_TRACE(::testing::Message() << "ours tx " << ours.tx_bytes << " rx " << ours.rx_bytes << ", relay rx " << relay.rx
                                    << " tx " << relay.tx << ", pkts out " << c.pkts_out.load() << " in " << c.pkts_in.load()
                                    << ", link tx " << link.tx_packets << " rx " << link.rx_packets << ", socket drops relay "
                                    << relay_drops << " ours " << our_drops << ", send errors " << c.send_errs.load()
                                    << ", decap errors " << c.decap_errs.load());

  // Datagrams neither counted as packets nor lost: our handshake initiation, at most one timer
  // datagram (keepalive or handshake) per 250 ms round, the relay's answers and keepalives, and
  // the link's few ARP frames.
  const auto control = static_cast<uint64_t>(4 * alive_seconds) + 16;

  // Outbound. Each datagram counted in pkts_out left through the veth (one frame per datagram)
  // or was dropped by it; the payloads on the link are what our protocol handed out, less what
  // the socket refused to send or the veth dropped.
  const uint64_t not_sent = c.send_errs.load() + link.tx_dropped;
  EXPECT_GE(link.tx_packets + link.tx_dropped, c.pkts_out.load());
  EXPECT_LE(link.tx_packets, c.pkts_out.load() + control);
  const uint64_t wire_out = link.tx_bytes - kFrameOverhead * link.tx_packets;
  EXPECT_LE(wire_out, ours.tx_bytes);
  EXPECT_TRUE(lost_in(ours.tx_bytes - wire_out, not_sent, kMaxOurDatagram));
  // The relay counts every datagram of ours that it authenticated: what we handed out, less what
  // never left and what its full socket dropped.
  EXPECT_LE(relay.rx, ours.tx_bytes);
  EXPECT_TRUE(lost_in(ours.tx_bytes - relay.rx, not_sent + relay_drops, kMaxOurDatagram));

  // Inbound. Every datagram that came in over the veth was decrypted into pkts_in, rejected
  // (decapErrs), dropped at our full socket, or was one of the relay's own control datagrams.
  // We count no byte the relay did not send; what it sent and we did not count was lost on the
  // way (its veth end's drops) or at our end, or came in after our session stopped reading (a
  // late segment of the TCP streams' close, say): such a one is among the frames that came in
  // and were not taken, with the link's ARP frames.
  const uint64_t taken = c.pkts_in.load() + our_drops + c.decap_errs.load();
  EXPECT_GE(link.rx_packets, taken);
  EXPECT_LE(link.rx_packets, taken + control);
  EXPECT_LE(ours.rx_bytes, relay.tx);
  const uint64_t lost_inbound = our_drops + c.decap_errs.load() + relay_link.tx_dropped;
  const uint64_t not_taken = link.rx_packets > taken ? link.rx_packets - taken : 0;
  EXPECT_TRUE(lost_in(relay.tx - ours.rx_bytes, lost_inbound, lost_inbound + not_taken, kMaxRelayDatagram));
}

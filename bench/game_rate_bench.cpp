// What a game feels through the tunnel: a UDP echo of 100-byte datagrams at a game's rate (64,
// 128 and 256 a second each way) through our tunnel, through a wireguard-go client and over the
// bare veth, on the topology of side_by_side.hpp, and the same at 128 a second while a bulk TCP
// flow (download, then upload) runs on the same path. Per path: median, p99 and p99.9 round
// trip, jitter (the mean change between successive round trips), loss, and for the tunnels the
// client's CPU per datagram carried (our five packet threads; the whole wireguard-go process).
// Rounds of every case and path are interleaved in one run, so that all see the same load; the
// load average over a case's rounds is printed with its table. Figures are reported, not
// asserted.
//
// A round trip runs from the moment before the echo client's send to the kernel's receive
// timestamp of the reply (SO_TIMESTAMPNS), so the client's own wake-up is not in it; sends are
// paced by absolute deadlines, so pacing adds no drift. The echo server and the relay stand for
// servers on machines of their own: each runs in a session of its own at the top of the
// scheduler, so that the clients bear this machine's load (the echo client, as a game would, at
// the default level).
//
// PELNIRA_BENCH_SECONDS: length of one echo run (default 5); PELNIRA_BENCH_ROUNDS: rounds of each
// case and path (default 6). Many short rounds rather than a few long ones: on a busy machine a
// stall of a few hundred milliseconds makes a path's tail, and short rounds spread such stalls
// over all three paths. Needs root; skipped otherwise.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

#include "side_by_side.hpp"

namespace {

using pelnira::bench::NetNamespace;
using pelnira::bench::RelayTopology;
using pelnira::bench::SideBySide;

constexpr uint16_t kEchoPort = 9000;
constexpr size_t kDatagramBytes = 100;
constexpr int kBulkRate = 128;
constexpr auto kBulkRampUp = std::chrono::milliseconds(1500);

int64_t now_ns(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Sends every datagram back where it came from, in the relay's namespace: a process of its own
// session at the top of the scheduler, as a server on a machine of its own would answer.
class EchoServer {
 public:
  explicit EchoServer(NetNamespace& relay) {
    // Everything the child needs is made before the fork: a child of a threaded process may
    // only make system calls.
    const std::string ns_path = "/var/run/netns/" + relay.name();
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) serve(ns_path.c_str(), ready[1]);
    close(ready[1]);
    char ok = 0;
    ok_ = pid_ > 0 && read(ready[0], &ok, 1) == 1 && ok == 1;
    close(ready[0]);
  }
  ~EchoServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }

 private:
  [[noreturn]] static void serve(const char* ns_path, int ready) {
    const int ns = open(ns_path, O_RDONLY | O_CLOEXEC);
    const int fd = ns >= 0 && setns(ns, CLONE_NEWNET) == 0 ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
    setsid();
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);  // never outlives the bench
    const int group = open("/proc/self/autogroup", O_WRONLY | O_CLOEXEC);
    if (group >= 0) {
      [[maybe_unused]] auto n = write(group, "-20", 3);
    }
    setpriority(PRIO_PROCESS, 0, -20);
    prctl(PR_SET_NAME, "echo-server", 0, 0, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    const int big = 4 << 20;
    const char ok = fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) == 0 &&
                    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    [[maybe_unused]] auto n = write(ready, &ok, 1);
    uint8_t buf[2048];
    while (ok) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got > 0) sendto(fd, buf, static_cast<size_t>(got), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
    _exit(1);
  }

  pid_t pid_ = -1;
  bool ok_ = false;
};

struct Probe {
  uint64_t run = 0, seq = 0;
  int64_t sent_ns = 0;  // CLOCK_REALTIME, as the kernel's receive timestamps are
};

// One echo run's round trips by sequence number, in ms (NaN: no reply).
struct EchoRun {
  std::vector<double> rtt_ms;
  bool ok = false;
};

// `count` datagrams at `rate` a second from `ns` to the echo server at `target`.
EchoRun echo(NetNamespace& ns, const std::string& target, int rate, int count) {
  static std::atomic<uint64_t> runs{0};
  const uint64_t run = ++runs;
  return ns.in([&]() -> EchoRun {
    EchoRun out;
    out.rtt_ms.assign(static_cast<size_t>(count), std::numeric_limits<double>::quiet_NaN());
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return out;
    const int on = 1;
    timeval tv{0, 50'000};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kEchoPort);
    inet_pton(AF_INET, target.c_str(), &to.sin_addr);
    if (setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd);
      return out;
    }
    std::atomic<bool> sending{true};
    std::atomic<int> received{0};
    std::thread receiver([&] {
      pthread_setname_np(pthread_self(), "echo-receive");
      int64_t quiet_since = 0;
      while (true) {
        Probe p;
        uint8_t buf[2048];
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr m{};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = control;
        m.msg_controllen = sizeof control;
        const ssize_t n = recvmsg(fd, &m, 0);
        if (n >= static_cast<ssize_t>(sizeof p)) {
          std::memcpy(&p, buf, sizeof p);
          for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS || p.run != run || p.seq >= out.rtt_ms.size()) {
              continue;
            }
            timespec ts;
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            const int64_t at = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
            out.rtt_ms[p.seq] = static_cast<double>(at - p.sent_ns) / 1e6;
            ++received;
          }
        }
        // Once sending is over, stragglers get half a second.
        if (sending) continue;
        if (received == count) break;
        const int64_t now = now_ns(CLOCK_MONOTONIC);
        if (quiet_since == 0) quiet_since = now;
        if (now - quiet_since > 500'000'000) break;
      }
    });
    pthread_setname_np(pthread_self(), "echo-send");
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
    const int64_t period = 1'000'000'000 / rate;
    const int64_t start = now_ns(CLOCK_MONOTONIC) + 10'000'000;
    uint8_t payload[kDatagramBytes] = {};
    for (int i = 0; i < count; ++i) {
      const int64_t due = start + period * i;
      const timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
      }
      const Probe p{run, static_cast<uint64_t>(i), now_ns(CLOCK_REALTIME)};
      std::memcpy(payload, &p, sizeof p);
      send(fd, payload, sizeof payload, 0);
    }
    sending = false;
    receiver.join();
    close(fd);
    out.ok = true;
    return out;
  });
}

// A path's pooled figures over its rounds.
struct Pool {
  std::vector<double> rtts;
  double jitter_sum = 0;
  size_t jitter_n = 0, sent = 0, lost = 0;
  double cpu_s = 0, bulk_mbps = 0;
  int rounds = 0;

  void add(const EchoRun& r) {
    ++rounds;
    sent += r.rtt_ms.size();
    for (size_t i = 0; i < r.rtt_ms.size(); ++i) {
      if (std::isnan(r.rtt_ms[i])) {
        ++lost;
        continue;
      }
      rtts.push_back(r.rtt_ms[i]);
      if (i > 0 && !std::isnan(r.rtt_ms[i - 1])) {
        jitter_sum += std::fabs(r.rtt_ms[i] - r.rtt_ms[i - 1]);
        ++jitter_n;
      }
    }
  }
  double quantile(double q) const {
    if (rtts.empty()) return 0;
    auto v = rtts;
    const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k];
  }
  double jitter() const { return jitter_n > 0 ? jitter_sum / static_cast<double>(jitter_n) : 0; }
  double loss_pct() const { return sent > 0 ? 100.0 * static_cast<double>(lost) / static_cast<double>(sent) : 0; }
  // Per datagram the client carried, each way: what it sent and what came back.
  double cpu_us_per_packet() const {
    const size_t carried = 2 * sent - lost;
    return carried > 0 ? cpu_s * 1e6 / static_cast<double>(carried) : 0;
  }
};

enum class Bulk { none, download, upload };
struct Case {
  int rate;
  Bulk bulk;
  std::string title() const {
    const char* with = bulk == Bulk::none ? "idle path" : bulk == Bulk::download ? "with a bulk TCP download" : "with a bulk TCP upload";
    return std::to_string(rate) + "/s each way, " + with;
  }
};
enum Path { kBare, kOurs, kWgo, kPaths };
constexpr const char* kPathNames[kPaths] = {"bare veth", "ours", "wireguard-go"};

struct Table {
  Pool pools[kPaths];
  double load_min = 1e9, load_max = 0;
  void note_load() {
    std::ifstream f("/proc/loadavg");
    double one = 0;
    f >> one;
    load_min = std::min(load_min, one);
    load_max = std::max(load_max, one);
  }
};

void print(const Case& c, const Table& t, int seconds, benchmark::State& state) {
  const Pool &bare = t.pools[kBare], &ours = t.pools[kOurs], &wgo = t.pools[kWgo];
  std::printf("\n%s: %d rounds of %d s per path; load average (1 min) %.2f to %.2f\n", c.title().c_str(),
              bare.rounds, seconds, t.load_min, t.load_max);
  std::printf("%-24s %10s %10s %13s %10s\n", "figure", "bare veth", "ours", "wireguard-go", "ours/wgo");
  const std::string key = std::to_string(c.rate) + (c.bulk == Bulk::none ? "" : c.bulk == Bulk::download ? " down" : " up");
  auto row = [&](const char* name, double b, double o, double w, bool with_bare = true) {
    const double ratio = w > 0 ? o / w : 0;
    char bare_text[16] = "";
    if (with_bare) std::snprintf(bare_text, sizeof bare_text, "%10.3f", b);
    std::printf("%-24s %10s %10.3f %13.3f %10.2f\n", name, bare_text, o, w, ratio);
    state.counters[key + " " + name + " ratio"] = ratio;
  };
  auto figure = [&](const char* name, auto get) { row(name, get(bare), get(ours), get(wgo)); };
  figure("median ms", [](const Pool& p) { return p.quantile(0.5); });
  figure("p99 ms", [](const Pool& p) { return p.quantile(0.99); });
  figure("p99.9 ms", [](const Pool& p) { return p.quantile(0.999); });
  figure("jitter ms", [](const Pool& p) { return p.jitter(); });
  figure("loss %", [](const Pool& p) { return p.loss_pct(); });
  row("median added ms", 0, ours.quantile(0.5) - bare.quantile(0.5), wgo.quantile(0.5) - bare.quantile(0.5), false);
  row("p99 added ms", 0, ours.quantile(0.99) - bare.quantile(0.99), wgo.quantile(0.99) - bare.quantile(0.99), false);
  if (c.bulk == Bulk::none) {
    row("client CPU us/packet", 0, ours.cpu_us_per_packet(), wgo.cpu_us_per_packet(), false);
  } else {
    figure("bulk flow Mbit/s", [](const Pool& p) { return p.rounds > 0 ? p.bulk_mbps / p.rounds : 0; });
  }
  std::fflush(stdout);
}

void BM_GameRateEcho(benchmark::State& state) {
  if (geteuid() != 0) {
    state.SkipWithError("needs root (network namespaces, TUN)");
    return;
  }
  const int seconds = pelnira::bench::env_count("PELNIRA_BENCH_SECONDS", 5);
  const int rounds = pelnira::bench::env_count("PELNIRA_BENCH_ROUNDS", 6);
  for (auto _ : state) {
    SideBySide sbs;
    if (auto e = sbs.setup(); !e.empty()) {
      state.SkipWithError(e.c_str());
      return;
    }
    auto& t = sbs.t;
    EchoServer server(t.relay());
    auto& inner = t.spawn_in(t.relay(), {"iperf3", "-s", "-B", RelayTopology::kRelayInner});
    auto& outer = t.spawn_in(t.relay(), {"iperf3", "-s", "-p", "5202"});
    if (!server.ok() || !inner.started() || !outer.started() || !t.listening(t.relay(), "5201") ||
        !t.listening(t.relay(), "5202")) {
      state.SkipWithError("echo or iperf3 server did not start");
      return;
    }
    // The relay's address on each path serves both the echo and that path's iperf3 server.
    struct PathAt {
      NetNamespace* ns;
      std::string server, iperf_port;
    };
    const PathAt paths[kPaths] = {
        {&t.ours(), RelayTopology::kRelayOuter, "5202"},
        {&t.ours(), RelayTopology::kRelayInner, "5201"},
        {sbs.wgo_ns.get(), RelayTopology::kRelayInner, "5201"},
    };
    const std::vector<Case> cases = {{64, Bulk::none},         {128, Bulk::none},
                                     {256, Bulk::none},        {kBulkRate, Bulk::download},
                                     {kBulkRate, Bulk::upload}};
    std::vector<Table> tables(cases.size());
    const pid_t wgo = sbs.wgo->pid();
    for (int round = 0; round < rounds; ++round) {
      for (size_t ci = 0; ci < cases.size(); ++ci) {
        const Case& c = cases[ci];
        for (int k = 0; k < kPaths; ++k) {
          // Each round starts the paths one further along, so none always goes first.
          const int p = (k + round) % kPaths;
          const PathAt& at = paths[p];
          Pool& pool = tables[ci].pools[p];
          tables[ci].note_load();
          std::thread bulk;
          pelnira::test::CommandResult bulk_result;
          if (c.bulk != Bulk::none) {
            std::vector<std::string> extra = {"-O", "1"};
            if (c.bulk == Bulk::download) extra.push_back("-R");
            const int bulk_seconds = seconds + 3;
            bulk = std::thread([&, extra] {
              bulk_result = t.run_in(*at.ns, pelnira::bench::iperf_argv(at.server, at.iperf_port, bulk_seconds, extra));
            });
            std::this_thread::sleep_for(kBulkRampUp);
          }
          const double cpu0 = p == kOurs ? pelnira::bench::tunnel_cpu() : p == kWgo ? pelnira::bench::threads_cpu(wgo) : 0;
          const auto run = echo(*at.ns, at.server, c.rate, c.rate * seconds);
          const double cpu1 = p == kOurs ? pelnira::bench::tunnel_cpu() : p == kWgo ? pelnira::bench::threads_cpu(wgo) : 0;
          if (bulk.joinable()) {
            bulk.join();
            const auto j = pelnira::util::json::parse(bulk_result.output, nullptr, false);
            if (j.is_object() && j.contains("end") && j["end"].contains("sum_received")) {
              pool.bulk_mbps += j["end"]["sum_received"].value("bits_per_second", 0.0) / 1e6;
            }
          }
          if (!run.ok) {
            state.SkipWithError("the echo client could not start");
            return;
          }
          pool.add(run);
          pool.cpu_s += cpu1 - cpu0;
        }
      }
    }
    for (size_t ci = 0; ci < cases.size(); ++ci) print(cases[ci], tables[ci], seconds, state);
    std::printf("(jitter: mean change between successive round trips; added: less the bare veth's figure; CPU: "
                "per datagram carried each way)\n");
    const auto& counters = *sbs.ours.counters;
    std::printf("ours: chan_drops_out %llu, chan_drops_in %llu, send_errs %llu\n\n",
                static_cast<unsigned long long>(counters.chan_drops_out.load()),
                static_cast<unsigned long long>(counters.chan_drops_in.load()),
                static_cast<unsigned long long>(counters.send_errs.load()));
    std::fflush(stdout);
    sbs.ours.stop();
  }
}
BENCHMARK(BM_GameRateEcho)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// pelnira-demo-game: a stand-in for a game's traffic to its game server. It sends a 100-byte
// datagram 128 times a second over one connected UDP socket and prints once a second, for the
// datagrams of the second that ended half a second earlier (each had that long to come back),
// the round trip's median and 99th percentile, the loss, and the source address the server saw.
//
//   pelnira-demo-game [ADDRESS:PORT]      (198.51.100.7:27015, the local world's game server)
//
// Runs until Ctrl-C (SIGINT) or SIGTERM.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "demo-game/protocol.hpp"

namespace {

using namespace pelnira::demo_game;

constexpr int64_t kSendEveryNs = 1'000'000'000 / 128;
constexpr int64_t kReportEveryNs = 1'000'000'000;
constexpr int64_t kReplyWaitNs = 500'000'000;  // a reply later than this counts as lost

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

bool parse_target(const std::string& text, sockaddr_in& out) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p <= 0 || p > 65535) return false;
  out = {};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(p));
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

struct Sent {
  uint32_t sequence;
  int64_t sent_ns;
  int64_t rtt_ns = -1;
};

// Nearest rank: the smallest sample with at least `q` of them at or below it.
double quantile_ms(const std::vector<int64_t>& sorted, double q) {
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(sorted.size())));
  return static_cast<double>(sorted[std::max<size_t>(rank, 1) - 1]) / 1e6;
}

double median_ms(const std::vector<int64_t>& sorted) {
  const size_t n = sorted.size();
  const int64_t twice = n % 2 ? 2 * sorted[n / 2] : sorted[n / 2 - 1] + sorted[n / 2];
  return static_cast<double>(twice) / 2e6;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string target_text = argc > 1 ? argv[1] : "198.51.100.7:27015";
  sockaddr_in target{};
  if (argc > 2 || !parse_target(target_text, target)) {
    std::fprintf(stderr, "usage: pelnira-demo-game [ADDRESS:PORT]   (an IPv4 address; 198.51.100.7:27015 by default)\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("pelnira-demo-game: socket");
    return 1;
  }
  // Connected, as a game's client socket is: its source is chosen here, once.
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    std::fprintf(stderr, "pelnira-demo-game: cannot reach %s: %s\n", target_text.c_str(), std::strerror(errno));
    return 1;
  }
  std::printf("pelnira-demo-game: 128 datagrams of %zu bytes a second to %s; Ctrl-C ends it\n", kDatagramSize,
              target_text.c_str());
  std::fflush(stdout);

  std::deque<Sent> pending;  // in sequence order, until reported
  uint32_t sequence = 0;
  std::string seen, send_error;
  const int64_t start = now_ns();
  int64_t next_send = start;
  int64_t next_report = start + kReportEveryNs + kReplyWaitNs;
  uint8_t buf[1500];

  while (!g_stop) {
    int64_t now = now_ns();
    while (now >= next_send) {
      uint8_t d[kDatagramSize] = {};
      std::memcpy(d, kMagic, sizeof kMagic);
      put_u32(d + kSequenceAt, sequence);
      std::memcpy(d + kSentAt, &next_send, sizeof next_send);
      if (send(fd, d, sizeof d, 0) < 0 && errno != EAGAIN && errno != ECONNREFUSED) send_error = std::strerror(errno);
      pending.push_back({sequence++, now});
      next_send += kSendEveryNs;
    }
    if (now >= next_report) {
      // The datagrams sent up to half a second ago that are not reported yet.
      std::vector<int64_t> rtts;
      size_t sent = 0;
      while (!pending.empty() && pending.front().sent_ns < next_report - kReplyWaitNs) {
        ++sent;
        if (pending.front().rtt_ns >= 0) rtts.push_back(pending.front().rtt_ns);
        pending.pop_front();
      }
      std::sort(rtts.begin(), rtts.end());
      const double loss = sent ? 100.0 * static_cast<double>(sent - rtts.size()) / static_cast<double>(sent) : 0.0;
      if (rtts.empty()) {
        std::printf("round trip median -, p99 -, loss %.1f%% of %zu; no reply%s%s\n", loss, sent,
                    send_error.empty() ? "" : "; sending fails: ", send_error.c_str());
      } else {
        std::printf("round trip median %.1f ms, p99 %.1f ms, loss %.1f%% of %zu; the server saw %s\n",
                    median_ms(rtts), quantile_ms(rtts, 0.99), loss, sent, seen.c_str());
      }
      std::fflush(stdout);
      send_error.clear();
      next_report += kReportEveryNs;
    }

    for (;;) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n < 0) break;  // EAGAIN; a refusal (nothing listening) counts as loss
      const size_t len = static_cast<size_t>(n);
      if (!has_magic(buf, len) || pending.empty()) continue;
      const uint32_t seq = get_u32(buf + kSequenceAt);
      const uint32_t first = pending.front().sequence;
      if (seq - first >= pending.size()) continue;  // already reported, or never sent
      Sent& s = pending[seq - first];
      if (s.rtt_ns < 0) s.rtt_ns = now_ns() - s.sent_ns;
      char addr[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, buf + kSeenAt, addr, sizeof addr);
      const unsigned port = (unsigned{buf[kSeenAt + 4]} << 8) | buf[kSeenAt + 5];
      seen = std::string(addr) + ":" + std::to_string(port);
    }

    now = now_ns();
    const int64_t wake = std::min(next_send, next_report);
    const int64_t left = std::max<int64_t>(0, wake - now);
    timespec wait{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
    pollfd p{fd, POLLIN, 0};
    (void)ppoll(&p, 1, &wait, nullptr);
  }
  close(fd);
  return 0;
}

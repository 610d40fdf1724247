// linkem: a userspace link emulator for network tests, where the kernel has no netem.
//
// It opens one TUN device in each of two network namespaces and carries every IP packet that one
// side sends out of its device into the other side's device, after a one-way delay with jitter,
// random loss and a rate limit, the same in both directions. Packets keep their order, as on a
// real link. Addresses and routes on the devices are the caller's business; the devices go away
// when linkem ends (SIGTERM or SIGINT).
//
//   linkem --ns-a NS --dev-a DEV --ns-b NS --dev-b DEV
//          [--delay-ms D] [--jitter-ms J] [--loss PERCENT] [--rate-kbit R] [--limit PACKETS]
//          [--seed N]
//
// A namespace is a name under /var/run/netns or a path (/proc/PID/ns/net).
#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

struct Options {
  std::string ns_a, dev_a, ns_b, dev_b;
  double delay_ms = 0, jitter_ms = 0, loss_percent = 0, rate_kbit = 0;
  size_t limit = 1000;
  uint64_t seed = 0;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "linkem: %s\nusage: linkem --ns-a NS --dev-a DEV --ns-b NS --dev-b DEV [--delay-ms D] "
               "[--jitter-ms J] [--loss PERCENT] [--rate-kbit R] [--limit PACKETS] [--seed N]\n",
               why);
  std::exit(2);
}

double number(const char* flag, const char* text) {
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text, &end);
  if (errno != 0 || end == text || *end != '\0' || v < 0) usage((std::string("bad value for ") + flag).c_str());
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) usage(("missing value for " + flag).c_str());
    const char* v = argv[++i];
    if (flag == "--ns-a") o.ns_a = v;
    else if (flag == "--dev-a") o.dev_a = v;
    else if (flag == "--ns-b") o.ns_b = v;
    else if (flag == "--dev-b") o.dev_b = v;
    else if (flag == "--delay-ms") o.delay_ms = number(argv[i - 1], v);
    else if (flag == "--jitter-ms") o.jitter_ms = number(argv[i - 1], v);
    else if (flag == "--loss") o.loss_percent = number(argv[i - 1], v);
    else if (flag == "--rate-kbit") o.rate_kbit = number(argv[i - 1], v);
    else if (flag == "--limit") o.limit = static_cast<size_t>(number(argv[i - 1], v));
    else if (flag == "--seed") o.seed = static_cast<uint64_t>(number(argv[i - 1], v));
    else usage(("unknown option " + flag).c_str());
  }
  if (o.ns_a.empty() || o.dev_a.empty() || o.ns_b.empty() || o.dev_b.empty()) usage("both ends are required");
  if (o.dev_a.size() >= IFNAMSIZ || o.dev_b.size() >= IFNAMSIZ) usage("device name too long");
  if (o.loss_percent > 100) usage("loss is a percentage");
  if (o.limit == 0) o.limit = 1;
  return o;
}

int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Opens a TUN device inside the namespace; the descriptor keeps working after we leave it.
int open_tun(const std::string& ns, const std::string& dev) {
  const std::string path = ns.find('/') != std::string::npos ? ns : "/var/run/netns/" + ns;
  const int nsfd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (nsfd < 0 || setns(nsfd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "linkem: cannot enter namespace %s: %s\n", ns.c_str(), std::strerror(errno));
    std::exit(1);
  }
  close(nsfd);
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "linkem: /dev/net/tun: %s\n", std::strerror(errno));
    std::exit(1);
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    std::fprintf(stderr, "linkem: TUNSETIFF %s: %s\n", dev.c_str(), std::strerror(errno));
    std::exit(1);
  }
  return fd;
}

// One direction of the link.
struct Direction {
  int in = -1, out = -1;
  struct Queued {
    int64_t release_ns;
    std::vector<uint8_t> bytes;
  };
  std::deque<Queued> queue;
  int64_t wire_free_ns = 0;  // when the rate-limited sender finishes the packet before
  int64_t last_release_ns = 0;
  uint64_t passed = 0, lost = 0, overflowed = 0;
};

class Link {
 public:
  explicit Link(const Options& o) : o_(o), rng_(o.seed ? o.seed : std::random_device{}()) {}

  // Reads whatever the device has and schedules it.
  void take(Direction& d) {
    uint8_t buf[65536];
    for (;;) {
      const ssize_t n = read(d.in, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN, or the device went away
      const int64_t now = now_ns();
      if (o_.loss_percent > 0 && std::uniform_real_distribution<double>(0, 100)(rng_) < o_.loss_percent) {
        ++d.lost;
        continue;
      }
      if (d.queue.size() >= o_.limit) {
        ++d.overflowed;
        continue;
      }
      int64_t sent = now;
      if (o_.rate_kbit > 0) {
        // Serialised one after another at the rate, as the sending end of a slow link does.
        const int64_t tx = static_cast<int64_t>(static_cast<double>(n) * 8.0 * 1e6 / o_.rate_kbit);
        sent = std::max(now, d.wire_free_ns) + tx;
        d.wire_free_ns = sent;
      }
      double delay_ms = o_.delay_ms;
      if (o_.jitter_ms > 0) delay_ms += std::uniform_real_distribution<double>(-o_.jitter_ms, o_.jitter_ms)(rng_);
      int64_t release = sent + static_cast<int64_t>(std::max(0.0, delay_ms) * 1e6);
      release = std::max(release, d.last_release_ns);  // no reordering
      d.last_release_ns = release;
      d.queue.push_back({release, std::vector<uint8_t>(buf, buf + n)});
    }
  }

  // Delivers what is due; returns the time of the next packet, or -1.
  int64_t deliver(Direction& d) {
    const int64_t now = now_ns();
    while (!d.queue.empty() && d.queue.front().release_ns <= now) {
      const auto& q = d.queue.front();
      if (write(d.out, q.bytes.data(), q.bytes.size()) > 0) ++d.passed;
      d.queue.pop_front();
    }
    return d.queue.empty() ? -1 : d.queue.front().release_ns;
  }

 private:
  const Options& o_;
  std::mt19937_64 rng_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  // Wake-ups on time: the default slack of 50 us would add to every packet's delay, and on a busy
  // machine an ordinary thread may wait milliseconds for a core. Real-time priority is asked
  // for, not required; linkem sleeps between packets.
  prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  sched_param sp{};
  sp.sched_priority = 10;
  (void)sched_setscheduler(0, SCHED_FIFO, &sp);

  const int a = open_tun(o.ns_a, o.dev_a);
  const int b = open_tun(o.ns_b, o.dev_b);
  Direction ab, ba;
  ab.in = a;
  ab.out = b;
  ba.in = b;
  ba.out = a;
  Link link(o);

  while (!g_stop) {
    const int64_t next_ab = link.deliver(ab);
    const int64_t next_ba = link.deliver(ba);
    int64_t next = -1;
    if (next_ab >= 0) next = next_ab;
    if (next_ba >= 0 && (next < 0 || next_ba < next)) next = next_ba;
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    timespec wait{};
    timespec* timeout = nullptr;
    if (next >= 0) {
      const int64_t left = std::max<int64_t>(0, next - now_ns());
      wait.tv_sec = left / 1'000'000'000;
      wait.tv_nsec = left % 1'000'000'000;
      timeout = &wait;
    }
    const int n = ppoll(fds, 2, timeout, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("linkem: ppoll");
      return 1;
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL) || fds[1].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
    if (fds[0].revents & POLLIN) link.take(ab);
    if (fds[1].revents & POLLIN) link.take(ba);
  }
  std::fprintf(stderr, "linkem: a->b passed %llu lost %llu overflowed %llu; b->a passed %llu lost %llu overflowed %llu\n",
               static_cast<unsigned long long>(ab.passed), static_cast<unsigned long long>(ab.lost),
               static_cast<unsigned long long>(ab.overflowed), static_cast<unsigned long long>(ba.passed),
               static_cast<unsigned long long>(ba.lost), static_cast<unsigned long long>(ba.overflowed));
  close(a);
  close(b);
  return 0;
}

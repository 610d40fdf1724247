// A stand-in for the program at the network helper's other end, playing code of the user's that
// runs inside the program: started as root for a user, it takes the user as the program does (the
// helper forked, every right of its own dropped), then sends the helper the requests of a file,
// with nothing the program's client would check first, and writes one line for each answer. Then
// it waits to be killed.
//
//   pelnira-rights-probe REQUESTS ANSWERS LOG
//   pelnira-rights-probe --take-over ANSWERS     (a start without root handed the socket on fd 3)
//
// Before the start it opens a file of root's (/proc/self/status) and leaves it open across the
// fork, so that a test can see that the helper did not keep it.
//
// A request line is its words, split at spaces; addresses are dotted, numbers decimal:
//   hello | version N | op N | tun | persist | address A PREFIX | mtu N | device-route A PREFIX METRIC
//   source A | unsource A | sweep | host-route A PREFIX GATEWAY METRIC | unhost-route A PREFIX [GATEWAY]
//   attach | detach | count N | put UID ADDRESS LAYERS | erase UID | raise self | raise TID
//   threads N (N threads of this process each ask for their own priority; answers how many got it)
//   id N | flood N (N requests the helper refuses, as fast as it takes them)
//   copy (another process, holding a copy of the socket, says hello; answers whether it was answered)
//   take-over (a start without root, this program again, is handed the socket in PELNIRA_RIGHTS_FD)
//   stale (the program's client given a helper of another version, and what a change is told then)
//   pause NAME (answers "paused NAME", then waits, a minute at most, for the file ANSWERS.NAME)
// An answer line: "done", "failed", "refused" or "other-version", a tab, "fd" when a descriptor
// came with it (kept open) else "-", a tab, and its text: the error's, or what a hello or an
// attach tell ("pid uid rights", the programs' ids) or an identifier's value. A line "end" follows
// the last.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "framework/elevation.hpp"
#include "platform/sim/net/rights/client.hpp"
#include "platform/sim/net/rights/protocol.hpp"

namespace rights = pelnira::platform::sim::rights;

namespace {

const char* outcome_word(int32_t o) {
  switch (static_cast<rights::Outcome>(o)) {
    case rights::Outcome::Done: return "done";
    case rights::Outcome::Failed: return "failed";
    case rights::Outcome::Refused: return "refused";
    case rights::Outcome::OtherVersion: return "other-version";
  }
  return "unknown";
}

std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

uint32_t address(const std::vector<std::string>& w, size_t i) {
  in_addr a{};
  if (i < w.size()) ::inet_pton(AF_INET, w[i].c_str(), &a);
  return a.s_addr;
}

// The request a line asks for; false for a line of no known request.
bool request_of(const std::vector<std::string>& w, rights::Request& r) {
  using rights::Op;
  auto op = [&](Op o) { r.op = static_cast<uint32_t>(o); };
  auto n = [&](size_t i) { return i < w.size() ? std::atoi(w[i].c_str()) : 0; };
  const std::string& what = w[0];
  if (what == "hello") op(Op::Hello);
  else if (what == "version") op(Op::Hello), r.version = static_cast<uint32_t>(n(1));
  else if (what == "op") r.op = static_cast<uint32_t>(n(1));
  else if (what == "tun") op(Op::OpenTun);
  else if (what == "address") op(Op::SetAddress), r.address = address(w, 1), r.prefix = n(2);
  else if (what == "mtu") op(Op::SetMtu), r.number = n(1);
  else if (what == "device-route") op(Op::AddDeviceRoute), r.address = address(w, 1), r.prefix = n(2), r.number = n(3);
  else if (what == "source") op(Op::AddSourceRouting), r.address = address(w, 1);
  else if (what == "unsource") op(Op::RemoveSourceRouting), r.address = address(w, 1);
  else if (what == "sweep") op(Op::SweepSourceRules);
  else if (what == "host-route")
    op(Op::AddHostRoute), r.address = address(w, 1), r.prefix = n(2), r.gateway = address(w, 3), r.number = n(4);
  else if (what == "unhost-route")
    op(Op::DeleteHostRoute), r.address = address(w, 1), r.prefix = n(2), r.gateway = address(w, 3);
  else if (what == "attach") op(Op::AttachRedirect);
  else if (what == "detach") op(Op::DetachRedirect);
  else if (what == "count") op(Op::CountTargets), r.number = n(1);
  else if (what == "put" || what == "erase") {
    op(what == "put" ? Op::PutTarget : Op::EraseTarget);
    r.key.dev = 1;
    r.key.ino = 2;
    r.key.uid = static_cast<uint32_t>(n(1));
    if (what == "put") {
      r.target.ip4 = address(w, 2);
      r.target.layers = static_cast<uint32_t>(n(3));
    }
  } else if (what == "raise") {
    op(Op::RaiseThread), r.number = w.size() > 1 && w[1] == "self" ? ::getpid() : n(1);
  } else if (what == "id") op(Op::RootOnlyId), r.number = n(1);
  else return false;
  return true;
}

// One request and its answer, straight over the socket; a descriptor that came is kept in `fd`.
std::string ask(int sock, const rights::Request& r, int* fd = nullptr) {
  rights::Answer a;
  int got_fd = -1;
  int e = rights::send_message(sock, &r, sizeof r);
  if (e == 0) e = rights::receive_message(sock, &a, sizeof a, &got_fd);
  if (e != 0) return fmt::format("no answer\t-\t{}", e);
  std::string text = one_line(rights::text_of(a));
  if (static_cast<rights::Outcome>(a.outcome) == rights::Outcome::Done) {
    if (r.op == static_cast<uint32_t>(rights::Op::Hello))
      text = fmt::format("{} {} {:x}", a.numbers[0], a.numbers[1], a.numbers[2]);
    if (r.op == static_cast<uint32_t>(rights::Op::AttachRedirect)) {
      text.clear();
      for (int i = 0; i < a.code && i < 8; ++i) text += fmt::format("{}{}", i ? " " : "", a.numbers[i]);
    }
    if (r.op == static_cast<uint32_t>(rights::Op::RootOnlyId)) text = a.code == 1 ? rights::text_of(a) : "none";
  }
  if (static_cast<rights::Outcome>(a.outcome) == rights::Outcome::Failed) text = fmt::format("{} {}", a.error, text);
  if (static_cast<rights::Outcome>(a.outcome) == rights::Outcome::OtherVersion) text = fmt::format("{}", a.version);
  if (fd && got_fd >= 0) *fd = got_fd;
  else if (got_fd >= 0) ::close(got_fd);
  return fmt::format("{}\t{}\t{}", outcome_word(a.outcome), got_fd >= 0 ? "fd" : "-", text);
}

bool answered_within(int sock, int ms) {
  pollfd p{sock, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

// What the program's client says of a helper that speaks version 99.
std::string stale_helper() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return "no socket pair";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(sv[0]);
    rights::Request r;
    rights::Answer a;
    a.version = 99;
    a.outcome = static_cast<int32_t>(rights::Outcome::OtherVersion);
    while (rights::receive_message(sv[1], &r, sizeof r) == 0) rights::send_message(sv[1], &a, sizeof a);
    ::_exit(0);
  }
  ::close(sv[1]);
  auto hello = rights::network_rights().use_helper(sv[0]);
  auto mtu = rights::client().set_mtu(std::string(rights::kTunnelDevice), 1400);
  ::close(sv[0]);
  ::waitpid(pid, nullptr, 0);
  return fmt::format("{} | {}", hello.ok() ? "used" : hello.error(), mtu.done() ? "done" : mtu.text);
}

// Another process with a copy of the socket: its hello, and whether anything answered it. It
// stays, holding the copy, until it is killed; its pid follows.
std::string copy_asks(int sock) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    rights::Request r;
    r.op = static_cast<uint32_t>(rights::Op::Hello);
    const bool sent = rights::send_message(sock, &r, sizeof r) == 0;
    const char verdict = !sent ? 's' : answered_within(sock, 1500) ? 'a' : 'n';
    (void)!::write(report[1], &verdict, 1);
    for (;;) ::pause();
  }
  ::close(report[1]);
  char verdict = 0;
  (void)!::read(report[0], &verdict, 1);
  ::close(report[0]);
  return fmt::format("{}\t-\t{}", verdict == 'a' ? "answered" : verdict == 'n' ? "no answer" : "not sent", pid);
}

// A start of this program without root, handed the socket as a restart would hand it.
std::string take_over(int sock, const char* answers) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(sock, 3) < 0) ::_exit(2);  // dup2 clears close-on-exec on the copy
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(rights::kSocketVariable) + "=3");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[4096] = {};
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) ::_exit(2);
    const char* argv[] = {self, "--take-over", answers, nullptr};
    ::execve(self, const_cast<char* const*>(argv), envp.data());
    ::_exit(2);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? "" : "the take-over start failed";
}

int take_over_main(const char* answers_file) {
  std::ofstream answers(answers_file, std::ios::app);
  pelnira::framework::elevation::take_user_at_start(rights::network_rights());
  std::string notes;
  for (const auto& n : pelnira::framework::elevation::take_start_notes()) notes += n + " ";
  answers << "take-over\t-\t" << one_line(notes) << "\n";
  // Straight over the socket it was handed, as planted code would.
  rights::Request r;
  r.op = static_cast<uint32_t>(rights::Op::Hello);
  const bool sent = rights::send_message(3, &r, sizeof r) == 0;
  answers << "take-over-hello\t-\t" << (!sent ? "not sent" : answered_within(3, 1500) ? "answered" : "no answer")
          << "\n"
          << std::flush;
  return 0;
}

// `n` threads of this process, each asking for its own priority while all of them live: how many
// got it.
std::string threads_ask(int n) {
  std::atomic<int> raised{0}, asked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&] {
      if (rights::client().raise_this_thread().ok()) ++raised;
      ++asked;
      for (int spin = 0; asked < n && spin < 10000; ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
  for (auto& t : threads) t.join();
  return fmt::format("done\t-\t{} of {}", raised.load(), n);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--take-over") return take_over_main(argv[2]);
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s REQUESTS ANSWERS LOG\n", argv[0]);
    return 2;
  }
  // The helper's log lines go where this process's errors go: to the log.
  const int log = ::open(argv[3], O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log < 0 || ::dup2(log, 2) < 0) return 2;
  // Open across the fork, not close-on-exec: the helper must not keep it.
  [[maybe_unused]] const int kept_open = ::open("/proc/self/status", O_RDONLY);
  pelnira::framework::elevation::take_user_at_start(rights::network_rights());
  const int sock = rights::helper_socket();
  std::ifstream requests(argv[1]);
  std::ofstream answers(argv[2], std::ios::app);
  if (sock < 0 || !requests || !answers) {
    std::fprintf(stderr, "no helper (%d) or files\n", sock);
    return 2;
  }
  int tun = -1;
  for (std::string line; std::getline(requests, line);) {
    std::istringstream split(line);
    std::vector<std::string> w;
    for (std::string x; split >> x;) w.push_back(x);
    if (w.empty()) continue;
    std::string answer;
    if (w[0] == "stale") {
      answer = "stale\t-\t" + stale_helper();
    } else if (w[0] == "copy") {
      answer = copy_asks(sock);
    } else if (w[0] == "take-over") {
      answers << std::flush;
      if (auto failed = take_over(sock, argv[2]); !failed.empty()) answer = "take-over\t-\t" + failed;
      else continue;  // its lines are in the answers already
    } else if (w[0] == "pause" && w.size() == 2) {
      answers << "paused " << w[1] << "\n" << std::flush;
      const std::string go = std::string(argv[2]) + "." + w[1];
      for (int i = 0; i < 600 && ::access(go.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    } else if (w[0] == "threads") {
      answer = threads_ask(w.size() > 1 ? std::atoi(w[1].c_str()) : 1);
    } else if (w[0] == "persist") {
      // What the descriptor itself lets its holder do: keep the device, and make it theirs.
      const bool kept = tun >= 0 && ::ioctl(tun, TUNSETPERSIST, 1) == 0 && ::ioctl(tun, TUNSETOWNER, ::getuid()) == 0;
      answer = kept ? "done\t-\tpersistent" : fmt::format("failed\t-\t{}", errno);
    } else if (w[0] == "flood") {
      const int n = w.size() > 1 ? std::atoi(w[1].c_str()) : 0;
      rights::Request r;
      r.op = 77;
      int answered = 0;
      for (int i = 0; i < n; ++i) answered += ask(sock, r).starts_with("refused");
      answer = fmt::format("done\t-\t{} refused", answered);
    } else {
      rights::Request r;
      if (!request_of(w, r)) {
        answer = "bad request\t-\t" + line;
      } else {
        int fd = -1;
        answer = ask(sock, r, &fd);
        if (fd >= 0) {
          if (tun >= 0) ::close(tun);
          tun = fd;
        }
      }
    }
    answers << answer << "\n" << std::flush;
  }
  answers << "end\n" << std::flush;
  for (;;) ::pause();
}

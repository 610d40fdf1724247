// A stand-in for the program at the network helper's other end: started as root for a user, it
// takes the user as the program does (the helper forked, every right of its own dropped), then
// sends the helper the requests of a file, word by word, with nothing the program's client would
// check first, and writes one line for each answer. Then it waits to be killed.
//
//   pelnira-rights-probe REQUESTS ANSWERS LOG
//
// A request line is its words, split at spaces:
//   hello | version N | op N | tun NAME | ip ARG... | attach | detach | count N
//   put UID ADDRESS LAYERS | erase UID | icmp KIND | raise TID|self | id N
// and "stale": the program's client given a helper of another version (a child of this probe
// that answers so), and what a connect's first step is told then.
// An answer line: "done", "failed", "refused" or "other-version", a tab, "fd" when a descriptor
// came with it (kept open) else "-", a tab, and its text: the error's, or what a hello, an
// attach, an `ip` or an identifier tell ("pid uid rights", the programs' ids, the exit code and
// output, the value). A line "end" follows the last.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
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

// The request a line asks for; false for a line of no known request.
bool request_of(const std::vector<std::string>& w, rights::Request& r) {
  using rights::Op;
  auto op = [&](Op o) { r.op = static_cast<uint32_t>(o); };
  auto n = [&](size_t i) { return i < w.size() ? std::atoi(w[i].c_str()) : 0; };
  const std::string& what = w[0];
  if (what == "hello") op(Op::Hello);
  else if (what == "version") op(Op::Hello), r.version = static_cast<uint32_t>(n(1));
  else if (what == "op") r.op = static_cast<uint32_t>(n(1));
  else if (what == "tun") op(Op::OpenTun), rights::set_args(r, {w.begin() + 1, w.end()});
  else if (what == "ip") op(Op::RunIp), rights::set_args(r, {w.begin() + 1, w.end()});
  else if (what == "attach") op(Op::AttachRedirect);
  else if (what == "detach") op(Op::DetachRedirect);
  else if (what == "count") op(Op::CountTargets), r.number = n(1);
  else if (what == "put" || what == "erase") {
    op(what == "put" ? Op::PutTarget : Op::EraseTarget);
    r.key.dev = 1;
    r.key.ino = 2;
    r.key.uid = static_cast<uint32_t>(n(1));
    if (what == "put") {
      if (w.size() < 4 || ::inet_pton(AF_INET, w[2].c_str(), &r.target.ip4) != 1) return false;
      r.target.layers = static_cast<uint32_t>(n(3));
    }
  } else if (what == "icmp") op(Op::IcmpSocket), r.number = n(1);
  else if (what == "raise") op(Op::RaiseThread), r.number = w.size() > 1 && w[1] == "self" ? ::getpid() : n(1);
  else if (what == "id") op(Op::RootOnlyId), r.number = n(1);
  else return false;
  return true;
}

// What the client says of a helper that speaks version 99.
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
  auto hello = rights::use_helper(sv[0]);
  auto ip = rights::client().run_ip({"-4", "rule", "show", "priority", "20558"});
  ::close(sv[0]);
  ::waitpid(pid, nullptr, 0);
  return fmt::format("{} | {}", hello.ok() ? "used" : hello.error(), ip.ok() ? "ran" : ip.error());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s REQUESTS ANSWERS LOG\n", argv[0]);
    return 2;
  }
  // The helper's log lines go where this process's errors go: to the log.
  const int log = ::open(argv[3], O_WRONLY | O_APPEND | O_CLOEXEC);
  if (log < 0 || ::dup2(log, 2) < 0) return 2;
  pelnira::framework::elevation::take_user_at_start();
  const int sock = rights::helper_socket();
  std::ifstream requests(argv[1]);
  std::ofstream answers(argv[2], std::ios::app);
  if (sock < 0 || !requests || !answers) {
    std::fprintf(stderr, "no helper (%d) or files\n", sock);
    return 2;
  }
  for (std::string line; std::getline(requests, line);) {
    std::istringstream split(line);
    std::vector<std::string> w;
    for (std::string x; split >> x;) w.push_back(x);
    if (w.empty()) continue;
    if (w[0] == "stale") {
      answers << "stale\t-\t" << stale_helper() << "\n" << std::flush;
      continue;
    }
    rights::Request r;
    if (!request_of(w, r)) {
      answers << "bad request\t-\t" << line << "\n" << std::flush;
      continue;
    }
    rights::Answer a;
    int fd = -1;
    int e = rights::send_message(sock, &r, sizeof r);
    if (e == 0) e = rights::receive_message(sock, &a, sizeof a, &fd);
    if (e != 0) {
      answers << "no answer\t-\t" << e << "\n" << std::flush;
      continue;
    }
    std::string text = one_line(rights::err_of(a));
    if (static_cast<rights::Outcome>(a.outcome) == rights::Outcome::Done) {
      if (r.op == static_cast<uint32_t>(rights::Op::Hello))
        text = fmt::format("{} {} {:x}", a.numbers[0], a.numbers[1], a.numbers[2]);
      if (r.op == static_cast<uint32_t>(rights::Op::AttachRedirect)) {
        text.clear();
        for (int i = 0; i < a.code && i < 8; ++i) text += fmt::format("{}{}", i ? " " : "", a.numbers[i]);
      }
      if (r.op == static_cast<uint32_t>(rights::Op::RunIp))
        text = one_line(fmt::format("{} {} {}", a.code, rights::out_of(a), rights::err_of(a)));
      if (r.op == static_cast<uint32_t>(rights::Op::RootOnlyId)) text = a.code == 1 ? rights::out_of(a) : "none";
    }
    if (static_cast<rights::Outcome>(a.outcome) == rights::Outcome::OtherVersion) text = fmt::format("{}", a.version);
    answers << outcome_word(a.outcome) << "\t" << (fd >= 0 ? "fd" : "-") << "\t" << text << "\n" << std::flush;
  }
  answers << "end\n" << std::flush;
  for (;;) ::pause();
}

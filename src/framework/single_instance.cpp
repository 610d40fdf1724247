#include "framework/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "framework/log.hpp"
#include "framework/store.hpp"
#include "util/json.hpp"

namespace pelnira::framework {

namespace {

constexpr std::string_view kSingleInstanceLog = "pelnira_app_lib::framework::single_instance";
// How long either side waits for the other's next bytes.
constexpr int kPeerWaitMs = 2000;
constexpr size_t kMaxAnswerBytes = 4096;

auto os_error(std::string_view what) {
  return util::err(fmt::format("{}: {} (os error {})", what, std::strerror(errno), errno));
}

util::Result<sockaddr_un> address(const std::filesystem::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string s = p.string();
  if (s.size() >= sizeof(a.sun_path)) return util::err("single-instance socket path too long: " + s);
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

// Reads one message until the peer ends its side, at most `bound` bytes, within a short time.
std::optional<std::string> read_message(int fd, size_t bound = kMaxHandoverBytes) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPeerWaitMs) <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > bound) return std::nullopt;
    out.append(buf, static_cast<size_t>(n));
  }
}

std::string long_argument_refusal() {
  return fmt::format("The link was not passed on to the running Pelnira: it is longer than {} bytes.",
                     kMaxHandoverArgBytes);
}

std::string extra_arguments_refusal(size_t count) {
  return fmt::format("{} not passed on to the running Pelnira: it takes at most {} arguments and {} bytes in all.",
                     count == 1 ? std::string("1 argument was") : fmt::format("{} arguments were", count),
                     kMaxHandoverArgs, kMaxHandoverBytes);
}

}  // namespace

util::Result<Handover> parse_handover(std::string_view text) {
  if (text.size() > kMaxHandoverBytes) return util::err("handover too large");
  auto v = util::parse_strict(text);
  if (!v.ok()) return v.take_error();
  if (!v->is_object() || !v->contains("args") || !(*v)["args"].is_array()) return util::err("handover without args");
  Handover h;
  const auto& args = (*v)["args"];
  // Past the bound nothing more is read, but the start is still taken: the window comes forward
  // whatever the arguments, and the later start is told how many were left out (those it kept
  // back for the same bounds included).
  const size_t taken = std::min(args.size(), kMaxHandoverArgs);
  size_t left = args.size() - taken;
  if (v->contains("left") && (*v)["left"].is_number_unsigned())
    left += static_cast<size_t>(std::min<uint64_t>((*v)["left"].get<uint64_t>(), uint64_t{1} << 31));
  for (size_t i = 0; i < taken; ++i) {
    const auto& a = args[i];
    if (!a.is_string()) return util::err("handover argument refused");
    if (a.get_ref<const std::string&>().size() > kMaxHandoverArgBytes) {
      h.refused.push_back(long_argument_refusal());
      continue;
    }
    h.args.push_back(a.get<std::string>());
  }
  h.left_out = left;
  if (left > 0) h.refused.push_back(extra_arguments_refusal(left));
  if (v->contains("cwd") && (*v)["cwd"].is_string()) h.cwd = (*v)["cwd"].get<std::string>();
  return h;
}

std::string handover_text(const Handover& h) {
  util::json j{{"args", h.args}, {"cwd", h.cwd}};
  if (h.left_out > 0) j["left"] = h.left_out;
  return util::to_text(j);
}

std::string handover_message(const Handover& h) {
  // An argument over the bound goes cut just past it: the running instance refuses it all the
  // same, and says so, without the whole of it crossing. Arguments past the count, or past what
  // fits the message, stay here; the message says how many, so the running instance says so too.
  Handover sent{{}, h.cwd};
  sent.left_out = h.left_out;
  for (const auto& a : h.args) {
    if (sent.args.size() == kMaxHandoverArgs) {
      ++sent.left_out;
      continue;
    }
    sent.args.push_back(a.size() > kMaxHandoverArgBytes ? a.substr(0, kMaxHandoverArgBytes + 1) : a);
  }
  std::string text = handover_text(sent);
  while (text.size() > kMaxHandoverBytes && sent.args.size() > 1) {
    sent.args.pop_back();
    ++sent.left_out;
    text = handover_text(sent);
  }
  if (text.size() > kMaxHandoverBytes) {  // the program's path or the folder alone does not fit
    sent.args.clear();
    sent.cwd.clear();
    sent.left_out = h.args.size() + h.left_out;
    text = handover_text(sent);
  }
  return text;
}

util::Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const std::filesystem::path& folder, OnSecond on_second) {
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->socket_path_ = folder / "instance.sock";
  si->on_second_ = std::move(on_second);
  auto addr = address(si->socket_path_);
  if (!addr.ok()) return addr.take_error();
  const auto lock_path = folder / "instance.lock";
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (auto s = make_folder(folder, 0700); !s.ok()) return s.take_error();
    if (::lstat(folder.c_str(), &st) != 0) return os_error("stat " + folder.string());
  }
  // Our own folder only: never one that belongs to someone else, nor a link that leads anywhere.
  if (S_ISLNK(st.st_mode)) return util::err("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return util::err("it is not a folder");
  if (st.st_uid != ::geteuid()) return util::err(fmt::format("it belongs to user {}, not to user {}", st.st_uid, ::geteuid()));
  if ((st.st_mode & S_IWOTH) != 0) return util::err(fmt::format("others may write in it (mode {:04o})", st.st_mode & 07777));
  si->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (si->lock_fd_ < 0) return os_error("open " + lock_path.string());
  if (::flock(si->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return si;  // another instance runs
    return os_error("lock " + lock_path.string());
  }
  ::unlink(si->socket_path_.c_str());  // left by an instance that did not end cleanly; we hold the lock
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("socket");
  mode_t old = ::umask(0177);
  int b = ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr));
  ::umask(old);
  if (b != 0 || ::listen(fd, 8) != 0) {
    auto e = os_error("listen on " + si->socket_path_.string());
    ::close(fd);
    return e;
  }
  si->listen_fd_ = fd;
  if (::pipe2(si->wake_, O_CLOEXEC) != 0) return os_error("pipe");
  si->thread_ = std::thread([p = si.get()] { p->serve(); });
  return si;
}

SingleInstance::~SingleInstance() {
  if (thread_.joinable()) {
    char c = 1;
    (void)!::write(wake_[1], &c, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void SingleInstance::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    // This process's user alone: a program started as root for them is theirs (elevation.hpp).
    bool ours = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    std::optional<std::string> text = ours ? read_message(c) : std::nullopt;
    std::optional<Handover> h;
    if (text) {
      if (auto parsed = parse_handover(*text); parsed.ok()) h = std::move(*parsed);
    }
    if (h && h->refused.size() > (h->left_out > 0 ? 1u : 0u))
      log::warn(kSingleInstanceLog,
                "[single-instance] a second launch passed an argument longer than {} bytes; it was left out",
                kMaxHandoverArgBytes);
    if (h && h->left_out > 0)
      log::warn(kSingleInstanceLog,
                "[single-instance] a second launch passed {} arguments more than the first {}; they were left out",
                h->left_out, kMaxHandoverArgs);
    if (h && !h->refused.empty()) {
      // The answer is small and the peer waits for it: it fits the socket's buffer.
      const std::string answer = util::to_text(util::json{{"refused", h->refused}});
      (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    ::close(c);
    if (h && on_second_) on_second_(std::move(*h));
  }
}

util::Result<std::vector<std::string>> SingleInstance::hand_over(const Handover& h) const {
  auto addr = address(socket_path_);
  if (!addr.ok()) return addr.take_error();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_error("socket");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof(*addr)) != 0) {
    auto e = os_error("connect to the running instance");
    ::close(fd);
    return e;
  }
  const std::string text = handover_message(h);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n <= 0) {
      auto e = os_error("write to the running instance");
      ::close(fd);
      return e;
    }
    off += static_cast<size_t>(n);
  }
  // The end of our side marks the end of the message; an instance that answers nothing (an older
  // one) has taken it all.
  ::shutdown(fd, SHUT_WR);
  std::vector<std::string> refused;
  if (auto answer = read_message(fd, kMaxAnswerBytes); answer && !answer->empty()) {
    auto v = util::parse_strict(*answer);
    if (v && v->is_object() && v->contains("refused") && (*v)["refused"].is_array())
      for (const auto& r : (*v)["refused"])
        if (r.is_string()) refused.push_back(r.get<std::string>());
  }
  ::close(fd);
  return refused;
}

util::Result<std::vector<std::string>> SingleInstance::hand_over_patiently(const Handover& h,
                                                                           std::chrono::milliseconds patience,
                                                                           std::chrono::milliseconds pause) const {
  const auto until = std::chrono::steady_clock::now() + patience;
  for (;;) {
    auto s = hand_over(h);
    if (s.ok() || std::chrono::steady_clock::now() + pause > until) return s;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace pelnira::framework

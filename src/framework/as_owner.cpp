/*
 * Runs file work as the non-root user who owns something on the way to a path, when this process
 * is root. other_owner walks from the path upward with lstat and takes the first owner that is not
 * uid 0, with that account's groups. as_owner_of_handing_back either runs the work here or through
 * run_as, which forks a child that drops to those ids, runs the work, and reports over a socket
 * pair: one mark byte ('k' or 'e') carrying descriptors, then text until the socket closes. The
 * parent kills a child that overruns the limit, always reaps it, and closes handed descriptors on
 * every failure; the open, unlink and mkdir helpers wrap this.
 */
#include "framework/as_owner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "framework/log.hpp"

namespace pelnira::framework {

namespace {

// How long work done as another user may take; a stuck child is killed.
constexpr std::chrono::seconds kOwnerWorkLimit{10};
// Descriptors one piece of work may hand back.
constexpr size_t kMaxHandedFds = 4;

// Sends until all n bytes are gone; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE, and an
// error or zero-byte send simply stops.
void send_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// In the child: one byte that says how the work ended, carrying the descriptors, then the text.
[[noreturn]] void report_and_exit(int fd, bool ok, const std::vector<int>& fds, const std::string& text) {
  char mark = ok ? 'k' : 'e';
  iovec iov{&mark, 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxHandedFds)] = {};
  // A failure report carries no descriptors, and at most kMaxHandedFds travel, matching the
  // parent's receive buffer.
  const size_t count = ok ? std::min(fds.size(), kMaxHandedFds) : 0;
  if (count > 0) {
    msg.msg_control = control;
    msg.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * count);
  }
  // The mark byte goes through sendmsg so the descriptors ride on it; the parent takes exactly
  // this byte with recvmsg before reading the text with plain read.
  while (::sendmsg(fd, &msg, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  send_all(fd, text.data(), text.size());
  ::_exit(ok ? 0 : 1);
}

// Runs `work` in a child that holds only `owner`'s ids; what it hands back crosses a socket pair.
util::Result<Handback> run_as(const OwnerIds& owner, const std::function<util::Status(Handback&)>& work) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    return util::err(fmt::format("cannot act as user {}: {}", owner.uid, std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    // errno is saved first because the close calls below may overwrite it.
    const int e = errno;
    ::close(sv[0]);
    ::close(sv[1]);
    return util::err(fmt::format("cannot act as user {}: {}", owner.uid, std::strerror(e)));
  }
  if (pid == 0) {
    ::close(sv[0]);
    log::silence_this_process();  // its lock may be held by a thread that did not come along
    // The kernel's calls, not the library's: the child has one thread, whose ids are all there are.
    if (::syscall(SYS_setgroups, owner.groups.size(), owner.groups.data()) != 0 ||
        ::syscall(SYS_setresgid, owner.gid, owner.gid, owner.gid) != 0 ||
        ::syscall(SYS_setresuid, owner.uid, owner.uid, owner.uid) != 0 || ::geteuid() != owner.uid) {
      // Reached when any id change fails or the effective uid is still not the owner's; groups and
      // gid are set before the uid because the child can no longer change them once the uid is
      // dropped.
      report_and_exit(sv[1], false, {}, fmt::format("cannot take the ids of user {}: {}", owner.uid, std::strerror(errno)));
    }
    Handback back;
    util::Status done;
    // An escaping exception would end the child without a report, which the parent could only see
    // as "ended without a word".
    try {
      done = work(back);
    } catch (const std::exception& e) {
      done = util::err(e.what());
    }
    if (done.ok()) report_and_exit(sv[1], true, back.fds, back.text);
    // report_and_exit never returns, so this runs only when the work failed.
    report_and_exit(sv[1], false, {}, done.error());
  }
  ::close(sv[1]);
  // One deadline covers both the mark and the text, so a child that trickles bytes still gets ten
  // seconds in all.
  const auto deadline = std::chrono::steady_clock::now() + kOwnerWorkLimit;
  // Returns false only once the deadline has passed; EINTR retries with the remaining time
  // recomputed, and a hangup counts as readable so EOF is seen.
  auto wait_readable = [&]() -> bool {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{sv[0], POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0) return true;
    }
  };
  Handback back;
  char mark = 0;
  bool timed_out = false;
  if (!wait_readable()) {
    timed_out = true;
  } else {
    iovec iov{&mark, 1};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxHandedFds)] = {};
    msg.msg_control = control;
    // The whole buffer is offered so up to kMaxHandedFds can arrive; MSG_CMSG_CLOEXEC marks them
    // close-on-exec as they arrive.
    msg.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = ::recvmsg(sv[0], &msg, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (n == 1)
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The count comes from the header's length: two descriptors give (CMSG_LEN(8) -
        // CMSG_LEN(0)) / 4 = 2.
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          back.fds.push_back(fd);
        }
      }
    // A closed or failed socket clears the mark, which leads to the "ended without a word" result.
    if (n != 1) mark = 0;
    // The text runs until EOF, which the child's exit produces by closing its end.
    while (mark != 0) {
      if (!wait_readable()) {
        timed_out = true;
        break;
      }
      char buf[512];
      ssize_t r = ::read(sv[0], buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      back.text.append(buf, static_cast<size_t>(r));
    }
  }
  ::close(sv[0]);
  // Only a late child is killed; otherwise waitpid reaps the one already exiting.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto fail = [&](std::string why) -> util::Result<Handback> {
    for (int fd : back.fds) ::close(fd);
    return util::err(std::move(why));
  };
  if (timed_out) return fail(fmt::format("the work as user {} did not finish in time", owner.uid));
  // Success needs both the 'k' mark and a clean exit status of zero.
  if (mark == 'k' && WIFEXITED(status) && WEXITSTATUS(status) == 0) return back;
  // An 'e' with empty text falls through to the generic message.
  if (mark == 'e' && !back.text.empty()) return fail(back.text);
  return fail(fmt::format("the work as user {} ended without a word", owner.uid));
}

}  // namespace

std::optional<OwnerIds> other_owner(const std::filesystem::path& path) {
  if (::geteuid() != 0) return std::nullopt;  // an ordinary user acts as itself in any case
  std::error_code ec;
  // Normalising is purely textual, so links are not followed here; each name is then judged by
  // lstat on its own owner.
  std::filesystem::path p = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return std::nullopt;
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // "/a/b/" is "/a/b"
  for (;;) {
    struct stat st {};
    // A missing name or a root-owned one moves the walk to its parent.
    if (::lstat(p.c_str(), &st) == 0 && st.st_uid != 0) {
      OwnerIds o{st.st_uid, st.st_gid, {}};
      passwd pw {};
      passwd* found = nullptr;
      std::vector<char> buf(16384);
      if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        o.gid = pw.pw_gid;
        // On a short buffer getgrouplist stores the needed count in n, so the retry uses that
        // size; after four failures the groups stay empty.
        int n = 64;
        for (int tries = 0; tries < 4; ++tries) {
          o.groups.assign(static_cast<size_t>(n), 0);
          if (::getgrouplist(pw.pw_name, pw.pw_gid, o.groups.data(), &n) >= 0) {
            o.groups.resize(static_cast<size_t>(n));
            break;
          }
          o.groups.clear();
        }
      }
      return o;
    }
    // Reached at "/" when every name on the way is root's or missing.
    if (p == p.root_path() || !p.has_relative_path()) return std::nullopt;
    p = p.parent_path();
  }
}

util::Result<Handback> as_owner_of_handing_back(const std::filesystem::path& path,
                                                const std::function<util::Status(Handback&)>& work) {
  if (auto owner = other_owner(path)) return run_as(*owner, work);
  Handback back;
  // Closes what the work opened before failing, as run_as does for a child.
  if (auto s = work(back); !s.ok()) {
    for (int fd : back.fds) ::close(fd);
    return s.take_error();
  }
  return back;
}

util::Status as_owner_of(const std::filesystem::path& path, const std::function<util::Status()>& work) {
  auto done = as_owner_of_handing_back(path, [&](Handback&) { return work(); });
  if (!done.ok()) return done.take_error();
  return {};
}

util::Result<int> open_as_owner(const std::filesystem::path& path, int flags, mode_t mode, bool make_folders) {
  auto opened = as_owner_of_handing_back(path, [&](Handback& back) -> util::Status {
    if (make_folders && path.has_parent_path()) {
      std::error_code ec;
      std::filesystem::create_directories(path.parent_path(), ec);
      if (ec) return util::err(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    }
    // O_CLOEXEC is always added, whatever the caller passes.
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0) return util::err(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
    back.fds.push_back(fd);
    return {};
  });
  if (!opened.ok()) return opened.take_error();
  // Exactly one descriptor is expected; any other count is closed and reported as a failure.
  if (opened->fds.size() != 1) {
    for (int fd : opened->fds) ::close(fd);
    return util::err(fmt::format("cannot open {}: no descriptor came back", path.string()));
  }
  return opened->fds.front();
}

util::Status remove_as_owner(const std::filesystem::path& path) {
  return as_owner_of(path, [&]() -> util::Status {
    // unlink removes a link itself, and ENOENT counts as success.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return util::err(fmt::format("failed to remove {}: {}", path.string(), std::strerror(errno)));
    return {};
  });
}

util::Status make_folder_as_owner(const std::filesystem::path& path, mode_t mode) {
  return as_owner_of(path, [&]() -> util::Status {
    struct stat st {};
    // Any existing name, even a file or a link, counts as done; lstat does not follow the link.
    if (::lstat(path.c_str(), &st) == 0) return {};
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return util::err(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
    // The umask may only narrow it, and a folder made for this user alone stays so.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
      return util::err(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
    return {};
  });
}

}  // namespace pelnira::framework

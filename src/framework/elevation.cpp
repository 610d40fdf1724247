#include "framework/elevation.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "framework/desktop/xdg_desktop.hpp"
#include "framework/page/embedded.hpp"
#include "framework/paths.hpp"
#include "framework/rights.hpp"

namespace pelnira::framework::elevation {

namespace {

namespace fs = std::filesystem;
namespace rights = framework::rights;

// ---- capabilities ------------------------------------------------------------------------------

// The highest capability this kernel knows.
int last_cap() {
  int last = 40;
  if (FILE* f = std::fopen("/proc/sys/kernel/cap_last_cap", "re")) {
    if (std::fscanf(f, "%d", &last) != 1) last = 40;
    std::fclose(f);
  }
  return last < 0 || last > 63 ? 63 : last;
}

std::string cap_names(uint64_t caps) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {kCapDacOverride, "CAP_DAC_OVERRIDE"}, {kCapNetAdmin, "CAP_NET_ADMIN"}, {kCapNetRaw, "CAP_NET_RAW"},
      {kCapSysNice, "CAP_SYS_NICE"},         {kCapPerfmon, "CAP_PERFMON"},     {kCapBpf, "CAP_BPF"}};
  std::string out;
  for (const auto& [cap, name] : kNames)
    if (caps & cap_bit(cap)) out += (out.empty() ? "" : ", ") + std::string(name);
  return out.empty() ? "none" : out;
}

// ---- who, and their environment ---------------------------------------------------------------

std::optional<uint32_t> id_text(const char* text) {
  if (!text || !*text) return std::nullopt;
  uint32_t v = 0;
  const char* end = text + std::strlen(text);
  auto [p, ec] = std::from_chars(text, end, v);
  if (ec != std::errc() || p != end || v == static_cast<uint32_t>(-1)) return std::nullopt;
  return v;
}

std::string who_text(const Account& a) { return a.name.empty() ? fmt::format("user {}", a.uid) : a.name; }

// `p` itself (a link is not followed) is of `type` and `uid`'s.
bool owned_by(const fs::path& p, uid_t uid, mode_t type) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type && st.st_uid == uid;
}

// The socket of a bus address that is one "unix:path=" address; none for any other form.
std::optional<fs::path> bus_socket(std::string_view address) {
  constexpr std::string_view kPrefix = "unix:path=";
  if (!address.starts_with(kPrefix) || address.find(';') != std::string_view::npos) return std::nullopt;
  auto path = address.substr(kPrefix.size());
  return fs::path(std::string(path.substr(0, path.find(','))));
}

util::Result<Account> account_for(const ForUser& who, const char* env_home) {
  Account a;
  a.uid = who.uid;
  struct stat hs {};
  const bool home_theirs = env_home && *env_home == '/' && ::stat(env_home, &hs) == 0 && S_ISDIR(hs.st_mode) &&
                           hs.st_uid == who.uid;
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buf(64 * 1024);
  if (::getpwuid_r(who.uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    a.name = pw.pw_name;
    a.gid = who.gid.value_or(pw.pw_gid);
    a.home = home_theirs ? fs::path(env_home) : fs::path(pw.pw_dir);
    int n = 64;
    for (int tries = 0; tries < 4 && a.groups.empty(); ++tries) {
      std::vector<gid_t> groups(static_cast<size_t>(n));
      if (::getgrouplist(pw.pw_name, a.gid, groups.data(), &n) >= 0)
        a.groups.assign(groups.begin(), groups.begin() + n);
    }
    if (a.groups.empty())
      return util::err(fmt::format("Pelnira cannot start: the groups of {} cannot be read.", a.name));
  } else if (home_theirs) {
    // An id with no account, whose folder HOME is: its group is that of the folder.
    a.gid = who.gid.value_or(hs.st_gid);
    a.home = env_home;
    a.groups = {a.gid};
  } else {
    return util::err(fmt::format(
        "Pelnira cannot start for user {}: the password database has no such user, and HOME is not a folder of theirs.",
        who.uid));
  }
  return a;
}

void apply(const EnvChanges& changes) {
  for (const auto& [name, value] : changes) {
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
}

[[noreturn]] void end_start(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::exit(1);
}

// ---- giving back what root left ---------------------------------------------------------------

constexpr size_t kMaxGivenEntries = 100000;
constexpr int kMaxGivenDepth = 32;

struct Giver {
  explicit Giver(const Account& u) : user(u) {}
  const Account& user;
  dev_t dev = 0;         // the file system of the place's base: mounts on it are not walked
  size_t given = 0;      // in the place being walked
  size_t seen = 0;       // in all, bounded
  std::string refusal;   // why the start ends

  bool refuse(std::string text) {
    refusal = std::move(text);
    return false;
  }
  bool cannot_give(const fs::path& shown, int e) {
    return refuse(fmt::format("Pelnira cannot start: {} could not be given back to {}: {}.", shown.string(),
                              who_text(user), std::strerror(e)));
  }
};

std::string not_made_here(const struct stat& st) {
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device";
  if (S_ISFIFO(st.st_mode)) return "it is a named pipe";
  if (S_ISREG(st.st_mode)) return fmt::format("the file has {} names", st.st_nlink);
  return "it is of a kind Pelnira never makes";
}

// One entry that is not a folder, opened as itself (a link is never followed).
bool give_entry(Giver& g, int dirfd, const char* name, const fs::path& shown) {
  const int fd = ::openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return true;  // gone meanwhile
  struct stat st {};
  bool ok = true;
  if (::fstat(fd, &st) == 0 && st.st_uid == 0 && !S_ISLNK(st.st_mode)) {
    // A regular file with another name elsewhere could be anyone's file; a link's owner reaches
    // nothing, so links stay as they are.
    const bool made_here = (S_ISREG(st.st_mode) && st.st_nlink == 1) || S_ISSOCK(st.st_mode);
    if (!made_here) {
      // In a folder still root's the user cannot remove it: what gives the folder back says so.
      struct stat folder {};
      const bool roots_folder = ::fstat(dirfd, &folder) == 0 && folder.st_uid == 0;
      const std::string chown_to = g.user.name.empty() ? std::to_string(g.user.uid) : g.user.name;
      const std::string remedy =
          roots_folder ? fmt::format("Its folder is root's too: give the folder back (chown {}: {}), remove the file, "
                                     "then start again.",
                                     chown_to, shown.parent_path().string())
                       : std::string("Remove it, then start again.");
      ok = g.refuse(fmt::format("Pelnira cannot start: {} belongs to root and is not a file Pelnira makes ({}), so it "
                                "is not given to {}. {}",
                                shown.string(), not_made_here(st), who_text(g.user), remedy));
    } else if (::fchownat(fd, "", g.user.uid, g.user.gid, AT_EMPTY_PATH) == 0)
      ++g.given;
    else
      ok = g.cannot_give(shown, errno);
  }
  ::close(fd);
  return ok;
}

// A folder of the program's and all in it, its own entries before itself.
bool give_tree(Giver& g, int dirfd, const char* name, const fs::path& shown, int depth) {
  const int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? give_entry(g, dirfd, name, shown) : true;
  struct stat st {};
  // Another file system mounted here, or a folder of a third user's: not the program's to give.
  if (::fstat(fd, &st) != 0 || st.st_dev != g.dev || (st.st_uid != 0 && st.st_uid != g.user.uid)) {
    ::close(fd);
    return true;
  }
  bool ok = true;
  const int listed = depth < kMaxGivenDepth ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  if (DIR* dir = listed >= 0 ? ::fdopendir(listed) : nullptr) {
    while (ok && g.seen < kMaxGivenEntries) {
      const dirent* e = ::readdir(dir);
      if (!e) break;
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      ++g.seen;
      ok = e->d_type == DT_DIR || e->d_type == DT_UNKNOWN ? give_tree(g, fd, e->d_name, shown / e->d_name, depth + 1)
                                                         : give_entry(g, fd, e->d_name, shown / e->d_name);
    }
    ::closedir(dir);
  } else if (listed >= 0) {
    ::close(listed);
  }
  if (ok && st.st_uid == 0) {
    if (::fchown(fd, g.user.uid, g.user.gid) == 0) ++g.given;
    else ok = g.cannot_give(shown, errno);
  }
  ::close(fd);
  return ok;
}

bool give_place(Giver& g, const Place& place) {
  int fd = ::open(place.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return true;  // nothing there yet
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != g.user.uid) {  // not theirs: the kernel judges what is done there
    ::close(fd);
    return true;
  }
  g.dev = st.st_dev;
  fs::path shown = place.base;
  for (size_t i = 0; i < place.parts.size(); ++i) {
    const char* name = place.parts[i].c_str();
    shown /= place.parts[i];
    if (i + 1 == place.parts.size()) {
      const bool ok = place.tree ? give_tree(g, fd, name, shown, 0) : give_entry(g, fd, name, shown);
      ::close(fd);
      return ok;
    }
    const int next = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    // Missing, a link of the user's or not a folder: nothing of root's to give back below it.
    if (next < 0) return true;
    fd = next;
    if (::fstat(fd, &st) != 0 || (st.st_uid != 0 && st.st_uid != g.user.uid)) break;
    if (st.st_uid != 0) continue;
    if (i < place.own_from) {
      ::close(fd);
      const std::string chown_to = g.user.name.empty() ? std::to_string(g.user.uid) : g.user.name;
      return g.refuse(fmt::format("Pelnira cannot start: {} belongs to root, so {} cannot keep Pelnira's files in it. "
                                  "An earlier run as root may have made it: give it back (chown {}: {}), then start "
                                  "again.",
                                  shown.string(), who_text(g.user), chown_to, shown.string()));
    }
    if (::fchown(fd, g.user.uid, g.user.gid) != 0) {
      const int e = errno;
      ::close(fd);
      return g.cannot_give(shown, e);
    }
    ++g.given;
  }
  ::close(fd);
  return true;
}

// ---- the change of ids and rights -------------------------------------------------------------

size_t thread_count() {
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::mutex g_notes_m;
std::vector<std::string> g_notes;

void note(std::string line) {
  std::lock_guard l(g_notes_m);
  g_notes.push_back(std::move(line));
}

// A program that a restart started in place of a start for a user holds no right either: it asks
// the helper of that start, whose socket it was handed.
void take_over_helper(rights::NetworkRights& network) {
  auto taken = network.take_over_named_helper();
  if (!taken) return;
  // Not dumpable, as its start was: the user's other processes cannot reach the helper through it.
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (taken->ok())
    note(fmt::format("took over the network helper of its start (pid {}), which keeps {}", (*taken)->pid,
                     cap_names((*taken)->rights)));
  else
    note(fmt::format("the network helper of its start is not used: {}", taken->error()));
}

}  // namespace

std::optional<ForUser> user_for(const char* sudo_uid, const char* sudo_gid, const char* pkexec_uid,
                                std::optional<uid_t> home_owner) {
  ForUser who;
  if (auto u = id_text(sudo_uid)) {
    who.uid = *u;
    if (auto g = id_text(sudo_gid)) who.gid = *g;
  } else if (auto p = id_text(pkexec_uid)) {
    who.uid = *p;
  } else if (home_owner) {
    who.uid = *home_owner;
  } else {
    return std::nullopt;
  }
  if (who.uid == 0) return std::nullopt;
  return who;
}

bool theirs(const fs::path& path, uid_t uid) {
  if (!path.is_absolute()) return false;
  fs::path p = path.lexically_normal();
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  for (;;) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) return st.st_uid == uid;
    if (errno != ENOENT || p == p.root_path()) return false;
    p = p.parent_path();
  }
}

EnvChanges user_environment(const Account& user, const GetEnv& env) {
  EnvChanges out;
  auto value = [&](const char* name) -> std::optional<std::string> {
    const char* v = env(name);
    return v && *v ? std::optional<std::string>(v) : std::nullopt;
  };
  out.emplace_back("HOME", user.home.string());
  const auto name = user.name.empty() ? std::nullopt : std::optional<std::string>(user.name);
  out.emplace_back("USER", name);
  out.emplace_back("LOGNAME", name);
  // A relative value counts as unset already.
  for (const char* base : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
    if (auto v = value(base); v && fs::path(*v).is_absolute() && !theirs(*v, user.uid))
      out.emplace_back(base, std::nullopt);
  std::optional<std::string> runtime;
  const fs::path standard = fmt::format("/run/user/{}", user.uid);
  if (owned_by(standard, user.uid, S_IFDIR)) runtime = standard.string();
  else if (auto v = value("XDG_RUNTIME_DIR"); v && theirs(*v, user.uid)) runtime = *v;
  out.emplace_back("XDG_RUNTIME_DIR", runtime);
  // The bus reached as the user: one at a socket of someone else's would not take them anyway.
  std::optional<std::string> bus = value("DBUS_SESSION_BUS_ADDRESS");
  if (auto socket = bus ? bus_socket(*bus) : std::nullopt; socket && !owned_by(*socket, user.uid, S_IFSOCK))
    bus.reset();
  if (!bus && runtime && owned_by(fs::path(*runtime) / "bus", user.uid, S_IFSOCK))
    bus = "unix:path=" + (fs::path(*runtime) / "bus").string();
  out.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus);
  // Without it the display's cookie is looked for in the user's home.
  if (auto x = value("XAUTHORITY"); x && !owned_by(*x, user.uid, S_IFREG)) out.emplace_back("XAUTHORITY", std::nullopt);
  return out;
}

EnvChanges root_environment(const GetEnv& env) {
  EnvChanges out;
  for (const char* base : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
    const char* v = env(base);
    if (v && *v == '/' && !theirs(v, 0)) out.emplace_back(base, std::nullopt);
  }
  return out;
}

std::vector<Place> own_places(const AppPaths& paths) {
  const std::string id = kAppIdentifier;
  std::vector<Place> out;
  // Below HOME, the walk starts there, so that a folder of root's on the way is seen.
  auto add = [&](const fs::path& folder, const std::vector<std::string>& own, bool tree) {
    Place p{folder, {}, 0, tree};
    const fs::path rel = folder.lexically_normal().lexically_relative(paths.home.lexically_normal());
    if (!paths.home.empty() && !rel.empty() && *rel.begin() != "..") {
      p.base = paths.home;
      for (const auto& part : rel)
        if (part != "." && !part.empty()) p.parts.push_back(part.string());
    }
    p.own_from = p.parts.size();
    p.parts.insert(p.parts.end(), own.begin(), own.end());
    out.push_back(std::move(p));
  };
  add(paths.data_home, {id}, true);
  if (paths.runtime != paths.local_data) add(paths.runtime.parent_path(), {paths.runtime.filename().string()}, true);
  add(paths.data_home, {"applications", id + ".desktop"}, false);
  for (const auto& icon : embedded::icons()) {
    auto at = xdg::hicolor_path(paths.data_home, id, icon.data);
    if (!at) continue;
    std::vector<std::string> parts;
    for (const auto& part : at->lexically_relative(paths.data_home)) parts.push_back(part.string());
    add(paths.data_home, parts, false);
  }
  add(paths.config_home, {"autostart", id + ".desktop"}, false);
  add(paths.config_home, {"mimeapps.list"}, false);
  // The web view keeps its data and cache in folders named after the program's file.
  if (const auto program = paths.executable.filename().string(); !program.empty()) {
    add(paths.data_home, {program}, true);
    add(paths.cache_home, {program}, true);
  }
  return out;
}

util::Result<std::vector<std::string>> give_back(const Account& user, const std::vector<Place>& places) {
  Giver g(user);
  std::vector<std::string> given;
  for (const auto& place : places) {
    g.given = 0;
    if (!give_place(g, place)) return util::err(g.refusal);
    fs::path shown = place.base;
    for (const auto& part : place.parts) shown /= part;
    if (g.given > 0)
      given.push_back(fmt::format("{} ({} {})", shown.string(), g.given, g.given == 1 ? "entry" : "entries"));
  }
  return given;
}

bool get_cap_sets(CapSets& c) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  c.effective = data[0].effective | (uint64_t{data[1].effective} << 32);
  c.permitted = data[0].permitted | (uint64_t{data[1].permitted} << 32);
  c.inheritable = data[0].inheritable | (uint64_t{data[1].inheritable} << 32);
  return true;
}

bool set_cap_sets(const CapSets& c) noexcept {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = static_cast<uint32_t>(c.effective);
  data[1].effective = static_cast<uint32_t>(c.effective >> 32);
  data[0].permitted = static_cast<uint32_t>(c.permitted);
  data[1].permitted = static_cast<uint32_t>(c.permitted >> 32);
  data[0].inheritable = static_cast<uint32_t>(c.inheritable);
  data[1].inheritable = static_cast<uint32_t>(c.inheritable >> 32);
  return ::syscall(SYS_capset, &header, data) == 0;
}

uint64_t permitted_rights() {
  CapSets c;
  return get_cap_sets(c) ? c.permitted : 0;
}

util::Result<uint64_t> become(const Account& user, uint64_t keep) {
  // Each thread has its own rights: one made before this would keep root's.
  if (const size_t threads = thread_count(); threads != 1)
    return util::err(fmt::format("{} threads run already", threads));
  auto failed = [](std::string_view what) { return util::err(fmt::format("{}: {}", what, std::strerror(errno))); };
  CapSets all;
  if (!get_cap_sets(all)) return failed("reading root's rights");
  if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0) return failed("keeping rights across the change of ids");
  if (::setgroups(user.groups.size(), user.groups.data()) != 0) return failed("taking the user's groups");
  if (::setresgid(user.gid, user.gid, user.gid) != 0) return failed("taking the user's group");
  if (::setresuid(user.uid, user.uid, user.uid) != 0) return failed("taking the user's id");
  // The TUN device is opened with DAC_OVERRIDE where its mode refuses the user (access(2) asks
  // as the real user, without rights).
  if (keep != 0 && ::access(kTunDevice, R_OK | W_OK) != 0 && errno == EACCES) keep |= cap_bit(kCapDacOverride);
  const int last = last_cap();
  keep &= ~uint64_t{0} >> (63 - last);
  // The change of ids cleared the effective set; dropping from the bounding set takes SETPCAP.
  if (!set_cap_sets({all.permitted, all.permitted, 0})) return failed("taking up root's rights for the drop");
  for (int cap = 0; cap <= last; ++cap)
    if (!(keep & cap_bit(cap)) && ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
      return failed(fmt::format("dropping capability {} from the bounding set", cap));
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
    return failed("clearing the ambient rights");
  if (!set_cap_sets({keep & ~cap_bit(kCapDacOverride), keep, 0}))
    return failed(keep ? "keeping the network rights" : "dropping every right");
  if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) return failed("ending the keeping of rights");
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return failed("staying non-dumpable");
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  CapSets now;
  if (::getresuid(&ruid, &euid, &suid) != 0 || ::getresgid(&rgid, &egid, &sgid) != 0 || !get_cap_sets(now))
    return failed("reading the ids back");
  if (ruid != user.uid || euid != user.uid || suid != user.uid || rgid != user.gid || egid != user.gid ||
      sgid != user.gid || now.permitted != keep || now.effective != (keep & ~cap_bit(kCapDacOverride)) ||
      now.inheritable != 0)
    return util::err("the ids or rights read back are not those taken");
  return keep;
}

void take_user_at_start(rights::NetworkRights& network) {
  rights::set_network_rights(&network);
  if (::getuid() != 0 || ::geteuid() != 0) return take_over_helper(network);
  const GetEnv env = [](const char* name) { return std::getenv(name); };
  const char* home = std::getenv("HOME");
  std::optional<uid_t> home_owner;
  struct stat hs {};
  if (home && *home == '/' && ::stat(home, &hs) == 0 && S_ISDIR(hs.st_mode)) home_owner = hs.st_uid;
  const auto who = user_for(std::getenv("SUDO_UID"), std::getenv("SUDO_GID"), std::getenv("PKEXEC_UID"), home_owner);
  if (!who) return apply(root_environment(env));
  auto account = account_for(*who, home);
  if (!account.ok()) end_start(account.error());
  apply(user_environment(*account, env));
  // While still root: what an earlier run as root left to root in the user's folders is theirs again.
  auto given = give_back(*account, own_places(default_paths()));
  if (!given.ok()) end_start(given.error());
  // The network's rights go to a helper of their own before anything of the user's is read; this
  // process keeps none of them.
  auto helper = network.start_helper(*account);
  if (!helper.ok())
    end_start(fmt::format("Pelnira cannot start: its network helper could not be started: {}.", helper.error()));
  auto dropped = become(*account, 0);
  if (!dropped.ok())
    end_start(fmt::format("Pelnira cannot start: it could not become {} without any right: {}.", who_text(*account),
                          dropped.error()));
  auto info = network.use_helper(*helper);
  if (!info.ok()) end_start(fmt::format("Pelnira cannot start: its network helper did not answer: {}.", info.error()));
  note(fmt::format("started as root for {} (uid {}): runs as that user with no capability; its network helper "
                   "(pid {}) keeps {}",
                   who_text(*account), account->uid, info->pid, cap_names(info->rights)));
  if (!given->empty()) {
    std::string list;
    for (const auto& g : *given) list += (list.empty() ? "" : ", ") + g;
    note(fmt::format("gave back to {} what an earlier run as root had left to root: {}", who_text(*account), list));
  }
}

std::vector<std::string> take_start_notes() {
  std::lock_guard l(g_notes_m);
  return std::exchange(g_notes, {});
}

}  // namespace pelnira::framework::elevation

namespace pelnira::framework::rights {

namespace {
// Set once, first thing in main, before any other thread runs; read from then on.
NetworkRights* g_network_rights = nullptr;
}  // namespace

NetworkRights* network_rights() { return g_network_rights; }
void set_network_rights(NetworkRights* rights) { g_network_rights = rights; }

}  // namespace pelnira::framework::rights

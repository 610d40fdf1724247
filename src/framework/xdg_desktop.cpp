#include "framework/xdg_desktop.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "framework/store.hpp"
#include "util/unicode.hpp"

namespace pelnira::framework::xdg {

namespace {

constexpr std::string_view kEntryGroup = "[Desktop Entry]";
constexpr std::string_view kDefaultsGroup = "[Default Applications]";

// A string value as the file writes it: backslash and the three escapable controls escaped.
std::string escape_string(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The lines of a file, each without its line break.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

bool is_group(std::string_view line) { return trim(line).starts_with('['); }

// The key of a "Key=Value" line, or none for another line.
std::optional<std::string_view> key_of(std::string_view line) {
  auto t = trim(line);
  if (t.empty() || t.front() == '#' || t.front() == '[') return std::nullopt;
  auto eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return trim(t.substr(0, eq));
}

std::string_view value_of(std::string_view line) { return trim(trim(line).substr(trim(line).find('=') + 1)); }

// The values of `key` in each `group` of a key file, in order, as written.
std::vector<std::string_view> values_of(std::string_view text, std::string_view group, std::string_view key) {
  std::vector<std::string_view> out;
  bool in_group = false;
  for (auto line : lines_of(text)) {
    if (is_group(line))
      in_group = trim(line) == group;
    else if (in_group && key_of(line) == key)
      out.push_back(value_of(line));
  }
  return out;
}

// Who else can change what lies at a path: as root, the owner of the deepest folder, link or file
// on the way to it that is not root's. Such a user can swap any name below what they own (a
// link to a file of root's, a folder of their own), so a write there must be one they could make.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

std::optional<Owner> other_owner(const std::filesystem::path& path) {
  if (::geteuid() != 0) return std::nullopt;  // an ordinary user writes as itself in any case
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && st.st_uid != 0) {
      Owner o{st.st_uid, st.st_gid, {}};
      // An account's own groups; an owner without one gets the group of what it owns, alone.
      passwd pw {};
      passwd* found = nullptr;
      std::vector<char> buf(16384);
      if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        o.gid = pw.pw_gid;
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
    if (p == p.root_path()) return std::nullopt;
    p = p.parent_path();
  }
}

// Runs `work` in a child that holds only `owner`'s ids, so that the kernel allows it exactly what
// that user may do: links are followed only where the user could follow them, and what it makes
// is the user's. Bounded in time: a stuck child is killed.
util::Status as_user(const Owner& owner, const std::function<util::Status()>& work) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::err(fmt::format("cannot write as the folder's owner: {}", std::strerror(errno)));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return util::err(fmt::format("cannot write as the folder's owner: {}", std::strerror(e)));
  }
  if (pid == 0) {
    ::close(fds[0]);
    std::string why;
    if (::setgroups(owner.groups.size(), owner.groups.data()) != 0 || ::setresgid(owner.gid, owner.gid, owner.gid) != 0 ||
        ::setresuid(owner.uid, owner.uid, owner.uid) != 0) {
      why = fmt::format("cannot take the ids of user {}: {}", owner.uid, std::strerror(errno));
    } else {
      try {
        if (auto s = work(); !s.ok()) why = s.error();
      } catch (const std::exception& e) {
        why = e.what();
      }
    }
    for (size_t at = 0; at < why.size();) {
      ssize_t n = ::write(fds[1], why.data() + at, why.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::_exit(why.empty() ? 0 : 1);
  }
  ::close(fds[1]);
  std::string why;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{fds[0], POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    why.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return util::err(fmt::format("the write as user {} did not finish in time", owner.uid));
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (why.empty()) why = fmt::format("the write as user {} ended without a word", owner.uid);
  return util::err(why);
}

// `work` as whoever else can change what lies at `path`, or as this process when nobody can.
util::Status as_owner_of(const std::filesystem::path& path, const std::function<util::Status()>& work) {
  if (auto owner = other_owner(path)) return as_user(*owner, work);
  return work();
}

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += i + ";";
  return out;
}

}  // namespace

util::Result<std::string> exec_argument(std::string_view arg) {
  if (!util::is_valid_utf8(arg)) return util::err("the program's path is not UTF-8, which a desktop entry cannot hold");
  // Quoted only when a reserved character asks for it: simpler launchers (xdg-open without a
  // desktop environment) take the first word of Exec as it is, quotes and all.
  const bool quote = arg.empty() || arg.find_first_of(" \t\n\r\"'\\><~|&;$*?#()`") != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : arg) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t' && c != '\r') || u == 0x7f)
      return util::err("the program's path holds a control character, which a desktop entry cannot hold");
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return escape_string(out);
}

std::string entry_text(const Entry& e) {
  std::string out = fmt::format("{}\nType=Application\nVersion=1.0\nName={}\n", kEntryGroup, escape_string(e.name));
  if (!e.comment.empty()) out += fmt::format("Comment={}\n", escape_string(e.comment));
  out += fmt::format("Exec={}\nIcon={}\nTerminal=false\n", e.exec, escape_string(e.icon));
  if (e.no_display) out += "NoDisplay=true\n";
  if (!e.mime_types.empty()) out += fmt::format("MimeType={}\n", join(e.mime_types));
  return out;
}

std::optional<std::string> entry_value(std::string_view text, std::string_view key) {
  auto values = values_of(text, kEntryGroup, key);
  if (values.empty()) return std::nullopt;
  return std::string(values.front());
}

std::optional<std::string> default_application(std::string_view mimeapps, std::string_view mime_type) {
  for (auto v : values_of(mimeapps, kDefaultsGroup, mime_type)) {
    auto first = trim(v.substr(0, v.find(';')));
    if (!first.empty()) return std::string(first);
  }
  return std::nullopt;
}

std::string with_default_application(std::string_view mimeapps, std::string_view mime_type, std::string_view desktop_id) {
  const std::string ours = fmt::format("{}={}", mime_type, desktop_id);
  std::vector<std::string> out;
  bool in_defaults = false, in_first_defaults = false, placed = false;
  // A new line goes after the last line of the first defaults group that is not blank.
  std::optional<size_t> insert_at;
  for (auto line : lines_of(mimeapps)) {
    out.emplace_back(line);
    if (is_group(line)) {
      in_defaults = trim(line) == kDefaultsGroup;
      in_first_defaults = in_defaults && !insert_at;
      if (in_first_defaults) insert_at = out.size();
    } else if (in_defaults && key_of(line) == mime_type) {
      out.back() = ours;
      placed = true;
    } else if (in_first_defaults && !trim(line).empty()) {
      insert_at = out.size();
    }
  }
  if (!placed && insert_at) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(*insert_at), ours);
  } else if (!placed) {
    if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
    out.emplace_back(kDefaultsGroup);
    out.push_back(ours);
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

std::optional<std::filesystem::path> hicolor_path(const std::filesystem::path& data_home, std::string_view icon_name,
                                                  std::string_view png) {
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  if (png.size() < 24 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") return std::nullopt;
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return data_home / "icons" / "hicolor" / fmt::format("{}x{}", be32(16), be32(20)) / "apps" /
         (std::string(icon_name) + ".png");
}

bool holds(const std::filesystem::path& path, std::string_view data) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto text = read_file(path, kTextFileBytes);
  return text.ok() && *text == data;
}

namespace {
util::Status write_here(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  if (holds(path, data)) return {};
  std::error_code ec;
  std::filesystem::path target = path;
  if (std::filesystem::is_symlink(path, ec)) {
    target = std::filesystem::weakly_canonical(path, ec);
    if (ec) return util::err(fmt::format("failed to follow {}: {}", path.string(), ec.message()));
  }
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;  // the user's own choice stays
  return write_file_atomic(target, data, mode);
}
}  // namespace

util::Status write_if_changed(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  return as_owner_of(path, [&] { return write_here(path, data, mode); });
}

std::filesystem::path SchemeHandler::entry_file() const { return data_home / "applications" / (identifier + ".desktop"); }
std::filesystem::path SchemeHandler::mimeapps_file() const { return config_home / "mimeapps.list"; }

util::Result<std::string> SchemeHandler::text_for(const std::filesystem::path& exe,
                                                  const std::vector<std::string>& schemes) const {
  auto program = exec_argument(exe.string());
  if (!program.ok()) return program.take_error();
  Entry e{name, comment, *program + " %u", identifier, true, {}};
  for (const auto& s : schemes) e.mime_types.push_back("x-scheme-handler/" + s);
  return entry_text(e);
}

bool SchemeHandler::current(const std::filesystem::path& exe, const std::vector<std::string>& schemes) const {
  auto text = text_for(exe, schemes);
  if (!text.ok() || !holds(entry_file(), *text)) return false;
  for (const auto& icon : icons) {
    auto at = hicolor_path(data_home, identifier, icon.data);
    if (at && !holds(*at, icon.data)) return false;
  }
  auto mimeapps = read_file(mimeapps_file(), kTextFileBytes);
  const std::string id = identifier + ".desktop";
  for (const auto& s : schemes)
    if (!mimeapps.ok() || default_application(*mimeapps, "x-scheme-handler/" + s) != id) return false;
  return true;
}

util::Status SchemeHandler::install(const std::filesystem::path& exe, const std::vector<std::string>& schemes) const {
  auto text = text_for(exe, schemes);
  if (!text.ok()) return text.take_error();
  // The icons first: the entry names them.
  for (const auto& icon : icons) {
    auto at = hicolor_path(data_home, identifier, icon.data);
    if (!at) continue;
    if (auto s = write_if_changed(*at, icon.data); !s.ok()) return s;
  }
  if (auto s = write_if_changed(entry_file(), *text); !s.ok()) return s;
  // Read and written by the same hands: what only root may read never reaches the user's file.
  return as_owner_of(mimeapps_file(), [&]() -> util::Status {
    std::error_code ec;
    std::string mimeapps;
    if (std::filesystem::exists(mimeapps_file(), ec)) {
      auto read = read_file(mimeapps_file(), kTextFileBytes);
      if (!read.ok()) return read.take_error();  // never replaced unseen
      mimeapps = std::move(*read);
    }
    std::string updated = mimeapps;
    for (const auto& s : schemes)
      updated = with_default_application(updated, "x-scheme-handler/" + s, identifier + ".desktop");
    return write_here(mimeapps_file(), updated, 0644);
  });
}

}  // namespace pelnira::framework::xdg

/*
 * Decides where the page may write and then does the write. `allowed_roots` turns the configured
 * user folders into existing canonical directories. `resolve_for_write` turns a requested absolute
 * path into a canonical target, following a link in the last place, and accepts it only strictly
 * below one of those roots. `open_for_write`, `write_all` and `Fd` then create or empty the file,
 * fill it and close it. `write_file` chains these steps in that order, and other callers must
 * resolve before they open.
 */
#include "framework/page/file_scope.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>

#include <fmt/format.h>


namespace pelnira::framework::file_scope {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kOutside =
    "Not allowed to write this file: only the home, desktop, downloads, documents and pictures folders are allowed";

// Reads XDG_<NAME>_DIR="..." from user-dirs.dirs; "$HOME/" is the only substitution it uses.
std::optional<fs::path> user_dir(const fs::path& file, std::string_view name, const fs::path& home) {
  // A missing or unreadable file makes `getline` fail at once, so the caller gets nullopt and
  // falls back. Only the first line with the key counts: a value that is neither `$HOME`-based nor
  // absolute ends the search with nullopt. Example: `XDG_DOWNLOAD_DIR="$HOME/Dl"` with home
  // `/home/u` gives `/home/u/Dl`.
  std::ifstream in(file);
  std::string line, key = fmt::format("XDG_{}_DIR=", name);
  while (std::getline(in, line)) {
    if (!line.starts_with(key)) continue;
    std::string v = line.substr(key.size());
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    if (v.starts_with("$HOME/")) return home / v.substr(6);
    if (v == "$HOME") return home;
    if (!v.empty() && v.front() == '/') return fs::path(v);
    return std::nullopt;
  }
  return std::nullopt;
}

// Compares whole path elements, not string prefixes, so `/home/u2` is not inside `/home/u`; both
// paths are expected to be canonical for the comparison to hold.
bool inside(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return pi != p.end();  // the root itself is a folder, not a file to write
}
}  // namespace

std::vector<fs::path> allowed_roots(const fs::path& home, const fs::path& config_home,
                                    const std::vector<UserFolder>& folders) {
  std::vector<fs::path> out;
  // Without a home no root is allowed, so every write is refused.
  if (home.empty()) return out;
  auto dirs_file = config_home / "user-dirs.dirs";
  // The user-dirs.dirs name and the usual folder under home.
  auto kind = [](UserFolder f) -> std::pair<std::string_view, std::string_view> {
    switch (f) {
      case UserFolder::Desktop: return {"DESKTOP", "Desktop"};
      case UserFolder::Downloads: return {"DOWNLOAD", "Downloads"};
      case UserFolder::Documents: return {"DOCUMENTS", "Documents"};
      case UserFolder::Pictures: return {"PICTURES", "Pictures"};
      case UserFolder::Home: break;
    }
    return {};
  };
  std::vector<fs::path> wanted;
  for (UserFolder f : folders) {
    auto [name, fallback] = kind(f);
    // Home gets an empty name from `kind` and maps to home itself. Other kinds read
    // `user-dirs.dirs` and fall back to the usual name; for example, Downloads with no entry gives
    // `home/Downloads`.
    wanted.push_back(name.empty() ? home : user_dir(dirs_file, name, home).value_or(home / fallback));
  }
  for (const auto& w : wanted) {
    std::error_code ec;
    // Missing folders and non-directories are dropped. `canonical` resolves links so that these
    // roots compare element by element with canonical targets.
    auto c = fs::canonical(w, ec);
    if (!ec && fs::is_directory(c, ec)) out.push_back(c);
  }
  return out;
}

util::Result<fs::path> resolve_for_write(std::string_view path, const std::vector<fs::path>& roots) {
  fs::path p(path);
  if (path.empty() || !p.is_absolute()) return util::err("Not allowed to write this file: the path must be absolute");
  for (const auto& part : p)
    if (part == "..") return util::err("Not allowed to write this file: the path must not contain `..`");
  // A path that ends in a separator, such as `/home/u/docs/`, has no file name and is refused.
  if (!p.has_filename()) return util::err("Not allowed to write this file: the path names a folder");
  std::error_code ec;
  // Only the folder has to exist, because the file itself may be new: the folder is made canonical
  // and the name is appended.
  fs::path target = fs::canonical(p.parent_path(), ec);
  if (ec) return util::err(fmt::format("cannot write the file: its folder does not exist ({})", ec.message()));
  target /= p.filename();
  // A link in the last place is judged by where it leads.
  for (int hops = 0; fs::is_symlink(fs::symlink_status(target, ec)); ++hops) {
    // A chain of more than 40 links is refused instead of being followed, which also ends a loop
    // of links.
    if (hops >= 40) return util::err("cannot write the file: too many levels of symbolic links");
    fs::path next = fs::read_symlink(target, ec);
    if (ec) return util::err(fmt::format("cannot write the file: {}", ec.message()));
    // A relative link is read against the folder that holds it. Its folder is made canonical again
    // so the target stays canonical for the root check.
    if (next.is_relative()) next = target.parent_path() / next;
    fs::path parent = fs::canonical(next.parent_path(), ec);
    if (ec) return util::err(fmt::format("cannot write the file: its folder does not exist ({})", ec.message()));
    target = parent / next.filename();
  }
  // An existing directory is refused; a target that does not exist yet gives false and passes.
  if (fs::is_directory(target, ec)) return util::err("Not allowed to write this file: the path names a folder");
  for (const auto& root : roots)
    if (inside(target, root)) return target;
  return util::err(std::string(kOutside));
}

bool inside_any(const fs::path& path, const std::vector<fs::path>& folders) {
  for (const auto& f : folders)
    if (inside(path, f)) return true;
  return false;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

util::Status Fd::close() {
  // The descriptor is taken out first, so the destructor never closes it a second time, even when
  // this close fails.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return util::err(fmt::format("cannot write the file: {}", std::strerror(errno)));
  return {};
}

util::Result<Fd> open_for_write(const fs::path& target, bool append) {
  // O_NOFOLLOW: a link put in place after the check is not followed.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
  // Mode 0644 applies only to a newly created file. An existing file keeps its mode and is
  // emptied, or written at its end when appending.
  int fd = ::open(target.c_str(), flags, 0644);
  if (fd < 0) return util::err(fmt::format("cannot write the file: {}", std::strerror(errno)));
  return Fd(fd);
}

util::Status write_all(const Fd& fd, std::span<const uint8_t> data) {
  size_t off = 0;
  // `write` may write fewer bytes than asked, so the loop goes on from the offset; a call
  // interrupted by a signal (EINTR) is retried.
  while (off < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::err(fmt::format("cannot write the file: {}", std::strerror(errno)));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

util::Status write_file(std::string_view path, std::span<const uint8_t> data, const std::vector<fs::path>& roots) {
  auto target = resolve_for_write(path, roots);
  if (!target) return target.take_error();
  auto fd = open_for_write(*target, false);
  if (!fd) return fd.take_error();
  if (auto s = write_all(*fd, data); !s) return s;
  // The close is reported as well, since a failed write can first show up here.
  return fd->close();
}

}  // namespace pelnira::framework::file_scope

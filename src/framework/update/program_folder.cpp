#include "framework/update/program_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cctype>
#include <optional>
#include <random>
#include <set>

#include <fmt/format.h>

#include "framework/page/file_scope.hpp"
#include "framework/store.hpp"
#include "util/json.hpp"

namespace pelnira::framework::program_folder {

namespace fs = std::filesystem;
using file_scope::Fd;

namespace {

constexpr std::string_view kMarkerName = ".pelnira-updater";
constexpr std::string_view kMarkerText = "A work folder of Pelnira's updater, removed when its update is done.\n";
constexpr std::string_view kFilesName = "files";
// In the previous-version folder: the manifest that was replaced and the one that replaced it.
constexpr std::string_view kFromName = "from.json";
constexpr std::string_view kToName = "to.json";
// The old version's files that were there to keep when the swap began (a manifest's form).
constexpr std::string_view kKeptName = "kept.json";
// In the previous-version folder: the new version has started once; a start that finds it there
// knows that start did not come up.
constexpr std::string_view kTrialName = "started";
// In the staging folder: the probe running from it.
constexpr std::string_view kProbeName = "probe";
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::function<void()>& change_hook() {
  static std::function<void()> hook;
  return hook;
}
// Asked before every change made to the folder.
void changing() {
  if (change_hook()) change_hook()();
}

// A name of the updater's own in the program's folder: its work folders, the manifest and the
// temporaries that writing the manifest leaves (which every start removes).
bool reserved(std::string_view name) {
  auto top = name.substr(0, name.find('/'));
  return top.starts_with(kManifestName) || top == kStagingName || top == kPreviousName;
}

std::string swap_error(int e) { return fmt::format("Cannot swap in the new version: {}", std::strerror(e)); }

// Opens the folder `rel` below the open folder `root` ("" is `root` itself) without following a
// symbolic link at any step; `create` makes the missing ones. 0 or the errno.
int open_folder(int root, std::string_view rel, bool create, std::optional<Fd>& out) {
  int cur = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return errno;
  while (!rel.empty()) {
    auto slash = rel.find('/');
    std::string part(rel.substr(0, slash));
    rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    int next = ::openat(cur, part.c_str(), kDirFlags);
    if (next < 0 && errno == ENOENT && create) {
      changing();
      if (::mkdirat(cur, part.c_str(), 0755) == 0 || errno == EEXIST) next = ::openat(cur, part.c_str(), kDirFlags);
    }
    int e = errno;
    ::close(cur);
    if (next < 0) return e;
    cur = next;
  }
  out.emplace(cur);
  return 0;
}

// A name below an open folder: its own folder, open, and its last part.
struct Entry {
  std::optional<Fd> dir;
  std::string leaf;
  int error = 0;  // of opening its folder

  Entry(int root, std::string_view rel, bool create_folders) {
    auto slash = rel.rfind('/');
    leaf = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
    error = open_folder(root, slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash),
                        create_folders, dir);
  }
  int fd() const { return dir->get(); }
  // The entry's type (S_IFREG, S_IFDIR, S_IFLNK, ...), 0 when there is none.
  mode_t type() const {
    struct stat st {};
    if (error != 0 || ::fstatat(fd(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    return st.st_mode & S_IFMT;
  }
};

// A rename the next steps count on is on the disk before them: its folder is synced.
int sync_folder(int dir) { return ::fsync(dir) == 0 ? 0 : errno; }

// 0 or the errno.
int move(const Entry& from, const Entry& to, unsigned flags = 0) {
  if (from.error != 0) return from.error;
  if (to.error != 0) return to.error;
  changing();
  if (::renameat2(from.fd(), from.leaf.c_str(), to.fd(), to.leaf.c_str(), flags) != 0) return errno;
  int e = sync_folder(to.fd());
  return e != 0 ? e : sync_folder(from.fd());
}

int unlink_entry(const Entry& e, int flags = 0) {
  changing();
  return ::unlinkat(e.fd(), e.leaf.c_str(), flags) == 0 ? 0 : errno;
}

// Removes the folder `rel` below `root` when it is empty.
void remove_if_empty(int root, const std::string& rel) {
  Entry e(root, rel, false);
  if (e.error == 0 && e.type() == S_IFDIR) unlink_entry(e, AT_REMOVEDIR);
}

// Writes a new file of the updater's own, on the disk when answered. 0 or the errno.
int write_new(const fs::path& file, std::string_view text, mode_t mode = 0600) {
  changing();
  Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return errno;
  for (size_t done = 0; done < text.size();) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return errno;
  auto closed = fd.close();
  return closed ? 0 : EIO;
}

// Whether `name` is a temporary that writing the manifest leaves when it is cut off: the
// manifest's name, ".tmp" and eight hex digits.
bool manifest_temporary(std::string_view name) {
  if (!name.starts_with(kManifestName) || name.size() != kManifestName.size() + 12) return false;
  name.remove_prefix(kManifestName.size());
  if (!name.starts_with(".tmp")) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

util::Result<Fd> open_root(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::err(fmt::format("Cannot open the program's folder {}: {}", dir.string(), std::strerror(errno)));
  return Fd(fd);
}

bool is_work_folder(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec)) || !fs::is_regular_file(fs::symlink_status(dir / kMarkerName, ec)))
    return false;
  auto text = read_file(dir / kMarkerName, kLineFileBytes);
  return text && *text == kMarkerText;
}

util::Result<Manifest> read_manifest_file(const fs::path& file) {
  auto text = read_file(file, kTextFileBytes);
  if (!text) return text.take_error();
  return parse_manifest(*text);
}

// Moves the previous version's files back over the new version's, removes the new ones that have
// nothing to come back in their place, and writes its manifest again. Every step is judged on the
// lists, which never change, and on where a file is, never on what was done before, so it is safe
// to repeat after being cut off anywhere: a file is moved only from where the swap put it, and a
// new file is removed only when no old one comes back in its place. `staged` (the staging
// "files", or -1 once it is gone) tells the new files still waiting there, which were never moved
// in; `kept`, the old files the swap set aside.
util::Status restore(int install, int previous, int staged, const Manifest& from, const Manifest& to,
                     const std::vector<std::string>& kept, const fs::path& install_dir) {
  util::Status out;
  auto note = [&](int e) {
    if (e != 0 && out.ok()) out = util::err(fmt::format("Cannot put the previous version back: {}", std::strerror(e)));
  };
  const std::set<std::string> kept_files(kept.begin(), kept.end());
  for (const auto& p : to.files) {
    if (staged >= 0 && Entry(staged, p, false).type() != 0) continue;
    if (kept_files.contains(p)) continue;
    Entry placed(install, p, false);
    if (mode_t t = placed.type(); t != 0 && t != S_IFDIR) note(unlink_entry(placed));
  }
  for (const auto& p : kept) {
    Entry aside(previous, p, false);
    if (aside.type() == 0) continue;
    int e = move(aside, Entry(install, p, true));
    note(e);
    // A file kept as a second name of the installed one: renaming it onto that name leaves both.
    if (e == 0 && aside.type() != 0) note(unlink_entry(aside));
  }
  const std::set<std::string> old_folders(from.folders.begin(), from.folders.end());
  for (auto it = to.folders.rbegin(); it != to.folders.rend(); ++it)
    if (!old_folders.contains(*it)) remove_if_empty(install, *it);
  auto current = read_manifest(install_dir);
  if (!current || *current != from)
    if (auto s = write_manifest(install_dir, from); !s && out.ok()) out = s;
  return out;
}

// The previous version back from its work folder, which then goes. Its manifest is written
// first: from then on every start finishes putting it back, however often it is cut off.
util::Status undo(const fs::path& install_dir) {
  const auto previous = install_dir / kPreviousName;
  if (!is_work_folder(previous)) return util::err("The previous version is gone");
  auto from = read_manifest_file(previous / kFromName);
  auto to = read_manifest_file(previous / kToName);
  if (!from || !to) return util::err("The previous version's list of files cannot be read");
  // A folder kept by an updater that did not write what it set aside: all of the old files.
  auto kept = read_manifest_file(previous / kKeptName);
  const auto& kept_files = kept ? kept->files : from->files;
  auto install = open_root(install_dir);
  if (!install) return install.take_error();
  std::optional<Fd> aside, staged;
  if (int e = open_folder(install->get(), fmt::format("{}/{}", kPreviousName, kFilesName), false, aside); e != 0)
    return util::err(fmt::format("Cannot put the previous version back: {}", std::strerror(e)));
  if (is_work_folder(install_dir / kStagingName))
    open_folder(install->get(), fmt::format("{}/{}", kStagingName, kFilesName), false, staged);
  if (auto current = read_manifest(install_dir); !current || *current != *from)
    if (auto s = write_manifest(install_dir, *from); !s) return s;
  auto s = restore(install->get(), aside->get(), staged ? staged->get() : -1, *from, *to, kept_files, install_dir);
  if (!s) return s;
  remove_work_folder(install_dir, kPreviousName);
  return {};
}

}  // namespace

bool plain_version(std::string_view v) {
  if (v.size() > 64) return false;
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.empty() || v[0] < '0' || v[0] > '9') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
           c == '+';
  });
}

std::string to_json(const Manifest& m) {
  util::ordered_json j;
  j["version"] = m.version;
  j["files"] = m.files;
  j["folders"] = m.folders;
  return j.dump(2) + "\n";
}

util::Result<Manifest> parse_manifest(std::string_view text) {
  auto v = util::parse_strict(text);
  if (!v) return util::err("The program's list of installed files is damaged: " + v.error());
  util::RecordReader r(*v, "InstallManifest");
  Manifest m;
  m.version = r.str("version");
  auto names = [&](const util::json* list, std::string_view what, std::vector<std::string>& into) {
    if (!list) return;
    for (const auto& n : *list) {
      auto plain = n.is_string() ? archive::plain_name(n.get<std::string>()) : std::nullopt;
      if (!plain || *plain != n.get<std::string>() || reserved(*plain))
        r.fail(fmt::format("`{}` holds a name that does not stay inside the program's folder", what));
      else into.push_back(*plain);
    }
    std::sort(into.begin(), into.end());
    if (std::adjacent_find(into.begin(), into.end()) != into.end()) r.fail(fmt::format("`{}` names a file twice", what));
  };
  names(r.array("files"), "files", m.files);
  names(r.array("folders", true), "folders", m.folders);
  if (!r.failed() && !plain_version(m.version)) r.fail("`version` is not a version number");
  if (auto s = r.finish(); !s) return util::err("The program's list of installed files is damaged: " + s.error());
  return m;
}

util::Result<Manifest> read_manifest(const fs::path& install_dir) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(install_dir / kManifestName, ec)))
    return util::err(fmt::format(
        "The program's folder {} was not set up by an install (it holds no {}), so the update cannot tell the "
        "program's files from the rest and leaves the folder as it is",
        install_dir.string(), kManifestName));
  return read_manifest_file(install_dir / kManifestName);
}

util::Status write_manifest(const fs::path& install_dir, const Manifest& m) {
  auto fail = [](int e) {
    return util::err(fmt::format("Cannot write the program's list of installed files: {}", std::strerror(e)));
  };
  auto install = open_root(install_dir);
  if (!install) return install.take_error();
  // A temporary beside it, renamed over it: a manifest is always one version's whole list. A
  // temporary left by a cut-off write goes at the next start.
  const auto tmp = fmt::format("{}.tmp{:08x}", kManifestName, std::random_device{}());
  const std::string name(kManifestName);
  int e = write_new(install_dir / tmp, to_json(m), 0644);
  if (e == 0) {
    changing();
    if (::renameat(install->get(), tmp.c_str(), install->get(), name.c_str()) != 0) e = errno;
  }
  if (e != 0) {
    ::unlinkat(install->get(), tmp.c_str(), 0);
    return fail(e);
  }
  if (int s = sync_folder(install->get()); s != 0) return fail(s);
  return {};
}

util::Result<fs::path> make_work_folder(const fs::path& install_dir, std::string_view name) {
  const auto dir = install_dir / name;
  std::error_code ec;
  // An empty folder of that name holds nothing of anyone's: a removal cut off before its end.
  if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec)) {
    changing();
    ::rmdir(dir.c_str());
  }
  if (fs::exists(fs::symlink_status(dir, ec))) {
    if (!is_work_folder(dir))
      return util::err(fmt::format("The update cannot use {}: it is there already and is not the updater's own folder",
                                   dir.string()));
    remove_work_folder(install_dir, name);
  }
  changing();
  if (::mkdir(dir.c_str(), 0700) != 0) return util::err(archive::write_error_text(errno));
  int e = write_new(dir / kMarkerName, kMarkerText);
  if (e == 0) {
    changing();
    if (::mkdir((dir / kFilesName).c_str(), 0755) != 0) e = errno;
  }
  if (e != 0) {
    remove_work_folder(install_dir, name);
    return util::err(archive::write_error_text(e));
  }
  return dir / kFilesName;
}

void remove_work_folder(const fs::path& install_dir, std::string_view name) {
  const auto dir = install_dir / name;
  if (!is_work_folder(dir)) return;
  // The list of what to put back goes first and the marker last: a removal cut off leaves a
  // folder that is plainly the updater's, with nothing left to undo, which the next start removes.
  std::error_code ec;
  std::vector<fs::path> parts;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().filename() != kMarkerName) parts.push_back(entry.path());
  std::stable_partition(parts.begin(), parts.end(), [](const fs::path& p) { return p.filename() == kFromName; });
  for (const auto& p : parts) {
    changing();
    fs::remove_all(p, ec);
  }
  changing();
  fs::remove(dir / kMarkerName, ec);
  changing();
  ::rmdir(dir.c_str());
}

util::Status check_names(const archive::Contents& package) {
  for (const auto* names : {&package.files, &package.folders})
    for (const auto& name : *names)
      if (reserved(name))
        return util::err(fmt::format("The update package holds a name the updater keeps for itself: {}", name));
  return {};
}

bool update_waiting(const fs::path& install_dir) {
  const auto previous = install_dir / kPreviousName;
  if (!is_work_folder(previous)) return false;
  auto to = read_manifest_file(previous / kToName);
  auto current = read_manifest(install_dir);
  return to && current && *to == *current;
}

util::Status replace(const fs::path& install_dir, const Manifest& installed, std::string_view version,
                     const archive::Contents& package, const Fault& fault) {
  auto step = [&](Step s) -> util::Status {
    if (!fault) return {};
    if (int e = fault(s); e != 0) return util::err(archive::write_error_text(e));
    return {};
  };
  auto install = open_root(install_dir);
  if (!install) return install.take_error();
  std::optional<Fd> staged;
  if (int e = open_folder(install->get(), fmt::format("{}/{}", kStagingName, kFilesName), false, staged); e != 0)
    return util::err(archive::write_error_text(e));

  // The plan, judged before anything moves: what the new version's manifest lists, and that none
  // of its names is the user's.
  Manifest to{std::string(version), package.files, {}};
  std::sort(to.files.begin(), to.files.end());
  const std::set<std::string> old_files(installed.files.begin(), installed.files.end());
  const std::set<std::string> old_folders(installed.folders.begin(), installed.folders.end());
  auto not_ours = [&](const std::string& name) {
    return util::err(fmt::format(
        "The update would replace {} in the program's folder, which the installed program did not put there: "
        "move it away and try again",
        name));
  };
  if (auto s = check_names(package); !s) return s;
  for (const auto& f : package.folders) {
    Entry e(install->get(), f, false);
    if (e.error != 0 && e.error != ENOENT) return not_ours(f);
    mode_t t = e.type();
    if (t == 0 || (t == S_IFDIR && old_folders.contains(f))) to.folders.push_back(f);
    else if (t != S_IFDIR) return not_ours(f);
  }
  std::sort(to.folders.begin(), to.folders.end());
  for (const auto& p : to.files) {
    Entry e(install->get(), p, false);
    if (e.error != 0 && e.error != ENOENT) return not_ours(p);
    mode_t t = e.type();
    if (t == S_IFDIR || (t != 0 && !old_files.contains(p))) return not_ours(p);
  }
  // A name the install listed as a file that is now a folder, a link or anything but a file is
  // not what the install put there: the user's, left where it is, with the whole version.
  for (const auto& p : installed.files)
    if (mode_t t = Entry(install->get(), p, false).type(); t != 0 && t != S_IFREG) return not_ours(p);

  // The previous version's folder, with both lists and the old files there are to set aside, so
  // the swap can be undone even after a crash. The replaced manifest is written last: a folder
  // without it has nothing set aside yet.
  std::vector<std::string> kept_files;
  for (const auto& p : installed.files)
    if (Entry(install->get(), p, false).type() != 0) kept_files.push_back(p);
  if (auto s = step(Step::KeepOld); !s) return s;
  auto kept_dir = make_work_folder(install_dir, kPreviousName);
  if (!kept_dir) return kept_dir.take_error();
  std::optional<Fd> kept;
  int e = open_folder(install->get(), fmt::format("{}/{}", kPreviousName, kFilesName), false, kept);
  if (e == 0) e = write_new(install_dir / kPreviousName / kToName, to_json(to));
  if (e == 0) e = write_new(install_dir / kPreviousName / kKeptName, to_json({installed.version, kept_files, {}}));
  if (e == 0) e = write_new(install_dir / kPreviousName / kFromName, to_json(installed));
  if (e == 0) {
    std::optional<Fd> work;
    e = open_folder(install->get(), kPreviousName, false, work);
    if (e == 0) e = sync_folder(work->get());
    if (e == 0) e = sync_folder(install->get());
  }
  if (e != 0) {
    remove_work_folder(install_dir, kPreviousName);
    return util::err(archive::write_error_text(e));
  }

  // The swap, file by file. An installed file that the new version has too is kept as a second
  // name first, so that its name is never empty: the new file then replaces it in one rename.
  auto swap = [&]() -> util::Status {
    for (const auto& p : kept_files) {
      Entry current(install->get(), p, false);
      if (current.type() == 0) continue;  // gone since
      if (auto s = step(Step::Swap); !s) return s;
      Entry keep(kept->get(), p, true);
      int e = keep.error;
      if (e == 0 && std::binary_search(to.files.begin(), to.files.end(), p)) {
        changing();
        e = ::linkat(current.fd(), current.leaf.c_str(), keep.fd(), keep.leaf.c_str(), 0) == 0 ? 0 : errno;
        if (e == 0) e = sync_folder(keep.fd());
        else if (e == EPERM || e == EOPNOTSUPP || e == EMLINK) e = move(current, keep);  // no hard links here
      } else if (e == 0) {
        e = move(current, keep);
      }
      if (e != 0) return util::err(swap_error(e));
    }
    for (const auto& p : to.files) {
      if (auto s = step(Step::Swap); !s) return s;
      const bool replaces = old_files.contains(p);
      if (int e = move(Entry(staged->get(), p, false), Entry(install->get(), p, true), replaces ? 0 : RENAME_NOREPLACE);
          e != 0)
        return e == EEXIST ? not_ours(p) : util::err(swap_error(e));
    }
    // The manifest last: once it names the new files, the update has happened.
    if (auto s = step(Step::Commit); !s) return s;
    return write_manifest(install_dir, to);
  };
  if (auto failed = swap(); !failed) {
    if (auto back = restore(install->get(), kept->get(), staged->get(), installed, to, kept_files, install_dir); !back)
      return util::err(fmt::format("{}; {}; the previous version is in {}", failed.error(), back.error(),
                                   kept_dir->string()));
    remove_work_folder(install_dir, kPreviousName);
    return failed;
  }
  // Folders only the previous version had go when nothing else is left in them.
  const std::set<std::string> new_folders(to.folders.begin(), to.folders.end());
  for (auto it = installed.folders.rbegin(); it != installed.folders.rend(); ++it)
    if (!new_folders.contains(*it)) remove_if_empty(install->get(), *it);
  return {};
}

util::Status roll_back(const fs::path& install_dir) {
  auto s = undo(install_dir);
  remove_work_folder(install_dir, kStagingName);
  return s;
}

void set_change_hook(std::function<void()> hook) { change_hook() = std::move(hook); }

namespace {
// Folders only the previous version had go once nothing else is in them.
void remove_old_folders(const fs::path& install_dir, const Manifest& from, const Manifest& to) {
  auto install = open_root(install_dir);
  if (!install) return;
  const std::set<std::string> new_folders(to.folders.begin(), to.folders.end());
  for (auto it = from.folders.rbegin(); it != from.folders.rend(); ++it)
    if (!new_folders.contains(*it)) remove_if_empty(install->get(), *it);
}
}  // namespace

util::Result<bool> tidy(const fs::path& install_dir) {
  if (auto install = open_root(install_dir)) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(install_dir, ec)) {
      const auto name = entry.path().filename().string();
      if (manifest_temporary(name) && entry.is_regular_file(ec) && !entry.is_symlink(ec)) {
        changing();
        ::unlinkat(install->get(), name.c_str(), 0);
      }
    }
  }
  bool undone = false;
  const auto previous = install_dir / kPreviousName;
  if (is_work_folder(previous)) {
    auto from = read_manifest_file(previous / kFromName);
    auto current = read_manifest(install_dir);
    auto to = read_manifest_file(previous / kToName);
    if (from && current && *current == *from) {
      if (auto s = undo(install_dir); !s) return s.take_error();
      undone = true;
    } else if (!(from && to && current && *current == *to)) {
      // Nothing to put back any more (a removal cut off after its list of what to put back went),
      // or another version installed since.
      remove_work_folder(install_dir, kPreviousName);
    }
  }
  remove_work_folder(install_dir, kStagingName);
  // What a removal cut off after its marker leaves: an empty folder, nobody's.
  for (auto name : {kPreviousName, kStagingName}) {
    const auto dir = install_dir / name;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(dir, ec)) && fs::is_empty(dir, ec)) {
      changing();
      ::rmdir(dir.c_str());
    }
  }
  return undone;
}

util::Status can_change(const fs::path& install_dir) {
  const auto previous = install_dir / kPreviousName;
  std::error_code ec;
  for (const auto& dir : {install_dir, previous, previous / kFilesName}) {
    if (dir != install_dir && !fs::is_directory(fs::symlink_status(dir, ec))) break;
    if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return util::err(fmt::format("the program's folder {} cannot be written ({})", install_dir.string(),
                                   std::strerror(errno)));
  }
  return {};
}

namespace {

// The update's previous version and the folders only it had go: the update's version stays. A
// previous version that could still be put back is said.
util::Status remove_previous(const fs::path& install_dir) {
  const auto previous = install_dir / kPreviousName;
  auto from = read_manifest_file(previous / kFromName);
  auto to = read_manifest_file(previous / kToName);
  if (from && to) remove_old_folders(install_dir, *from, *to);
  remove_work_folder(install_dir, kPreviousName);
  // Its list of what to put back goes first: without it nothing can be put back any more.
  if (!is_work_folder(previous) || !read_manifest_file(previous / kFromName)) return {};
  if (auto s = can_change(install_dir); !s) return s;
  return util::err(fmt::format("{} cannot be removed", previous.string()));
}

Settled found(Found what, const Manifest& from, const Manifest& to) {
  Settled out;
  out.found = what;
  out.version = to.version;
  out.previous = from.version;
  return out;
}

// A roll-back of a version that did not come up, cut off once it had written the previous
// version's manifest: what the start that finishes it found.
std::optional<Settled> cut_roll_back(const fs::path& install_dir) {
  const auto previous = install_dir / kPreviousName;
  std::error_code ec;
  if (!is_work_folder(previous) || !fs::exists(fs::symlink_status(previous / kTrialName, ec))) return std::nullopt;
  auto from = read_manifest_file(previous / kFromName);
  auto to = read_manifest_file(previous / kToName);
  auto current = read_manifest(install_dir);
  if (!from || !to || !current || *current != *from) return std::nullopt;
  return found(Found::RolledBack, *from, *to);
}

}  // namespace

util::Result<Settled> settle(const fs::path& install_dir, const CameUpBefore& came_up_before) {
  const auto previous = install_dir / kPreviousName;
  std::error_code ec;
  if (auto writable = can_change(install_dir); !writable) {
    // Nothing can be put right from here: the installed version runs as it is.
    if (!update_waiting(install_dir)) return Settled{};
    auto from = read_manifest_file(previous / kFromName);
    auto to = read_manifest_file(previous / kToName);
    if (!from || !to) return Settled{};
    Settled out = found(Found::OnTrial, *from, *to);
    out.cannot_change = writable.error();
    out.started_before = fs::exists(fs::symlink_status(previous / kTrialName, ec));
    if (came_up_before && came_up_before(to->version)) out.found = Found::CameUpBefore;
    return out;
  }
  const auto rolling_back = cut_roll_back(install_dir);
  auto undone = tidy(install_dir);
  if (!undone) return undone.take_error();
  if (*undone) return rolling_back.value_or(Settled{.found = Found::Undone});
  if (!update_waiting(install_dir)) return Settled{};
  auto from = read_manifest_file(previous / kFromName);
  auto to = read_manifest_file(previous / kToName);
  if (!from || !to) return Settled{};
  Settled out = found(Found::OnTrial, *from, *to);
  if (came_up_before && came_up_before(to->version)) {
    if (auto s = remove_previous(install_dir); !s) return s.take_error();
    out.found = Found::CameUpBefore;
    return out;
  }
  if (fs::exists(fs::symlink_status(previous / kTrialName, ec))) {
    if (auto s = undo(install_dir); !s) return s.take_error();
    out.found = Found::RolledBack;
    return out;
  }
  // On the disk before anything of this start can fail.
  int e = write_new(previous / kTrialName, "");
  if (e == 0) {
    std::optional<Fd> work;
    if (auto install = open_root(install_dir)) e = open_folder(install->get(), kPreviousName, false, work);
    if (e == 0 && work) e = sync_folder(work->get());
  }
  if (e != 0)
    return util::err(fmt::format("Cannot mark version {} as starting for the first time: {}", to->version,
                                 std::strerror(e)));
  return out;
}

util::Status keep_new(const fs::path& install_dir) {
  std::error_code ec;
  if (!update_waiting(install_dir) || !fs::exists(fs::symlink_status(install_dir / kPreviousName / kTrialName, ec)))
    return {};
  return remove_previous(install_dir);
}

util::Status note_probe(const fs::path& install_dir, std::string_view identity) {
  const auto staging = install_dir / kStagingName;
  if (!is_work_folder(staging)) return util::err("The update's staging folder is gone");
  std::error_code ec;
  fs::remove(staging / kProbeName, ec);
  if (int e = write_new(staging / kProbeName, identity); e != 0) return util::err(archive::write_error_text(e));
  return {};
}

std::string noted_probe(const fs::path& install_dir) {
  const auto staging = install_dir / kStagingName;
  if (!is_work_folder(staging)) return {};
  auto text = read_file(staging / kProbeName, kLineFileBytes);
  return text ? *text : std::string();
}

}  // namespace pelnira::framework::program_folder

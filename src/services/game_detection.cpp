/*
 * Finds the full path of a game's executable. resolve_game_exe finds the Steam root through the
 * registry or the Program Files variables and gathers library folders from libraryfolders.vdf. For
 * each Steam source it tries the app manifest's installdir, then the app's uninstall key; only
 * when every source fails does it scan each library's common folder for the file name. All file,
 * registry and environment access goes through SystemAccess, so each part can be swapped;
 * system_access_for prefers one registered with the App. A map of folder identities, shared across
 * the whole name scan, keeps linked folders from being listed twice.
 */
#include "services/game_detection.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/log.hpp"
#include "framework/store.hpp"
#include "platform/registry.hpp"
#include "util/unicode.hpp"

namespace pelnira::services::game_detection {

namespace log = framework::log;
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "pelnira_app_lib::services::game_detection";

class LocalFileSystem final : public FileSystem {
 public:
  // Any status error, a missing path included, reads as not existing.
  bool exists(const std::string& path) const override {
    std::error_code ec;
    auto st = fs::status(path, ec);
    return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
  }
  bool is_file(const std::string& path) const override {
    std::error_code ec;
    // On error the status has type none, so these answer false instead of throwing.
    return fs::is_regular_file(fs::status(path, ec));
  }
  bool is_dir(const std::string& path) const override {
    std::error_code ec;
    return fs::is_directory(fs::status(path, ec));
  }
  std::optional<std::string> read_file(const std::string& path) const override {
    auto bytes = framework::read_file(path, framework::kTextFileBytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  std::optional<std::vector<DirEntry>> list_dir(const std::string& path) const override {
    std::error_code ec;
    fs::directory_iterator it(path, ec), end;
    if (ec) return std::nullopt;
    std::vector<DirEntry> out;
    for (; it != end; it.increment(ec)) {
      // An error while advancing stops the listing and returns the entries read so far rather than
      // nothing.
      if (ec) break;
      out.push_back(DirEntry{it->path().string(), it->path().filename().string()});
    }
    return out;
  }
  // Always joins with '/'; an empty base gives the segment unchanged.
  std::string join(const std::string& base, const std::string& segment) const override {
    if (base.empty()) return segment;
    if (base.back() == '/') return base + segment;
    return base + "/" + segment;
  }
  // Device and inode numbers identify a folder however it was reached; when stat fails, the search
  // does not record the folder.
  std::optional<FileIdentity> identity(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  }
  bool same_path(const std::string& a, const std::string& b) const override {
    // Compared with POSIX rules: no drive letters, and '\\' is part of a name.
    return same_components(a, b, false);
  }
};

class PlatformRegistryReader final : public RegistryReader {
 public:
  explicit PlatformRegistryReader(std::shared_ptr<platform::Registry> r) : registry_(std::move(r)) {}
  std::optional<std::string> read_string(Hive hive, std::string_view key, std::string_view value) const override {
    // Every hive other than LocalMachine is read from CurrentUser.
    auto h = hive == Hive::LocalMachine ? platform::RegistryHive::LocalMachine : platform::RegistryHive::CurrentUser;
    auto k = registry_->open_key(h, key, platform::RegistryAccess::Read);
    if (!k) return std::nullopt;
    auto text = (*k)->read_string(value);
    if (!text) return std::nullopt;
    std::string out = std::move(*text);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
  }

 private:
  std::shared_ptr<platform::Registry> registry_;
};

std::optional<std::string> real_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A variable that is not valid UTF-8 counts as unset.
  if (!v || !util::is_valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// Lines split at line feeds, a carriage return before the feed dropped, each trimmed.
std::vector<std::string> trimmed_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A final line feed ends the text without adding an empty line: "a\r\n b\n" gives "a" and "b".
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl;
    std::string_view line(text.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(util::trim(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

// The text between the third and fourth double quote, or after the third when there is no
// fourth; nothing with fewer than three quotes.
std::optional<std::string> quoted_value(const std::string& line) {
  size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    pos = line.find('"', pos);
    if (pos == std::string::npos) return std::nullopt;
    ++pos;
  }
  size_t end = line.find('"', pos);
  // e.g. a line with "path" followed by "D:\Games": the third quote opens D:\Games and the fourth
  // closes it.
  return line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
}

std::string collapse_double_backslashes(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    out.push_back(s[i]);
    // The second backslash of each pair is skipped, so a doubled backslash becomes one and a run
    // of three becomes two.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  return out;
}

// A file as UTF-8 text; a file that is not valid UTF-8 counts as unreadable.
std::optional<std::string> read_text(const FileSystem& fsys, const std::string& path) {
  auto bytes = fsys.read_file(path);
  if (!bytes || !util::is_valid_utf8(*bytes)) return std::nullopt;
  return bytes;
}

std::string append_subpath(const FileSystem& fsys, std::string base, const std::string& subpath) {
  size_t start = 0;
  while (true) {
    size_t slash = subpath.find('/', start);
    // Each '/'-separated part goes through join on its own, e.g. "bin/win64/game.exe" is added as
    // three segments.
    base = fsys.join(base, subpath.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return base;
}

std::optional<std::string> steam_root(const SystemAccess& sys) {
  struct Candidate {
    Hive hive;
    const char* key;
    const char* value;
  };
  static constexpr Candidate kKeys[] = {
      {Hive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath"},
      {Hive::LocalMachine, "SOFTWARE\\Valve\\Steam", "InstallPath"},
      {Hive::CurrentUser, "Software\\Valve\\Steam", "SteamPath"},
  };
  for (const auto& c : kKeys) {
    // Without a registry reader the keys are skipped and only the Program Files variables are
    // tried.
    if (!sys.registry) break;
    auto v = sys.registry->read_string(c.hive, c.key, c.value);
    // A registry value counts only when its path exists, so a stale entry falls through to the
    // next key.
    if (v && sys.fs->exists(*v)) return v;
  }
  for (const char* var : {"ProgramFiles(x86)", "ProgramFiles"}) {
    auto v = sys.env ? sys.env(var) : std::nullopt;
    if (!v) continue;
    auto candidate = sys.fs->join(*v, "Steam");
    if (sys.fs->exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<std::string> library_dirs(const SystemAccess& sys, const std::string& root) {
  const FileSystem& fsys = *sys.fs;
  // The root's own steamapps comes first and is kept even when it does not exist.
  std::vector<std::string> libs{fsys.join(root, "steamapps")};
  const std::string files[] = {fsys.join(fsys.join(root, "steamapps"), "libraryfolders.vdf"),
                               fsys.join(fsys.join(root, "config"), "libraryfolders.vdf")};
  for (const auto& file : files) {
    auto text = read_text(fsys, file);
    if (!text) continue;
    std::vector<std::string> values;
    for (const auto& line : trimmed_lines(*text)) {
      // Only lines that start with the "path" key are read; the file's other keys are ignored.
      if (!line.starts_with("\"path\"")) continue;
      if (auto v = quoted_value(line)) values.push_back(collapse_double_backslashes(*v));
    }
    for (const auto& v : values) {
      auto lib = fsys.join(v, "steamapps");
      // A library is added when its steamapps exists and no folder already listed is the same path
      // by components, so the root and entries repeated across both files appear once.
      if (!fsys.exists(lib)) continue;
      bool listed = false;
      for (const auto& known : libs) listed = listed || fsys.same_path(known, lib);
      if (!listed) libs.push_back(lib);
    }
  }
  return libs;
}

std::optional<std::string> manifest_install_dir(const std::string& text) {
  for (const auto& line : trimmed_lines(text)) {
    if (!line.starts_with("\"installdir\"")) continue;
    // The first installdir line that has a value wins.
    if (auto v = quoted_value(line)) return v;
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<const FileSystem> local_file_system() {
  // Created once on first call and shared by every caller.
  static const auto fsys = std::make_shared<const LocalFileSystem>();
  return fsys;
}

std::shared_ptr<const RegistryReader> registry_reader(std::shared_ptr<platform::Registry> registry) {
  return std::make_shared<PlatformRegistryReader>(std::move(registry));
}

SystemAccess system_access() {
  return SystemAccess{registry_reader(platform::system_registry()), &real_env, local_file_system()};
}

SystemAccess system_access_for(framework::App& app) {
  // A SystemAccess registered in the App, such as one set up by tests, takes precedence over the
  // real system.
  if (auto registered = app.try_state<SystemAccess>()) return *registered;
  return system_access();
}

// Splits each path into components and compares the lists. Empty and "." parts are dropped, so
// repeated and trailing separators do not matter, while ".." stays a component and other parts
// keep their case. With windows_rules, "c:\Games\.\X" and "C:/Games/X/" both give C:, /, Games, X
// and compare equal.
bool same_components(std::string_view a, std::string_view b, bool windows_rules) {
  auto split = [&](std::string_view p) {
    std::vector<std::string> parts;
    // A drive letter ("C:") is a prefix of its own, its letter compared without case.
    if (windows_rules && p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
      parts.push_back(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])))) + ":");
      p.remove_prefix(2);
    }
    auto is_sep = [&](char c) { return c == '/' || (windows_rules && c == '\\'); };
    // The "/" marker keeps a rooted path apart from a relative path with the same parts.
    if (!p.empty() && is_sep(p[0])) parts.push_back("/");  // rooted
    std::string cur;
    auto flush = [&] {
      if (!cur.empty() && cur != ".") parts.push_back(cur);
      cur.clear();
    };
    for (char c : p) {
      if (is_sep(c)) flush();
      else cur.push_back(c);
    }
    flush();
    return parts;
  };
  return split(a) == split(b);
}

namespace {

// The most depth that was left when each folder was listed.
using VisitedFolders = std::map<FileIdentity, unsigned>;

std::optional<std::string> search_folder(const FileSystem& fsys, const std::string& folder, const std::string& wanted,
                                         unsigned depth, VisitedFolders& visited) {
  // Depth counts the folder itself: with depth 1 only its own files are checked, and each
  // subfolder is searched with one less.
  if (depth == 0) return std::nullopt;
  if (auto id = fsys.identity(folder)) {
    auto [it, first] = visited.try_emplace(*id, depth);
    // Listed before with at least as much depth left: nothing new can be found below it.
    if (!first && it->second >= depth) return std::nullopt;
    // Reached again with more depth left: the folder is listed again and the larger depth is
    // recorded, e.g. first seen with 2, then reached with 4.
    it->second = depth;
  }
  auto entries = fsys.list_dir(folder);
  if (!entries) return std::nullopt;
  for (const auto& e : *entries) {
    if (fsys.is_file(e.path)) {
      // Entry names are sanitized to UTF-8 and lower-cased before the match; wanted is already
      // lower-cased by the caller.
      if (util::to_lower(util::sanitize_utf8(e.name)) == wanted) return e.path;
    } else if (fsys.is_dir(e.path)) {
      // Depth-first in listing order: the first match below any entry ends the whole search.
      if (auto found = search_folder(fsys, e.path, wanted, depth - 1, visited)) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> find_file_recursive(const FileSystem& fsys, const std::string& folder,
                                               const std::string& file_name, unsigned depth) {
  VisitedFolders visited;
  // A fresh visited map for each call; the wanted name is lower-cased once here.
  return search_folder(fsys, folder, util::to_lower(file_name), depth, visited);
}

std::optional<std::string> resolve_game_exe(const SystemAccess& sys, const std::string& exe_name,
                                            const std::vector<app_registry::GameSource>& sources) {
  const FileSystem& fsys = *sys.fs;
  std::vector<std::string> libs;
  if (auto root = steam_root(sys)) {
    libs = library_dirs(sys, *root);
  } else {
    log::warn(kLogTarget, "[game_detection] Steam install root not found");
  }
  log::info(kLogTarget, "[game_detection] resolving {}: {} steam library dir(s), {} source(s)", exe_name, libs.size(),
            sources.size());

  // Sources are tried one at a time: the manifests in every library, then the uninstall key, for
  // one source before the next; sources that are not Steam are skipped here.
  for (const auto& source : sources) {
    const auto* steam = std::get_if<app_registry::SteamSource>(&source);
    if (!steam) continue;
    for (const auto& lib : libs) {
      auto manifest = read_text(fsys, fsys.join(lib, fmt::format("appmanifest_{}.acf", steam->app_id)));
      if (!manifest) continue;
      auto install_dir = manifest_install_dir(*manifest);
      if (!install_dir) continue;
      // The candidate is library/common/installdir/exe_subpath; only its existence is checked, not
      // whether it is a file.
      auto candidate = append_subpath(fsys, fsys.join(fsys.join(lib, "common"), *install_dir), steam->exe_subpath);
      if (fsys.exists(candidate)) {
        // The path is returned as sanitized UTF-8 text, not as its raw bytes.
        auto text = util::sanitize_utf8(candidate);
        log::info(kLogTarget, "[game_detection] resolved {} via appmanifest: {}", exe_name, text);
        return text;
      }
    }
    if (sys.registry) {
      auto key = fmt::format("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App {}", steam->app_id);
      // Tried even when no Steam root was found, since it needs no library folders.
      if (auto location = sys.registry->read_string(Hive::LocalMachine, key, "InstallLocation")) {
        auto candidate = append_subpath(fsys, *location, steam->exe_subpath);
        if (fsys.exists(candidate)) {
          auto text = util::sanitize_utf8(candidate);
          log::info(kLogTarget, "[game_detection] resolved {} via uninstall key: {}", exe_name, text);
          return text;
        }
      }
    }
  }

  // One record of listed folders for the whole scan: links between game folders or libraries
  // do not make a folder be listed again either.
  VisitedFolders visited;
  // The name scan runs only when no source resolved; with no Steam root, libs is empty and the
  // scan finds nothing.
  const std::string wanted = util::to_lower(exe_name);
  for (const auto& lib : libs) {
    auto games = fsys.list_dir(fsys.join(lib, "common"));
    if (!games) continue;
    for (const auto& game : *games) {
      if (!fsys.is_dir(game.path)) continue;
      if (auto found = search_folder(fsys, game.path, wanted, kNameScanDepth, visited)) {
        auto text = util::sanitize_utf8(*found);
        log::info(kLogTarget, "[game_detection] resolved {} via name scan: {}", exe_name, text);
        return text;
      }
    }
  }

  log::warn(kLogTarget, "[game_detection] could not resolve {}", exe_name);
  return std::nullopt;
}

std::optional<std::string> resolve_game_exe(const std::string& exe_name,
                                            const std::vector<app_registry::GameSource>& sources) {
  // Uses the real system, not a SystemAccess registered in an App.
  return resolve_game_exe(system_access(), exe_name, sources);
}

}  // namespace pelnira::services::game_detection

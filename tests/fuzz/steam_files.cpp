// Fuzzes the reading of Steam's library list (libraryfolders.vdf) and app manifest (.acf): the
// input holds both files, cut at a NUL, over a file system in memory with Windows path rules.
#include <map>

#include "fuzz/fuzz_support.hpp"
#include "services/game_detection.hpp"

using namespace pelnira;
namespace gd = pelnira::services::game_detection;

namespace {

// Holds files only, keyed by full backslash paths. A folder exists only through files beneath it
// or through its name.
class MemoryFs : public gd::FileSystem {
 public:
  // The keys match exactly, so lookups are case-sensitive even though same_path compares by
  // components.
  std::map<std::string, std::string> files;

  bool exists(const std::string& path) const override { return is_file(path) || is_dir(path); }
  bool is_file(const std::string& path) const override { return files.count(path) > 0; }
  bool is_dir(const std::string& path) const override {
    // Every folder a file sits in, and every "steamapps" a library line names.
    for (const auto& [p, _] : files)
      if (p.size() > path.size() && p.starts_with(path) && p[path.size()] == '\\') return true;
    // A path ending in \steamapps or \common counts as a folder even with nothing stored under it.
    // This lets library folders named in the .vdf, such as E:\X\steamapps, reach the manifest
    // lookup.
    return path.ends_with("\\steamapps") || path.ends_with("\\common");
  }
  std::optional<std::string> read_file(const std::string& path) const override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
  // Lists direct children only. A file deeper down, such as ...\common\Game\bin\game.exe listed
  // from ...\common, is skipped, and folders never appear as entries.
  std::optional<std::vector<gd::DirEntry>> list_dir(const std::string& path) const override {
    std::vector<gd::DirEntry> out;
    for (const auto& [p, _] : files) {
      if (p.size() <= path.size() || !p.starts_with(path) || p[path.size()] != '\\') continue;
      auto rest = p.substr(path.size() + 1);
      if (rest.find('\\') == std::string::npos) out.push_back({p, rest});
    }
    // An unknown folder gives an empty list, never nullopt.
    return out;
  }
  // Always inserts one backslash, even when base already ends in one.
  std::string join(const std::string& base, const std::string& segment) const override { return base + "\\" + segment; }
  bool same_path(const std::string& a, const std::string& b) const override {
    return gd::same_components(a, b, true);
  }
};

class OneKey : public gd::RegistryReader {
 public:
  // Answers by value name alone, whatever the hive and key. The Steam path C:\Steam matches where
  // the files are stored.
  std::optional<std::string> read_string(gd::Hive, std::string_view key, std::string_view value) const override {
    if (value == "InstallPath") return std::string("C:\\Steam");
    if (value == "InstallLocation") return std::string("D:\\Games\\Game");
    return std::nullopt;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::quiet_log();
  // Cut at the first NUL: the library list comes first, and the rest, further NULs included, is
  // the manifest. An input without a NUL leaves the manifest empty.
  auto parts = fuzz::split_parts(fuzz::as_text(data, size), 2);
  auto fs = std::make_shared<MemoryFs>();
  fs->files["C:\\Steam\\steamapps\\libraryfolders.vdf"] = parts[0];
  fs->files["C:\\Steam\\steamapps\\appmanifest_730.acf"] = parts[1];
  // The same manifest also sits under D:\Lib, so a library line naming D:\Lib finds app 730 there
  // too. Only C:\Steam holds the executable.
  fs->files["D:\\Lib\\steamapps\\appmanifest_730.acf"] = parts[1];
  fs->files["C:\\Steam\\steamapps\\common\\Game\\bin\\game.exe"] = "";
  // The second lookup returns nothing for every name.
  gd::SystemAccess sys{std::make_shared<OneKey>(), [](const std::string&) -> std::optional<std::string> { return std::nullopt; }, fs};
  // The relative path uses a forward slash, while every stored path uses backslashes.
  std::vector<services::app_registry::GameSource> sources{
      services::app_registry::SteamSource{730, "bin/game.exe"}};
  (void)gd::resolve_game_exe(sys, "game.exe", sources);
  return 0;
}

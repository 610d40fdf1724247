/*
 * Tests for finding a game's executable on a simulated Windows machine and on the real file
 * system. The resolver finds the Steam root from three registry values and then the Program Files
 * environment folders. It gathers libraries from both libraryfolders.vdf files and tries each
 * source's app manifest, then its uninstall key, and last a name scan under each library's common
 * folder. SteamMachine bundles a fake file system, a fake registry and an environment map into a
 * fresh SystemAccess for each call, and log captures check the library count and how each path was
 * found. The last tests use real links and counting or linked fakes to show find_file_recursive
 * lists each folder once through link loops, yet lists a folder again when it is reached higher
 * up.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "framework/log.hpp"
#include "services/game_detection.hpp"
#include "test_support/temp_dir.hpp"
#include "test_support/windows_fs.hpp"

namespace {

using namespace pelnira::services::game_detection;
using pelnira::services::app_registry::GameSource;
using pelnira::services::app_registry::SteamSource;
using pelnira::services::app_registry::UnknownSource;
using pelnira::platform::RegistryHive;
using pelnira::platform::RegistryValueType;
using pelnira::test::WindowsFileSystem;
namespace log = pelnira::framework::log;

// steam_at also gives this root a steamapps folder, so the root alone already counts as one
// library.
const std::string kRoot = "C:\\Program Files (x86)\\Steam";
// The relative path uses forward slashes; every expected result shows them joined with
// backslashes.
const std::vector<GameSource> kCs2 = {SteamSource{730, "game/bin/win64/cs2.exe"}};

// Paths go in exactly as given, so callers double each backslash the way Steam escapes it. The
// reader turns "\\\\" back into "\\" and matches "/" as a separator.
std::string vdf(const std::vector<std::string>& paths) {
  std::string out = "\"libraryfolders\"\r\n{\r\n";
  for (size_t i = 0; i < paths.size(); ++i)
    out += "\t\"" + std::to_string(i) + "\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + paths[i] + "\"\r\n\t\t\"label\"\t\t\"\"\r\n\t}\r\n";
  return out + "}\r\n";
}

// A second installdir, "Later", follows the real one; the expected paths show that the first value
// is the one used.
std::string manifest(const std::string& installdir) {
  return "\"AppState\"\n{\n\t\"appid\"\t\t\"730\"\n\t\"name\"\t\t\"Counter-Strike 2\"\n\t\"installdir\"\t\t\"" + installdir +
         "\"\n\t\"installdir\"\t\t\"Later\"\n}\n";
}

// A simulated machine whose registry and files can be set before or between resolve calls.
struct SteamMachine {
  std::shared_ptr<WindowsFileSystem> fs = std::make_shared<WindowsFileSystem>();
  std::shared_ptr<pelnira::test::SimRegistryFixture> registry = std::make_shared<pelnira::test::SimRegistryFixture>();
  std::map<std::string, std::string> env;

  // The environment is copied into the lambda, so later edits to env miss an access already made.
  // The registry reader and file system are shared, so their edits are seen.
  SystemAccess access() const {
    auto vars = env;
    return SystemAccess{registry->reader(),
                        [vars](const std::string& n) -> std::optional<std::string> {
                          auto it = vars.find(n);
                          if (it == vars.end()) return std::nullopt;
                          return it->second;
                        },
                        fs};
  }
  // The WOW6432Node InstallPath is the first root candidate the resolver tries.
  void steam_at(const std::string& root) {
    registry->set(RegistryHive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath", root);
    fs->add_dir(root + "\\steamapps");
  }
  // By default this asks for cs2.exe through Steam app 730 only.
  std::optional<std::string> resolve(const std::vector<GameSource>& sources = kCs2, const std::string& exe = "cs2.exe") {
    return resolve_game_exe(access(), exe, sources);
  }
};

TEST(GameDetection, ManifestInALibraryFromEitherLibraryFile) {
  // Both library files, one listing with doubled backslashes, one with other separators; the
  // same library twice is listed once, the same folder in other letter case twice.
  SteamMachine m;
  m.steam_at(kRoot);
  // The root itself is listed again and merges with it, because the doubled backslashes unescape
  // to the same components.
  m.fs->add_file(kRoot + "\\steamapps\\libraryfolders.vdf", vdf({"C:\\\\Program Files (x86)\\\\Steam", "D:\\\\SteamLibrary"}));
  // Trace of the count of 4: the root, D:\SteamLibrary (d:/SteamLibrary matches it), E:\Games, and
  // D:\steamlibrary, which is kept apart because components compare with letter case. F:\Gone has
  // no folder and is dropped.
  m.fs->add_file(kRoot + "\\config\\libraryfolders.vdf", vdf({"d:/SteamLibrary", "E:\\\\Games", "D:\\\\steamlibrary", "F:\\\\Gone"}));
  m.fs->add_dir("D:\\SteamLibrary\\steamapps");
  m.fs->add_dir("E:\\Games\\steamapps");
  // Only E holds a manifest, so both D libraries are passed over without a message.
  m.fs->add_file("E:\\Games\\steamapps\\appmanifest_730.acf", manifest("Counter-Strike Global Offensive"));
  m.fs->add_file("E:\\Games\\steamapps\\common\\Counter-Strike Global Offensive\\game\\bin\\win64\\cs2.exe");

  log::Capture cap;
  EXPECT_EQ(m.resolve(), "E:\\Games\\steamapps\\common\\Counter-Strike Global Offensive\\game\\bin\\win64\\cs2.exe");
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                                "[game_detection] resolving cs2.exe: 4 steam library dir(s), 1 source(s)",
                                "[game_detection] resolved cs2.exe via appmanifest: E:\\Games\\steamapps\\common\\"
                                "Counter-Strike Global Offensive\\game\\bin\\win64\\cs2.exe"}));
}

// No libraryfolders.vdf in steamapps is needed; the config copy alone supplies D:\Lib.
TEST(GameDetection, ManifestListedOnlyInTheConfigFile) {
  SteamMachine m;
  m.steam_at(kRoot);
  m.fs->add_file(kRoot + "\\config\\libraryfolders.vdf", vdf({"D:\\\\Lib"}));
  m.fs->add_file("D:\\Lib\\steamapps\\appmanifest_730.acf", manifest("cs"));
  m.fs->add_file("D:\\Lib\\steamapps\\common\\cs\\game\\bin\\win64\\cs2.exe");
  EXPECT_EQ(m.resolve(), "D:\\Lib\\steamapps\\common\\cs\\game\\bin\\win64\\cs2.exe");
}

TEST(GameDetection, UninstallKeyAfterEveryLibraryAndWithoutSteam) {
  for (bool with_steam : {true, false}) {
    SCOPED_TRACE(with_steam);
    SteamMachine m;
    if (with_steam) {
      m.steam_at(kRoot);
      // A manifest whose folder lacks the executable sends the search on.
      m.fs->add_file(kRoot + "\\steamapps\\appmanifest_730.acf", manifest("Elsewhere"));
    }
    // The value's eight bytes end in two NULs and it is typed ExpandString. The resolved path
    // shows the NULs are dropped before "game\bin" is appended.
    m.registry->set(RegistryHive::LocalMachine, "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Steam App 730",
                    "InstallLocation", std::string("G:\\CS2\0\0", 8), RegistryValueType::ExpandString);
    m.fs->add_file("G:\\CS2\\game\\bin\\win64\\cs2.exe");
    log::Capture cap;
    // The UnknownSource entry yields no path and the search moves on to the Steam source.
    EXPECT_EQ(m.resolve({UnknownSource{}, SteamSource{730, "game/bin/win64/cs2.exe"}}), "G:\\CS2\\game\\bin\\win64\\cs2.exe");
    std::vector<std::string> expected;
    // Without a root the not-found line comes before the count, and the count is 0. With Steam it
    // is 1, the root's own steamapps.
    if (!with_steam) expected.push_back("[game_detection] Steam install root not found");
    expected.push_back(fmt::format("[game_detection] resolving cs2.exe: {} steam library dir(s), 2 source(s)", with_steam ? 1 : 0));
    expected.push_back("[game_detection] resolved cs2.exe via uninstall key: G:\\CS2\\game\\bin\\win64\\cs2.exe");
    EXPECT_EQ(cap.messages(), expected);
  }
}

TEST(GameDetection, NameScanReachesSevenLevelsBelowAGameFolder) {
  // Seven folders below the game folder is the deepest the name scan reaches; the "\h" case adds
  // an eighth and misses.
  const std::string seven = "\\a\\b\\c\\d\\e\\f\\g";
  for (bool too_deep : {false, true}) {
    SCOPED_TRACE(too_deep);
    SteamMachine m;
    m.steam_at(kRoot);
    const std::string common = kRoot + "\\steamapps\\common";
    // Neither a file lying in "common" itself nor one in another game's folder of another name.
    m.fs->add_file(common + "\\cs2.exe");
    m.fs->add_file(common + "\\Other\\readme.txt");
    // The name compares without letter case, and the found path keeps the case on disk.
    std::string where = common + "\\Counter-Strike" + seven + (too_deep ? "\\h" : "") + "\\CS2.EXE";
    m.fs->add_file(where);
    log::Capture cap;
    // With no sources, only the name scan is left.
    auto found = m.resolve({}, "cs2.exe");
    if (too_deep) {
      EXPECT_EQ(found, std::nullopt);
      EXPECT_TRUE(cap.contains("[game_detection] could not resolve cs2.exe"));
    } else {
      EXPECT_EQ(found, where);
      EXPECT_TRUE(cap.contains("[game_detection] resolved cs2.exe via name scan: " + where));
      EXPECT_TRUE(cap.contains("[game_detection] resolving cs2.exe: 1 steam library dir(s), 0 source(s)"));
    }
  }
}

TEST(GameDetection, SteamRootCandidatesInOrder) {
  // A registry path that no longer exists passes to the next candidate, down to the environment.
  SteamMachine m;
  // This folder does not exist, so the next candidate is tried.
  m.registry->set(RegistryHive::LocalMachine, "SOFTWARE\\WOW6432Node\\Valve\\Steam", "InstallPath", "C:\\Old\\Steam");
  // Not a string value: passed over, though its folder exists.
  m.registry->set(RegistryHive::LocalMachine, "SOFTWARE\\Valve\\Steam", "InstallPath", "", RegistryValueType::Dword);
  // A missing folder here passes on to ProgramFiles(x86) plus "\Steam", the folder created below.
  m.registry->set(RegistryHive::CurrentUser, "Software\\Valve\\Steam", "SteamPath", "c:/users/me/missing");
  m.env["ProgramFiles(x86)"] = "C:\\Program Files (x86)";
  m.fs->add_dir("C:\\Program Files (x86)\\Steam");
  m.fs->add_file("C:\\Program Files (x86)\\Steam\\steamapps\\appmanifest_730.acf", manifest("cs"));
  m.fs->add_file("C:\\Program Files (x86)\\Steam\\steamapps\\common\\cs\\game\\bin\\win64\\cs2.exe");
  EXPECT_EQ(m.resolve(), "C:\\Program Files (x86)\\Steam\\steamapps\\common\\cs\\game\\bin\\win64\\cs2.exe");

  // A root written with forward slashes keeps them; appended pieces use "\".
  SteamMachine s;
  s.registry->set(RegistryHive::CurrentUser, "Software\\Valve\\Steam", "SteamPath", "c:/program files (x86)/steam");
  s.fs->add_file("C:\\Program Files (x86)\\Steam\\steamapps\\appmanifest_730.acf", manifest("cs"));
  s.fs->add_file("C:\\Program Files (x86)\\Steam\\steamapps\\common\\cs\\game\\bin\\win64\\cs2.exe");
  // The root string is kept exactly as the registry holds it, lower case and slashes included.
  EXPECT_EQ(s.resolve(), "c:/program files (x86)/steam\\steamapps\\common\\cs\\game\\bin\\win64\\cs2.exe");
}

TEST(GameDetection, LibraryFileLineRules) {
  SteamMachine m;
  m.steam_at(kRoot);
  m.fs->add_dir("D:\\A\\steamapps");
  m.fs->add_dir("D:\\B\\steamapps");
  m.fs->add_dir("D:\\C\\steamapps");
  m.fs->add_file(kRoot + "\\steamapps\\libraryfolders.vdf",
                 "\"path\"\n"                // no value
                 "  \"path\" \"D:\\\\A\"\n"  // trimmed, doubled backslashes
                 "\"PATH\" \"D:\\\\C\"\n"    // letter case counts
                 "\"path\" \"D:\\\\B\\\\steamapps\\\\..\n");  // no closing quote: rest of the line
  log::Capture cap;
  // No source matches x.exe and no common folder exists, so nothing is found.
  EXPECT_EQ(m.resolve({}, "x.exe"), std::nullopt);
  EXPECT_TRUE(cap.contains("[game_detection] resolving x.exe: 3 steam library dir(s), 0 source(s)"));
}

TEST(GameDetection, UnreadableManifestAndMissingInstallDirPassOver) {
  SteamMachine m;
  m.steam_at(kRoot);
  m.fs->add_file(kRoot + "\\steamapps\\libraryfolders.vdf", vdf({"D:\\\\L1", "D:\\\\L2", "D:\\\\L3"}));
  for (auto l : {"D:\\L1", "D:\\L2", "D:\\L3"}) m.fs->add_dir(std::string(l) + "\\steamapps");
  // The 0xFF byte makes this manifest unreadable, so L1 is skipped even though an executable sits
  // at that folder.
  m.fs->add_file("D:\\L1\\steamapps\\appmanifest_730.acf", "\"installdir\"\t\"bad\xFF\"\n");
  // An installdir key with no value is skipped, and the value is not taken from the next line.
  m.fs->add_file("D:\\L2\\steamapps\\appmanifest_730.acf", "\"installdir\"\n\"name\" \"x\"\n");
  m.fs->add_file("D:\\L3\\steamapps\\appmanifest_730.acf", manifest("cs"));
  m.fs->add_file("D:\\L1\\steamapps\\common\\bad\xFF\\game\\bin\\win64\\cs2.exe");
  m.fs->add_file("D:\\L3\\steamapps\\common\\cs\\game\\bin\\win64\\cs2.exe");
  EXPECT_EQ(m.resolve(), "D:\\L3\\steamapps\\common\\cs\\game\\bin\\win64\\cs2.exe");
}

TEST(GameDetection, FindFileRecursiveDepthAndOrder) {
  WindowsFileSystem fs;
  fs.add_file("C:\\g\\one\\deep\\Game.exe");
  fs.add_file("C:\\g\\two\\game.EXE");
  // Depth counts folder levels below the start, so 0 reaches no file in a subfolder.
  EXPECT_EQ(find_file_recursive(fs, "C:\\g", "GAME.exe", 0), std::nullopt);
  // two\game.EXE is two levels down; one\deep\Game.exe needs three, so depth 2 finds only the
  // former.
  EXPECT_EQ(find_file_recursive(fs, "C:\\g", "GAME.exe", 2), "C:\\g\\two\\game.EXE");
  // With enough depth, the branch listed first wins, searching depth first.
  EXPECT_EQ(find_file_recursive(fs, "C:\\g", "GAME.exe", 3), "C:\\g\\one\\deep\\Game.exe");
  // A missing start folder gives nullopt rather than an error.
  EXPECT_EQ(find_file_recursive(fs, "C:\\missing", "game.exe", 8), std::nullopt);
}

TEST(GameDetection, SameComponents) {
  // With the flag set, "\" and "/" both separate, a trailing separator is ignored, and drive
  // letters compare without case.
  EXPECT_TRUE(same_components("C:\\a\\b", "c:/a/b/", true));
  EXPECT_TRUE(same_components("C:\\a\\.\\b", "C:\\a\\b", true));
  // Past the drive letter, components compare with letter case.
  EXPECT_FALSE(same_components("C:\\a\\b", "C:\\A\\b", true));
  // Without the flag only "/" separates, so "a\b" stays one component.
  EXPECT_FALSE(same_components("/a\\b", "/a/b", false));
  // Repeated and trailing separators produce no empty components.
  EXPECT_TRUE(same_components("/a//b/", "/a/b", false));
}

// The same search over this machine's real folders, found through the environment.
TEST(GameDetection, RealFileSystem) {
  pelnira::test::TempDir dir;
  auto root = dir.path() / "pf" / "Steam";
  auto lib = dir.path() / "lib";
  std::filesystem::create_directories(root / "steamapps");
  std::filesystem::create_directories(lib / "steamapps" / "common" / "cs" / "game" / "bin" / "win64");
  std::ofstream(root / "steamapps" / "libraryfolders.vdf") << vdf({lib.string()});
  std::ofstream(lib / "steamapps" / "appmanifest_730.acf") << manifest("cs");
  std::ofstream(lib / "steamapps" / "common" / "cs" / "game" / "bin" / "win64" / "cs2.exe") << "";
  // A game folder reached through a link is searched too.
  std::filesystem::create_directories(dir.path() / "elsewhere" / "bin");
  std::ofstream(dir.path() / "elsewhere" / "bin" / "other.exe") << "";
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", lib / "steamapps" / "common" / "linked");

  auto pf = (dir.path() / "pf").string();
  // With no registry reader, the root comes from ProgramFiles plus "Steam".
  SystemAccess sys{nullptr, [pf](const std::string& n) -> std::optional<std::string> {
                     return n == "ProgramFiles" ? std::optional<std::string>(pf) : std::nullopt;
                   }, local_file_system()};
  EXPECT_EQ(resolve_game_exe(sys, "cs2.exe", kCs2), (lib / "steamapps/common/cs/game/bin/win64/cs2.exe").string());
  // Empty sources leave only the name scan, which enters the linked folder and matches without
  // letter case.
  EXPECT_EQ(resolve_game_exe(sys, "OTHER.EXE", {}), (lib / "steamapps/common/linked/bin/other.exe").string());
}

// Counts the folder listings of this machine's file system.
class CountingFileSystem final : public FileSystem {
 public:
  bool exists(const std::string& p) const override { return real_->exists(p); }
  bool is_file(const std::string& p) const override { return real_->is_file(p); }
  bool is_dir(const std::string& p) const override { return real_->is_dir(p); }
  std::optional<std::string> read_file(const std::string& p) const override { return real_->read_file(p); }
  // Only listings are counted; every other call passes straight through to the local file system.
  std::optional<std::vector<DirEntry>> list_dir(const std::string& p) const override {
    ++listings;
    return real_->list_dir(p);
  }
  std::string join(const std::string& b, const std::string& s) const override { return real_->join(b, s); }
  bool same_path(const std::string& a, const std::string& b) const override { return real_->same_path(a, b); }
  std::optional<FileIdentity> identity(const std::string& p) const override { return real_->identity(p); }
  // This is mutable because list_dir is const.
  mutable size_t listings = 0;

 private:
  std::shared_ptr<const FileSystem> real_ = local_file_system();
};

// Links that lead back into folders already listed are not followed again: five links back to the
// game folder used to cost 5^0 + ... + 5^7 listings (97,656) for one scan.
TEST(GameDetection, NameScanListsEachFolderOnceThroughLinkLoops) {
  pelnira::test::TempDir dir;
  auto lib = dir.path() / "Steam" / "steamapps";
  auto game = lib / "common" / "loop";
  std::filesystem::create_directories(game / "bin");
  // Each of these links returns to the game folder, so a scan that followed them would list it
  // once per path.
  for (int i = 0; i < 5; ++i) std::filesystem::create_directory_symlink(game, game / ("back" + std::to_string(i)));
  std::filesystem::create_directory_symlink(game, game / "bin" / "up");
  // A second game folder that is only a link to the first.
  std::filesystem::create_directory_symlink(game, lib / "common" / "alias");
  auto counting = std::make_shared<CountingFileSystem>();
  const std::string root = (dir.path() / "Steam").string();
  // ProgramFiles names the parent of the temporary Steam folder, so the root resolves to
  // dir/Steam.
  SystemAccess sys{nullptr, [root](const std::string& n) -> std::optional<std::string> {
                     return n == "ProgramFiles" ? std::optional<std::string>(std::filesystem::path(root).parent_path().string())
                                                : std::nullopt;
                   }, counting};
  EXPECT_EQ(resolve_game_exe(sys, "missing.exe", {}), std::nullopt);
  // "common", the game folder and its "bin"; the libraries' own lookups list nothing.
  EXPECT_EQ(counting->listings, 3u);

  // What lies behind a link is still found.
  std::ofstream(game / "bin" / "Found.exe") << "";
  // The file lies in bin, which was listed once; skipping repeat visits still finds it.
  EXPECT_TRUE(resolve_game_exe(sys, "found.exe", {}).has_value());
  // A start given through a link returns the path under that link, not the link's target.
  EXPECT_EQ(find_file_recursive(*counting, (game / "back0").string(), "FOUND.EXE", 2),
            (game / "back0" / "bin" / "Found.exe").string());
}

// Folders in a fixed listing order, with links ("alias" -> target) that report the target's identity.
class LinkedFileSystem final : public FileSystem {
 public:
  std::map<std::string, std::vector<std::string>> children;  // folder -> entry names in order
  // Each alias maps to its target; paths under an alias resolve under the target.
  std::map<std::string, std::string> links;
  std::set<std::string> files;
  mutable size_t listings = 0;

  bool exists(const std::string& p) const override { return is_file(p) || is_dir(p); }
  bool is_file(const std::string& p) const override { return files.count(resolve(p)) != 0; }
  bool is_dir(const std::string& p) const override { return children.count(resolve(p)) != 0; }
  std::optional<std::string> read_file(const std::string&) const override { return std::nullopt; }
  std::optional<std::vector<DirEntry>> list_dir(const std::string& p) const override {
    auto it = children.find(resolve(p));
    if (it == children.end()) return std::nullopt;
    ++listings;
    std::vector<DirEntry> out;
    // Entries keep the path as asked, alias included, so results show the route taken rather than
    // the target.
    for (const auto& n : it->second) out.push_back({join(p, n), n});
    return out;
  }
  std::string join(const std::string& b, const std::string& seg) const override { return b + "/" + seg; }
  bool same_path(const std::string& a, const std::string& b) const override { return a == b; }
  std::optional<FileIdentity> identity(const std::string& p) const override {
    // The identity is a hash of the resolved path, so an alias and its target compare equal, as
    // linked folders do.
    return FileIdentity{1, std::hash<std::string>{}(resolve(p))};
  }

 private:
  // This rewrites alias prefixes until none applies, so chained links resolve. Matching alias +
  // "/" keeps "/g/a/l" from matching "/g/a/lx".
  std::string resolve(std::string p) const {
    for (bool changed = true; changed;) {
      changed = false;
      for (const auto& [alias, target] : links) {
        if (p == alias || p.starts_with(alias + "/")) {
          p = target + p.substr(alias.size());
          changed = true;
        }
      }
    }
    return p;
  }
};

TEST(GameDetection, FolderFirstReachedNearTheDepthLimitIsListedAgainFromHigherUp) {
  // "/g/a/l" leads to "/g/x" with one level left, before "/g/x" itself comes with two.
  LinkedFileSystem fs;
  fs.children = {{"/g", {"a", "x"}}, {"/g/a", {"l"}}, {"/g/x", {"sub"}}, {"/g/x/sub", {"f.exe"}}};
  fs.links = {{"/g/a/l", "/g/x"}};
  fs.files = {"/g/x/sub/f.exe"};
  // Trace at depth 3: /g/a/l reaches /g/x with one level left, too few to open sub. /g/x itself
  // then comes with two, is listed again, and the file is found by the direct path.
  EXPECT_EQ(find_file_recursive(fs, "/g", "F.EXE", 3), "/g/x/sub/f.exe");
  // /g, /g/a, /g/x through the link, /g/x again, /g/x/sub.
  EXPECT_EQ(fs.listings, 5u);
}

}  // namespace

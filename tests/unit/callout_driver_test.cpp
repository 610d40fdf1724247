// What the callout driver's stand-in decides, without attaching anything: the redirect record,
// the redirects of committed filters, the files an application id names for the player, the map
// kept in step with the filters, and the refusals.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/process_list.hpp"
#include "platform/sim/net/callout_driver.hpp"
#include "platform/sim/net/wfp_sim.hpp"
#include "services/tunnel/wfp_callout/filter_engine.hpp"
#include "test_support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace pelnira::platform;
using namespace pelnira::platform::sim;
using pelnira::services::tunnel::wfp_callout::FilterEngine;

namespace {

// The programs' map, as the table leaves it, and the order of what it was told.
struct MemoryMap final : callout::TargetMap {
  // Entries are keyed by device and inode only, so a second put for the same file replaces the
  // first whatever its uid, and the full key and value are kept beside it so that tests can read
  // the uid and address back.
  std::map<std::pair<uint64_t, uint64_t>, std::pair<callout::TargetKey, callout::TargetValue>> entries;
  // Every put, erase and count change is appended in order, so a test can check both what was
  // written and the sequence, not only the final contents.
  std::vector<std::string> calls;
  // Holds only the last number passed to set_count; it is not derived from the size of entries.
  uint32_t count = 0;
  bool full = false;  // refuses every entry, as a full map does
  // When full is set the put returns an error before touching entries or calls, so a refused entry
  // leaves no trace in the record.
  pelnira::util::Status put(const callout::TargetKey& k, const callout::TargetValue& v) override {
    if (full) return pelnira::util::err("Argument list too long");
    entries[{k.dev, k.ino}] = {k, v};
    calls.push_back("put");
    return {};
  }
  // Erase is recorded even when no entry matched, so a redundant erase still shows up in calls.
  void erase(const callout::TargetKey& k) override {
    entries.erase({k.dev, k.ino});
    calls.push_back("erase");
  }
  void set_count(uint32_t n) override {
    count = n;
    calls.push_back("count " + std::to_string(n));
  }
};

// Canonicalizing first means a symlink yields its target's id; the path must exist, because
// fs::canonical throws for a missing file.
std::string app_id_of(const fs::path& p) { return app_id_text(app_id_of_canonical_path(fs::canonical(p))); }

// Creates any missing parent folders and writes a few bytes, so the file exists for fs::canonical,
// stat and chown afterwards.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "game";
}

// The uid running the test, which therefore owns every file that touch creates.
const uint32_t kUser = static_cast<uint32_t>(::getuid());

}  // namespace

// The record comes from the filter engine itself, so the driver's parser is checked against the
// bytes the engine really writes.
TEST(CalloutDriver, RedirectRecordGivesTheIpv4Address) {
  const auto record = pelnira::services::tunnel::wfp_callout::filter_engine::redirect_context({10, 99, 1, 2});
  std::vector<uint8_t> good(record.begin(), record.end());
  EXPECT_EQ(callout::redirect_address(good), (callout::Ipv4{10, 99, 1, 2}));
  auto other_family = good;
  other_family[0] = 23;  // AF_INET6 on Windows
  auto high_byte = good;
  // A record whose fourth byte is not zero is refused as well.
  high_byte[3] = 1;
  // Empty, one byte short and one byte long are all refused, so only a record of exactly the
  // engine's length is accepted; the size in the message tells the failing case apart.
  for (const auto& bad : {std::vector<uint8_t>{}, std::vector<uint8_t>(good.begin(), good.end() - 1),
                          [&] { auto v = good; v.push_back(0); return v; }(), other_family, high_byte})
    EXPECT_FALSE(callout::redirect_address(bad).has_value()) << bad.size();
}

TEST(CalloutDriver, CommittedRedirectFiltersOnlyAndGoneWithTheirSession) {
  pelnira::test::TempDir dir;
  const fs::path game = dir.path() / "Games" / "CS2.exe";
  touch(game);
  SimWfp wfp;
  int changes = 0;
  wfp.subscribe([&] { ++changes; });

  auto engine = FilterEngine::open(wfp);
  ASSERT_TRUE(engine.ok());
  // Before any install there are no committed callout filters, so no redirects either.
  EXPECT_TRUE(callout::redirects_from(wfp.committed_callout_filters()).empty());
  ASSERT_TRUE(engine->install_redirect(game.string(), {10, 99, 0, 1}).ok());
  const auto redirects = callout::redirects_from(wfp.committed_callout_filters());
  ASSERT_EQ(redirects.size(), 1u);
  EXPECT_EQ(redirects[0].app_id, app_id_of(game));
  EXPECT_EQ(redirects[0].ip, (callout::Ipv4{10, 99, 0, 1}));
  // One install adds a filter on each of the four layers, and redirects_from folds them into one
  // redirect whose layers mask has all four bits set.
  EXPECT_EQ(redirects[0].layers, PELNIRA_LAYER_CONNECT_V4 | PELNIRA_LAYER_BIND_V4 | PELNIRA_LAYER_CONNECT_V6 |
                                     PELNIRA_LAYER_BIND_V6);
  EXPECT_EQ(changes, 1) << "one change: the commit, not each filter of the transaction";

  // A second session's filters share the provider context already there, and its address.
  auto second = FilterEngine::open(wfp);
  ASSERT_TRUE(second->install_redirect(game.string(), {10, 99, 0, 7}).ok());
  EXPECT_EQ(callout::redirects_from(wfp.committed_callout_filters()), redirects);
  // Closing the second session leaves the first session's redirect as it was.
  second->close();
  EXPECT_EQ(callout::redirects_from(wfp.committed_callout_filters()), redirects);

  // A failed install commits nothing; a closed session takes its filters along.
  wfp.fail_next("filter_add", wfp::FWP_E_IN_USE);
  auto third = FilterEngine::open(wfp);
  EXPECT_FALSE(third->install_redirect(game.string(), {10, 99, 0, 9}).ok());
  // The failed transaction is rolled back, so only the first session's redirect remains.
  EXPECT_EQ(callout::redirects_from(wfp.committed_callout_filters()).size(), 1u);
  // Closing the session that owns the filters removes the last redirect.
  engine->close();
  EXPECT_TRUE(callout::redirects_from(wfp.committed_callout_filters()).empty());
}

TEST(CalloutDriver, FiltersOfOtherCalloutsOrWithoutARecordAreNotTheDrivers) {
  SimWfp::CalloutFilter f;
  f.filter_id = 1;
  f.layer = wfp::FWPM_LAYER_ALE_CONNECT_REDIRECT_V4;
  f.callout_key = callout::connect_v4_key();
  f.app_ids = {app_id_of_canonical_path("/games/a.exe")};
  const auto record = pelnira::services::tunnel::wfp_callout::filter_engine::redirect_context({10, 99, 0, 1});
  f.context = std::vector<uint8_t>(record.begin(), record.end());
  auto foreign = f;
  foreign.callout_key = wfp::guid_from_text("00000000-0000-0000-0000-00000000beef");
  auto wrong_layer = f;
  wrong_layer.callout_key = callout::bind_v4_key();
  auto no_record = f;
  no_record.context.reset();
  // A filter with an unknown callout key, a bind key on a connect layer, or no context record each
  // yields nothing.
  EXPECT_TRUE(callout::redirects_from({foreign, wrong_layer, no_record}).empty());
  // Mixing a valid filter with a foreign one keeps only the valid one.
  ASSERT_EQ(callout::redirects_from({f, foreign}).size(), 1u);
  EXPECT_EQ(callout::redirects_from({f}).at(0).layers, PELNIRA_LAYER_CONNECT_V4);
}

TEST(CalloutDriver, FilesOfAnApplicationIdInEverySpellingThatAreThePlayers) {
  pelnira::test::TempDir dir;
  const fs::path game = dir.path() / "Steam Library" / "Game" / "cs2.exe";
  const fs::path other_spelling = dir.path() / "steam library" / "GAME" / "CS2.EXE";
  const fs::path elsewhere = dir.path() / "Other" / "cs2.exe";
  touch(game);
  touch(other_spelling);
  touch(elsewhere);
  // The link is created in the original spelling's folder; its own path names no file, as checked
  // below.
  fs::create_symlink(game, dir.path() / "Steam Library" / "Game" / "link.exe");

  auto found = callout::files_with_app_id(app_id_of(game), kUser);
  // Both lists are sorted because files_with_app_id promises no order.
  std::sort(found.begin(), found.end());
  std::vector<fs::path> expected = {fs::canonical(game), fs::canonical(other_spelling)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
  // A link's id is its target's; the link's own spelling names nothing.
  EXPECT_TRUE(callout::files_with_app_id(app_id_text(app_id_of_canonical_path(dir.path() / "steam library" / "game" / "link.exe")),
                                         kUser)
                  .empty());
  // A well-formed id whose file does not exist finds nothing.
  EXPECT_TRUE(callout::files_with_app_id("\\device\\harddiskvolume1\\nowhere\\cs2.exe", kUser).empty());
  // Text that is not an id gives an empty list, not an error.
  EXPECT_TRUE(callout::files_with_app_id("not an id", kUser).empty());

  // Another user's copy is nobody's game but theirs.
  if (::geteuid() == 0) {
    // Only root may chown; uid 65534 stands for another user, after which only the player's own
    // spelling is found.
    ASSERT_EQ(::chown(other_spelling.c_str(), 65534, 65534), 0);
    EXPECT_EQ(callout::files_with_app_id(app_id_of(game), kUser), std::vector<fs::path>{fs::canonical(game)});
  }
}

TEST(CalloutDriver, FilesOfAnApplicationIdWhateverBytesTheirFolderNamesHold) {
  struct Case {
    const char* name;
    std::vector<std::string> folders;
  } cases[] = {{"backslash", {"back\\slash"}},
               {"backslashes at both ends", {"\\lead", "trail\\"}},
               {"bytes that are not UTF-8", {"bytes\xff\xfe", "Caf\xc3"}},
               {"upper case and a backslash", {"Back\\Slash", "GAME"}}};
  for (const auto& c : cases) {
    pelnira::test::TempDir dir;
    fs::path game = dir.path();
    // Each string is appended as a single path component, so on Linux a backslash stays inside the
    // folder name rather than splitting it.
    for (const auto& f : c.folders) game /= f;
    game /= "Game.exe";
    touch(game);
    // Only the one created file is expected, so odd bytes in a folder neither lose the file nor
    // match anything else.
    EXPECT_EQ(callout::files_with_app_id(app_id_of(game), kUser), std::vector<fs::path>{fs::canonical(game)}) << c.name;
  }

  // A folder "a\b" and folders a/b spell one id: both are files of it.
  pelnira::test::TempDir dir;
  // One folder literally named a\b versus two nested folders a and b.
  const fs::path joined = dir.path() / "a\\b" / "game.exe", nested = dir.path() / "a" / "b" / "game.exe";
  touch(joined);
  touch(nested);
  auto found = callout::files_with_app_id(app_id_of(joined), kUser);
  std::sort(found.begin(), found.end());
  std::vector<fs::path> expected = {fs::canonical(joined), fs::canonical(nested)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found, expected);
}

// Another user can fill a folder that everyone may write with every other spelling of a folder
// on the game's path: those never take the place of the player's file.
TEST(CalloutDriver, AnotherUsersSpellingsDoNotHideThePlayersFile) {
  // Creating folders owned by another uid needs chown, which needs root.
  if (::geteuid() != 0) GTEST_SKIP() << "folders of another user need root";
  constexpr uint32_t kPlayer = 1000, kOther = 65534;
  pelnira::test::TempDir dir;
  const fs::path shared = dir.path() / "shared";
  fs::create_directories(shared);
  // Mode 01777 makes the folder writable by everyone with the sticky bit set, as a shared folder
  // would be.
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string folder = "launcher";
  const fs::path game = shared / folder / "game.exe";  // root's
  touch(game);
  // Each mask with at least one bit set upper-cases the letters at those positions; with eight
  // letters that gives 255 spellings, and mask 0 is skipped because it is the game's own folder.
  for (unsigned mask = 1; mask < (1u << folder.size()); ++mask) {
    std::string spelling = folder;
    for (size_t i = 0; i < folder.size(); ++i)
      if (mask & (1u << i)) spelling[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(spelling[i])));
    const fs::path theirs = shared / spelling;
    fs::create_directory(theirs);
    // Every other spelling belongs to kOther, so none of them may count as a file of kPlayer.
    ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
  }
  // The game is root's, and root's files count for the player, so it alone is found.
  EXPECT_EQ(callout::files_with_app_id(app_id_of(game), kPlayer), std::vector<fs::path>{fs::canonical(game)});
}

TEST(CalloutDriver, TableFollowsTheFiltersKeyedByFileAndPlayer) {
  pelnira::test::TempDir dir;
  const fs::path game = dir.path() / "cs2.exe";
  touch(game);
  MemoryMap map;
  callout::RedirectTable table(map, kUser);
  SimWfp wfp;
  // Each commit reapplies the whole set of committed redirects, so the table follows the filters
  // without any separate call.
  wfp.subscribe([&] { table.apply(callout::redirects_from(wfp.committed_callout_filters())); });

  auto engine = FilterEngine::open(wfp);
  ASSERT_TRUE(engine->install_redirect(game.string(), {10, 99, 0, 1}).ok());
  struct stat st {};
  ASSERT_EQ(::stat(game.c_str(), &st), 0);
  ASSERT_EQ(map.entries.size(), 1u);
  const auto& [key, value] = map.entries.begin()->second;
  EXPECT_EQ(key.ino, st.st_ino);
  // The device is compared with callout::file_identity rather than st.st_dev, so the key's dev
  // follows that function's form.
  EXPECT_EQ(key.dev, callout::file_identity(game)->dev);
  EXPECT_EQ(key.uid, kUser);
  uint8_t ip[4];
  // The address is copied out byte by byte so the check reads 10, 99, 0, 1 in memory order,
  // whatever the integer's byte order.
  std::memcpy(ip, &value.ip4, 4);
  EXPECT_EQ(std::vector<uint8_t>(ip, ip + 4), (std::vector<uint8_t>{10, 99, 0, 1}));
  EXPECT_EQ(map.count, 1u);

  // The same filters again write nothing.
  map.calls.clear();
  table.apply(callout::redirects_from(wfp.committed_callout_filters()));
  // Reapplying unchanged redirects writes and erases nothing and only sets the count again.
  EXPECT_EQ(map.calls, std::vector<std::string>{"count 1"});

  // Closing the session empties the map before the close returns, the count first.
  map.calls.clear();
  engine->close();
  EXPECT_TRUE(map.entries.empty());
  // The count is set to 0 before the entry is erased and set again afterwards.
  EXPECT_EQ(map.calls, (std::vector<std::string>{"count 0", "erase", "count 0"}));
  EXPECT_EQ(table.size(), 0u);
}

// The connect asks whether the driver holds the game's file once its filters are committed.
TEST(CalloutDriver, SaysWhetherItHoldsTheGame) {
  pelnira::test::TempDir dir;
  const fs::path game = dir.path() / "cs2.exe";
  touch(game);
  for (bool full : {false, true}) {
    MemoryMap map;
    map.full = full;
    callout::RedirectTable table(map, kUser);
    SimWfp wfp;
    // With no redirect check set, driver_redirects succeeds, since there is nothing to confirm.
    EXPECT_TRUE(wfp::driver_redirects(wfp, game.string()).ok()) << "no driver follows it: nothing to say";
    wfp.subscribe([&] { table.apply(callout::redirects_from(wfp.committed_callout_filters())); });
    // The check asks the table, so the answer reflects whether the map accepted the file's entry.
    wfp.set_redirect_check([&](const std::string& path) { return table.holds(path); });
    auto engine = FilterEngine::open(wfp);
    ASSERT_TRUE(engine->install_redirect(game.string(), {10, 99, 0, 1}).ok());
    const auto held = wfp::driver_redirects(wfp, game.string());
    if (!full) {
      EXPECT_TRUE(held.ok()) << held.error();
      continue;
    }
    // With the map refusing every put the table holds nothing, and driver_redirects reports why
    // the traffic would bypass the tunnel.
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error(), "The callout driver holds nothing for '" + game.string() +
                                "': no file of the player's that its application id names could be held, so the "
                                "game's traffic would not go through the tunnel");
  }
}

TEST(CalloutDriver, RefusalsSayWhatToDo) {
  EXPECT_EQ(callout::needs_root().code, 5);
  EXPECT_NE(callout::needs_root().message.find("needs root"), std::string::npos);
  EXPECT_NE(callout::no_cgroup_v2().message.find("no cgroup v2"), std::string::npos);
  EXPECT_NE(callout::no_cgroup_v2().message.find("mount -t cgroup2"), std::string::npos);
  const auto bpf = callout::no_bpf("load", "Operation not supported");
  EXPECT_NE(bpf.message.find("refused to load its BPF programs (Operation not supported)"), std::string::npos);

  // eff is an effective capability mask; enough is the expected verdict of capabilities_suffice.
  struct Caps {
    uint64_t eff;
    bool enough;
  } caps[] = {{0, false},
              {uint64_t(1) << 21, true},                                           // CAP_SYS_ADMIN
              {(uint64_t(1) << 39) | (uint64_t(1) << 38) | (uint64_t(1) << 12), true},  // BPF, PERFMON, NET_ADMIN
              {(uint64_t(1) << 39) | (uint64_t(1) << 12), false},                  // no PERFMON
              {0x000001ffffffffffULL, true}};
  for (const auto& c : caps) EXPECT_EQ(callout::capabilities_suffice(c.eff), c.enough) << std::hex << c.eff;

  // A hybrid mount table: a tmpfs, a v1 controller, and cgroup2 mounted under unified; only the
  // cgroup2 line counts.
  const std::string hybrid =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime shared:9 - cgroup2 cgroup2 rw\n";
  const std::string unified = "30 23 0:26 / /sys/fs/cgroup rw,nosuid,nodev,noexec,relatime shared:4 - cgroup2 cgroup2 rw\n";
  // Mount paths escape a space as \040, which cgroup2_root decodes.
  const std::string escaped = "30 23 0:26 / /mnt/cgroup\\040two rw - cgroup2 none rw\n";
  // The root field here is /user.slice, not /, so this mount shows only a subtree and is refused.
  const std::string subtree_only = "30 23 0:26 /user.slice /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  const std::string v1_only = "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";
  EXPECT_EQ(callout::cgroup2_root(hybrid), fs::path("/sys/fs/cgroup/unified"));
  EXPECT_EQ(callout::cgroup2_root(unified), fs::path("/sys/fs/cgroup"));
  EXPECT_EQ(callout::cgroup2_root(escaped), fs::path("/mnt/cgroup two"));
  EXPECT_FALSE(callout::cgroup2_root(subtree_only).has_value());
  EXPECT_FALSE(callout::cgroup2_root(v1_only).has_value());
  EXPECT_FALSE(callout::cgroup2_root("").has_value());
}

// Who the program's user is, a root start for someone included, is the start's own matter
// (elevation_test.cpp); which files are that user's game is the driver's.
TEST(CalloutDriver, TheUsersFilesAreTheirsOrRoots) {
  pelnira::test::TempDir dir;
  const fs::path mine = dir.path() / "mine.exe";
  touch(mine);
  EXPECT_TRUE(file_is_users(mine.string(), kUser));
  // A missing file belongs to nobody.
  EXPECT_FALSE(file_is_users((dir.path() / "missing.exe").string(), kUser));
  if (::geteuid() == 0) {
    // A file owned by root counts for any user.
    EXPECT_TRUE(file_is_users(mine.string(), 1000)) << "root's file: only root could have put it there";
    // Once the file belongs to 1001, it counts for 1001 but no longer for 1000.
    ASSERT_EQ(::chown(mine.c_str(), 1001, 1001), 0);
    EXPECT_FALSE(file_is_users(mine.string(), 1000));
    EXPECT_TRUE(file_is_users(mine.string(), 1001));
  }
}

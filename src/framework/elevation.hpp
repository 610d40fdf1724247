#pragma once
// A root start for a user is that user. Connecting needs rights an ordinary user lacks, so a player
// starts the program with sudo (or pkexec); an elevated Windows program is the same user with more
// rights, and so is this one. Before it reads or writes anything it takes that user's ids and
// groups, their home, runtime folder and desktop, and holds no capability at all: the kernel's own
// checks then keep every read and write to what the user may do, and everything it makes is
// theirs. The network's rights go to a helper forked first, which runs nothing of the user's
// (framework/rights.hpp). A root start with root's own home, for nobody else, stays
// root.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.hpp"

namespace pelnira::framework {
struct AppPaths;
}

namespace pelnira::framework::rights {
class NetworkRights;
}

namespace pelnira::framework::elevation {

// Capabilities by their kernel numbers, and sets of them as bits.
constexpr uint64_t cap_bit(int cap) { return uint64_t{1} << cap; }
inline constexpr int kCapDacOverride = 1;
inline constexpr int kCapNetAdmin = 12;
inline constexpr int kCapNetRaw = 13;
inline constexpr int kCapSysNice = 23;
inline constexpr int kCapPerfmon = 38;
inline constexpr int kCapBpf = 39;

// What the rights helper of a start for a user keeps effective. NET_ADMIN: the TUN device, its address, MTU, routes and
// policy rule, and attaching the redirect's programs; NET_RAW: the ICMP echoes it sends for pings, traces and the
// path MTU probe; BPF and PERFMON: loading the redirect's programs (the kernel refuses to load
// them without PERFMON); SYS_NICE: the packet threads' top priority.
inline constexpr uint64_t kNetworkRights = cap_bit(kCapNetAdmin) | cap_bit(kCapNetRaw) | cap_bit(kCapSysNice) |
                                           cap_bit(kCapPerfmon) | cap_bit(kCapBpf);
// What the network tool the helper runs (ip) gets: addresses, routes and rules.
inline constexpr uint64_t kNetworkToolRights = cap_bit(kCapNetAdmin);
// Where /dev/net/tun is root's alone (no udev rule opened it to every user), the helper keeps
// DAC_OVERRIDE too: permitted, and effective only in the thread that opens the device, for that
// open.
inline constexpr const char* kTunDevice = "/dev/net/tun";

// The user a root start is for: SUDO_UID (in the group SUDO_GID), else PKEXEC_UID, else the owner of
// HOME. None where that is root or nothing names anyone: the start stays root.
struct ForUser {
  uid_t uid = 0;
  std::optional<gid_t> gid;
};
std::optional<ForUser> user_for(const char* sudo_uid, const char* sudo_gid, const char* pkexec_uid,
                                std::optional<uid_t> home_owner);

// The user as the program becomes them.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;  // empty for an id with no account
  std::filesystem::path home;
  std::vector<gid_t> groups;
};

// Whether `path` is `uid`'s to keep files in: it, or the nearest folder above it that is there,
// belongs to them (links followed).
bool theirs(const std::filesystem::path& path, uid_t uid);

// What the environment becomes for the program of `user`: names with their new values (none:
// unset). HOME, USER and LOGNAME are theirs; XDG base folders that are not theirs go (root's, say,
// kept by sudo -E); the runtime folder is /run/user/UID when it is theirs, else the environment's
// when theirs, else none; the session bus and the X authority file are theirs or go.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;
using GetEnv = std::function<const char*(const char*)>;
EnvChanges user_environment(const Account& user, const GetEnv& env);
// For a start that stays root: XDG base folders and a runtime folder of another user's (kept by su)
// go, so that root never keeps its files in folders that someone else can change.
EnvChanges root_environment(const GetEnv& env);

// One thing the program keeps in a user's folders: `parts` below `base`, of which those from
// `own_from` on are the program's own (made by it alone); with `tree`, so is everything in the last.
struct Place {
  std::filesystem::path base;
  std::vector<std::string> parts;
  size_t own_from = 0;
  bool tree = false;
};
// The program's folders and desktop files for these paths: its data and runtime folders, its
// autostart and application entries, its icons, the desktop's list of default handlers, and the
// web view's data and cache folders.
std::vector<Place> own_places(const AppPaths& paths);

// Gives back to `user` what of the program's own an earlier run as root left to root, reached with
// no link followed: the places where anything was given back, with how many files and folders.
// Fails with the text that ends the start when something of root's stands on the way (a folder the
// user cannot write in) or, among the program's own, is nothing the program makes (a device, a
// file with other names).
util::Result<std::vector<std::string>> give_back(const Account& user, const std::vector<Place>& places);

// The start's change of user, first thing in main, while the process has its one thread: every
// thread made later inherits the ids and capabilities. A root start for a user forks the rights
// helper, then keeps no capability; a start that a restart made takes over the helper its start
// named to it. Ends the process with a message on standard error and status 1 when it cannot be
// done safely.
// `network` is where the network's rights are kept for a start for a user.
void take_user_at_start(rights::NetworkRights& network);
// What the start did, as lines for the log once it is open (each given once).
std::vector<std::string> take_start_notes();

// This thread's capability sets, read and set with the raw system calls (as a fork of a threaded
// process allows).
struct CapSets {
  uint64_t effective = 0;
  uint64_t permitted = 0;
  uint64_t inheritable = 0;
};
bool get_cap_sets(CapSets& c) noexcept;
bool set_cap_sets(const CapSets& c) noexcept;
// This thread's permitted capabilities.
uint64_t permitted_rights();

// Becomes `user` with `keep` of root's rights, permitted and effective (DAC_OVERRIDE permitted
// alone; with any right kept, it is added where /dev/net/tun refuses the user): their groups, all
// three user and group ids, every other right gone from each set and the bounding set, no ambient
// rights, and not dumpable, so the user's other processes cannot read or steer this one. The
// process must have one thread. What it kept, or why it failed.
util::Result<uint64_t> become(const Account& user, uint64_t keep);

}  // namespace pelnira::framework::elevation

#pragma once
// Work in folders that another user can change. Run as root where a folder, link or file on the
// way to a path belongs to another user (a home kept through sudo, a runtime folder that an earlier
// run of that user made), that user can swap any name below what they own: a link to a file of
// root's, a folder of their own. What the program does there is then done in a child process that
// holds that user's ids alone, so the kernel allows it exactly what the user may do: links are
// followed only where the user could follow them, nothing is made where the user could not make
// it, and what is made is the user's. Everywhere else (an ordinary user, root in root's own
// folders) the work runs in this process as it is.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace pelnira::framework {

struct OwnerIds {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
};

// Who else can change what lies at `path`: as root, the owner of the deepest folder, link or file
// on the way to it that is not root's, with that account's groups (an owner without an account
// gets the group of what it owns, alone). None for an ordinary user, or where all of it is root's.
std::optional<OwnerIds> other_owner(const std::filesystem::path& path);

// What work done for the owner hands back to this process: descriptors it opened (close-on-exec
// here, and this process's to close) and a text.
struct Handback {
  std::vector<int> fds;
  std::string text;
};

// Runs `work` as the other owner of `path`, or in this process when there is none. For another
// owner it runs in a forked child that holds only their ids and is killed when it takes longer
// than a few seconds; a failure to take the ids fails the work. The child is a fork of a threaded
// process: its work takes no lock that another thread may hold (no standard streams; the log is
// silent there).
util::Status as_owner_of(const std::filesystem::path& path, const std::function<util::Status()>& work);
util::Result<Handback> as_owner_of_handing_back(const std::filesystem::path& path,
                                                const std::function<util::Status(Handback&)>& work);

// open(2) of `path` as its other owner; with `make_folders` its missing folders are made first.
util::Result<int> open_as_owner(const std::filesystem::path& path, int flags, mode_t mode, bool make_folders = false);
// Removes the file (a link itself, never what it points at) as its other owner; a missing file is
// no failure.
util::Status remove_as_owner(const std::filesystem::path& path);
// Makes the folder, as its other owner, when it is missing: its own mode `mode`, the folders above
// it as usual. An existing one is left as it is, mode and all.
util::Status make_folder_as_owner(const std::filesystem::path& path, mode_t mode = 0700);

}  // namespace pelnira::framework

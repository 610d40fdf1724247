#pragma once
// The program's folder as an install owns it. An install lists the files it placed in the
// folder's install manifest; an update replaces exactly those with the new package's and leaves
// every other file and folder in it (the user's) where it is. A folder without a manifest is
// never changed. The updater's work folders (the new version unpacked, the previous version kept
// until the new one has started) lie inside the program folder and carry a marker: only a folder
// with the marker is ever removed. Every name of a manifest is reached from the program folder
// without following a symbolic link, so nothing outside it is touched.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/update/archive.hpp"
#include "util/result.hpp"

namespace pelnira::framework::program_folder {

inline constexpr std::string_view kManifestName = ".pelnira-install.json";
inline constexpr std::string_view kStagingName = ".pelnira-update";
inline constexpr std::string_view kPreviousName = ".pelnira-previous";

// A version text as it may stand in a manifest: at most 64 characters of digits, ASCII letters,
// ".", "-" and "+", beginning with a digit (or "v" and a digit).
bool plain_version(std::string_view v);

struct Manifest {
  std::string version;
  std::vector<std::string> files;    // plain names, sorted
  std::vector<std::string> folders;  // the folders the install made for them, sorted
  bool operator==(const Manifest&) const = default;
};

std::string to_json(const Manifest& m);
util::Result<Manifest> parse_manifest(std::string_view text);
// The installed program's manifest; a folder without one is said to be no install's.
util::Result<Manifest> read_manifest(const std::filesystem::path& install_dir);
// Written as an installer writes it, once the files are in place (a temporary file, renamed).
util::Status write_manifest(const std::filesystem::path& install_dir, const Manifest& m);

// The updater's work folder `name` inside `install_dir`, made anew with its marker and an empty
// "files" folder (answered). A folder of that name without the marker is not the updater's: it
// is refused and left as it is.
util::Result<std::filesystem::path> make_work_folder(const std::filesystem::path& install_dir, std::string_view name);
// Removes the work folder when it carries the marker; anything else of that name stays.
void remove_work_folder(const std::filesystem::path& install_dir, std::string_view name);

// Refuses a package that holds a name the updater uses itself in the program's folder (its work
// folders, the manifest and the manifest's temporaries), which an install or a start would
// overwrite or remove.
util::Status check_names(const archive::Contents& package);

// Whether an update has been installed here and its previous version is kept for the restart
// that starts it (every start removes it): another install now would take that away.
bool update_waiting(const std::filesystem::path& install_dir);

// The steps of an install, for the test seam: a non-zero errno fails that step as the system
// would. Swap is asked before each file is moved.
enum class Step { Stage, Unpack, Sync, KeepOld, Swap, Commit };
using Fault = std::function<int(Step)>;

// Replaces the installed files of `installed` with the new version's files, unpacked under the
// staging work folder's "files" and listed in `package`: every file and folder not of the
// installed manifest stays; a new file whose name the user already has refuses the whole update
// before anything moves. The installed files go to the previous-version work folder, the manifest
// (with `version`) is written last; a failure at any step puts every moved file back.
util::Status replace(const std::filesystem::path& install_dir, const Manifest& installed, std::string_view version,
                     const archive::Contents& package, const Fault& fault = {});

// Puts the previous version back in place of the one installed over it (its manifest too).
util::Status roll_back(const std::filesystem::path& install_dir);

// For tests: asked before every change made to the program's folder (each file written, folder
// made, rename, link or removal), so that a test can cut the work off at any of them.
void set_change_hook(std::function<void()> hook);

// Before any install and at every start: an update that was cut off before its manifest was
// written is undone (true); the manifest's temporaries, any staging folder and a previous version
// that no longer belongs to the installed one go. An installed update's previous version stays:
// its new version has not come up yet (`settle`, `keep_new`).
util::Result<bool> tidy(const std::filesystem::path& install_dir);

// Whether this process can change the program's folder and the previous version kept in it; why
// not, naming the folder.
util::Status can_change(const std::filesystem::path& install_dir);

// An installed update's version is unproven until a start of it has come up: its previous version
// is kept until then. What a start found in the program's folder and did about it:
enum class Found {
  AsItWas,       // no update in between, or what a finished one left is gone
  Undone,        // an update cut off before its manifest was written: the previous version is back
  OnTrial,       // the update's version starts now, to come up: marked so on the disk where it can be
  RolledBack,    // the update's version started before and did not come up: the previous version is back
  CameUpBefore,  // the update's version came up at a start that could not change the folder: it stays
};
struct Settled {
  Found found = Found::AsItWas;
  std::string version;          // the update's version, where one was found
  std::string previous;         // the version before it
  bool started_before = false;  // OnTrial: a start of it before this one did not come up
  std::string cannot_change;    // why this start cannot change the folder (`can_change`); empty: it can
};
// Whether a start of the update's version `version` has come up already, though it could not
// say so in the program's folder.
using CameUpBefore = std::function<bool(std::string_view version)>;
// Run by the one running instance at every start, before anything uses the folder's other files:
// `tidy`, then the update's version on trial, or rolled back when it was on trial before (also
// when a roll-back was cut off after it had written the previous version's manifest), or kept when
// `came_up_before` says it came up. A folder this start cannot change is left as it is: what it
// holds is said, and an update's version in it is on trial again.
util::Result<Settled> settle(const std::filesystem::path& install_dir, const CameUpBefore& came_up_before = {});
// The version on trial has come up: its previous version goes, with the folders only it had
// when they are empty. Nothing when no update's version is on trial; a previous version that
// cannot go is said (it would be put back at the next start).
util::Status keep_new(const std::filesystem::path& install_dir);

// The probe of the new version, running now from the staging work folder, noted there by the
// identity of its process group (start_probe.hpp): what an updater killed during its probe left
// running is found by it. Empty when none is noted.
util::Status note_probe(const std::filesystem::path& install_dir, std::string_view identity);
std::string noted_probe(const std::filesystem::path& install_dir);

}  // namespace pelnira::framework::program_folder

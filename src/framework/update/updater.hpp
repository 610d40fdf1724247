#pragma once
// The updater: asks the configured endpoint whether a newer version exists (no endpoint
// configured means no update), downloads the offered package into a file only this program holds,
// checks its Minisign signature against the key this program was built with over the very bytes
// it then unpacks, and installs it by swapping the installed program's own files (and only those)
// for the unpacked ones, so that a failure at any step leaves the installed program as it was.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "framework/page/file_scope.hpp"
#include "framework/update/archive.hpp"
#include "framework/update/program_folder.hpp"
#include "framework/update/start_probe.hpp"

#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework::updater {

struct Update {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // release notes
  std::string url;
  std::string signature;
};

// This build's platform words for the endpoint: "linux" / "windows", "x86_64" / "aarch64".
std::string_view target_os();
std::string_view target_arch();

// Fills "{{target}}", "{{arch}}" and "{{current_version}}".
std::string endpoint_url(std::string_view tmpl, std::string_view target, std::string_view arch,
                         std::string_view current_version);

// Compares two versions ("1.2.3", "v1.2.3", "1.2.3-beta.1"): negative, zero or positive.
int compare_versions(std::string_view a, std::string_view b);

// Reads the endpoint's answer: 204, or a version not newer than the running one, is no update.
// A version that is not a plain version text is an invalid answer. Both the per-platform form ({"version", "platforms": {"linux-x86_64": {"url", "signature"}}})
// and the single form ({"version", "url", "signature"}) are read.
util::Result<std::optional<Update>> read_answer(long status, const std::string& body,
                                                std::string_view current_version, std::string_view platform_key);

// Asked as an update (or a check) goes: true stops it with `archive::kStoppedText` (the program is
// quitting). A download is cut off, an unpacking or a probe stopped and its staging folder removed;
// a swap that has begun is never stopped.
using Cancelled = archive::Cancelled;

// Asks the endpoint (blocking). HTTPS only, except plain HTTP to the loopback host for tests.
util::Result<std::optional<Update>> check_blocking(std::string_view endpoint_template,
                                                   std::string_view current_version, const Cancelled& cancelled = {});

// ---- download ----------------------------------------------------------------------------

struct Progress {
  std::function<void(std::optional<uint64_t> total)> started;  // total: the announced length
  std::function<void(uint64_t chunk)> chunk;
  std::function<void()> finished;
};

// Test seam: a non-zero errno fails the next write of the download as the system would.
using DownloadFault = std::function<int()>;

// A package larger than this is refused rather than allowed to fill the disk; one announced
// larger is refused before any of it is received.
inline constexpr uint64_t kMaxPackageBytes = uint64_t{1} << 30;
// What a package may unpack to: a fixed multiple of that, and never so much that less than the
// margin stays free on the program folder's disk. Judged as it unpacks, before each file.
inline constexpr uint64_t kMaxUnpackedBytes = 4 * kMaxPackageBytes;
inline constexpr uint64_t kFreeSpaceMargin = uint64_t{64} << 20;

// Downloads `url` (blocking) into a new file in `dir` that has no name there, so no other program
// can replace or change it: the package lives as long as the answered descriptor. HTTPS only,
// except loopback HTTP.
util::Result<file_scope::Fd> download_blocking(const std::string& url, const std::filesystem::path& dir,
                                               const Progress& progress, const DownloadFault& fault = {},
                                               const Cancelled& cancelled = {});

// ---- install --------------------------------------------------------------------------------

using InstallStep = program_folder::Step;

struct InstallFaults {
  std::function<int(InstallStep)> at;  // a non-zero errno fails that step
  archive::WriteFault write;           // each file written while unpacking
  DownloadFault download;
};

struct Installed {
  std::filesystem::path install_dir;  // now holds the new version
  std::filesystem::path old_dir;      // the previous version, kept until the new one has started
  std::filesystem::path program;      // the new version's program file
};

// The updater's work folders, inside the program folder (so the swap is a rename on one file
// system and nothing beside the folder is ever touched).
std::filesystem::path staging_dir(const std::filesystem::path& install_dir);
std::filesystem::path old_dir(const std::filesystem::path& install_dir);

struct InstallRequest {
  Update update;
  std::string pubkey;                   // the Minisign public key file, base64
  std::filesystem::path download_dir;   // where the package is downloaded to
  std::filesystem::path install_dir;    // the program folder
  std::string program_name;             // the program file inside it
  // How long the new program may take to show that it starts (start_probe.hpp).
  std::chrono::milliseconds start_patience = start_probe::kPatience;
  Cancelled cancelled = {};
};

// Whether this run can change the program's folder at all; why not, naming it.
util::Status folder_writable(const std::filesystem::path& install_dir);

// Verifies the package open at `package` against the update's signature and the key, then
// unpacks those very bytes beside the installed version and puts its files in place of the
// installed ones (the program folder's manifest says which; the user's files stay). The package
// must hold `program_name` at its top, and that program must start on this machine (its desktop
// module and crash monitor with it) and say it is the update's version before anything is swapped.
// Refused while an installed update's version has not come up yet. A failure at any step, or
// `req.cancelled` before the swap, leaves the installed program as it was.
util::Result<Installed> install_package(int package, const InstallRequest& req, const InstallFaults& faults = {});
// Puts the previous version back (the new one could not be started). With `why` (what kept the
// new version from starting), that is said as a roll-back at a start is: in the log, on standard
// error and, kept in `notes`, to the page.
util::Status roll_back(const Installed& installed, const std::filesystem::path& notes = {}, std::string_view why = {});
// Where the updater keeps what it has to tell a later start or the page, in the user's own folder
// `local_data`: the last roll-back's reason, and a version that came up where its folder could not
// say so.
std::filesystem::path notes_dir(const std::filesystem::path& local_data);

// Run by the one running instance at every start, before anything uses the program folder's other
// files: a probe an earlier run left is ended, an update cut off half way is undone, and an
// installed update's version is put on trial, or rolled back when its start before this one did
// not come up; each is logged, and a roll-back is said on standard error too, and kept in `notes`
// for the page (`last_roll_back`). A folder this start cannot change stays as it is; an update's
// version in it is on trial, and one that came up in it before stays.
enum class AtStart {
  Run,         // go on
  OnTrial,     // go on: this start tries the update's version, which counts once `came_up`
  StartAgain,  // the previous version is back on the disk, which this process is not
};
AtStart settle_at_start(const std::filesystem::path& install_dir, const std::filesystem::path& notes = {});
// The start on trial has come up: the update's version stays, its previous one goes (and the last
// roll-back's reason with it). Where the folder cannot be changed, `notes` keeps that it came up,
// for the next start that can.
void came_up(const std::filesystem::path& install_dir, const std::filesystem::path& notes = {});
// The reason of the last roll-back, until an update's version has come up since; none without one.
std::optional<std::string> last_roll_back(const std::filesystem::path& notes);

// Download and signature check: the verified package, held open. The key id, and whether the
// program folder can take an update at all, are judged before the download starts.
util::Result<file_scope::Fd> download_verified_blocking(const InstallRequest& req, const Progress& progress,
                                                        const InstallFaults& faults = {});

// Download, then install (which verifies what it unpacks); judged first as above.
util::Result<Installed> download_and_install_blocking(const InstallRequest& req, const Progress& progress,
                                                      const InstallFaults& faults = {});

// ---- the page's handles ---------------------------------------------------------------------

// Updates the page was offered, by the handle ("rid") it got with each check's answer, the
// packages downloaded for them, and the one download or install that may run at a time.
class Offers {
 public:
  uint64_t remember(Update u);
  std::optional<Update> find(uint64_t rid) const;
  // False when an install is running already.
  bool begin_install();
  void end_install();
  // A package downloaded and verified for a later install, by its update's handle.
  void set_downloaded(uint64_t rid, file_scope::Fd package);
  std::optional<file_scope::Fd> take_downloaded(uint64_t rid);

 private:
  mutable std::mutex m_;
  uint64_t next_ = 1;
  std::map<uint64_t, Update> offers_;
  bool installing_ = false;
  std::map<uint64_t, file_scope::Fd> downloaded_;
};

// The page's operations on an offered update, by its handle: download (and verify) only, install
// what was downloaded, or both in one step (blocking). `base` carries everything but the update.
// Answers what was installed, or nothing for a download.
enum class Operation { Download, Install, DownloadAndInstall };
util::Result<std::optional<Installed>> run_operation(Offers& offers, Operation op, uint64_t rid, InstallRequest base,
                                                     const Progress& progress);

}  // namespace pelnira::framework::updater

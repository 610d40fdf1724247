#include "platform/sim/machine_state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "framework/paths.hpp"
#include "framework/store.hpp"
#include "platform/files.hpp"
#include "util/unicode.hpp"

namespace pelnira::platform::sim {

namespace {

// flock on a separate lock file: the state file itself is replaced by rename on every write,
// so a lock on it would not outlive the first write.
class FileLock {
 public:
  FileLock(const std::filesystem::path& path, bool exclusive) {
    // With its folders made, never through a link.
    std::error_code ec;
    // Errors while making the folders are ignored; a real problem shows up when the open fails.
    std::filesystem::create_directories(path.parent_path(), ec);
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = fmt::format("cannot open lock file {}: {}", path.string(), std::strerror(errno));
      return;
    }
    // flock blocks until the lock is granted and retries after a signal. Any other failure is
    // recorded in error_, and the descriptor stays open without a lock until the destructor runs.
    while (::flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno == EINTR) continue;
      error_ = fmt::format("cannot lock {}: {}", path.string(), std::strerror(errno));
      return;
    }
  }
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // The constructor never throws, so callers must check this: an empty string means the lock is
  // held.
  const std::string& error() const { return error_; }

 private:
  int fd_ = -1;
  std::string error_;
};

std::string guid_from(const std::string& hex32) {
  // Splits the digits 8-4-4-4-12: 0123456789abcdef0123456789abcdef becomes
  // 01234567-89ab-cdef-0123-456789abcdef.
  return fmt::format("{}-{}-{}-{}-{}", hex32.substr(0, 8), hex32.substr(8, 4), hex32.substr(12, 4),
                     hex32.substr(16, 4), hex32.substr(20, 12));
}

// What a freshly installed machine has that the program reads: its MachineGuid (from this
// host's machine id, so it stays stable) and the product name of its operating system.
util::json new_machine() {
  std::string id;
  {
    std::ifstream in("/etc/machine-id");
    std::getline(in, id);
  }
  id = util::to_lower(util::trim(id));
  // Only a 32-character lowercase hex id is used. A missing or malformed file gives four random
  // eight-digit hex draws instead, and those differ each time a state file is made.
  bool hex = id.size() == 32 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!hex) {
    std::random_device rd;
    id.clear();
    for (int i = 0; i < 4; ++i) id += fmt::format("{:08x}", rd());
  }
  std::string product = "Linux";
  {
    std::ifstream in("/etc/os-release");
    std::string line;
    // The last PRETTY_NAME line wins, and one pair of surrounding double quotes is removed.
    // Without such a line the name stays "Linux".
    while (std::getline(in, line)) {
      if (line.rfind("PRETTY_NAME=", 0) == 0) {
        product = line.substr(12);
        if (product.size() >= 2 && product.front() == '"' && product.back() == '"')
          product = product.substr(1, product.size() - 2);
      }
    }
  }
  auto str = [](const std::string& s) { return util::json{{"type", "REG_SZ"}, {"data", s}}; };
  util::json hklm = util::json::object();
  // Registry values are stored as typed entries under nested "keys" and "values" objects.
  hklm["keys"]["SOFTWARE"]["keys"]["Microsoft"]["keys"]["Cryptography"]["values"]["MachineGuid"] = str(guid_from(id));
  hklm["keys"]["SOFTWARE"]["keys"]["Microsoft"]["keys"]["Windows NT"]["keys"]["CurrentVersion"]["values"]["ProductName"] =
      str(product);
  return util::json{{"registry", {{"HKEY_LOCAL_MACHINE", hklm}, {"HKEY_CURRENT_USER", util::json::object()}}}};
}

util::Result<util::json> load(const std::filesystem::path& file) {
  auto text = framework::read_file(file, framework::kDataFileBytes);
  if (!text.ok()) return text.take_error();
  // A file that is not valid JSON is reported with its path; it is not replaced.
  auto v = util::parse_strict(*text);
  if (!v.ok()) return util::err(fmt::format("machine state {} is unreadable: {}", file.string(), v.error()));
  if (!v->is_object()) return util::err(fmt::format("machine state {} is not an object", file.string()));
  return v;
}

}  // namespace

std::filesystem::path default_root() {
  // Any non-empty value is used as given, relative paths included.
  if (const char* v = std::getenv("PELNIRA_SIM_ROOT"); v && *v) return v;
  return framework::default_paths().local_data / "sim";
}

MachineState::MachineState(std::filesystem::path root) : root_(std::move(root)) {}

util::Status MachineState::ensure_exists() const {
  std::error_code ec;
  // This first check runs without the lock. The second check, under the exclusive lock, stops two
  // processes from both writing a new machine.
  if (std::filesystem::exists(file(), ec)) return {};
  FileLock lock(root_ / "machine-state.lock", true);
  if (!lock.error().empty()) return util::err(lock.error());
  if (std::filesystem::exists(file(), ec)) return {};
  return framework::write_file_atomic(file(), new_machine().dump(2) + "\n");
}

util::Result<util::json> MachineState::read() const {
  if (auto s = ensure_exists(); !s.ok()) return s.take_error();
  // With a shared lock, readers run together, but none of them can run while an update holds the
  // exclusive lock.
  FileLock lock(root_ / "machine-state.lock", false);
  if (!lock.error().empty()) return util::err(lock.error());
  return load(file());
}

util::Status MachineState::update(const std::function<util::Status(util::json& state)>& change) {
  if (auto s = ensure_exists(); !s.ok()) return s;
  FileLock lock(root_ / "machine-state.lock", true);
  if (!lock.error().empty()) return util::err(lock.error());
  auto state = load(file());
  if (!state.ok()) return state.take_error();
  util::json before = *state;
  // If the change fails, the file keeps its old contents and any edits made to the copy are
  // dropped.
  if (auto s = change(*state); !s.ok()) return s;
  // When the value is unchanged nothing is written, so a callback that only reads does not rewrite
  // the file.
  if (*state == before) return {};
  return framework::write_file_atomic(file(), state->dump(2) + "\n");
}

std::shared_ptr<MachineState> default_machine() {
  static std::shared_ptr<MachineState> m = std::make_shared<MachineState>(default_root());
  return m;
}

}  // namespace pelnira::platform::sim

namespace pelnira::platform {

std::vector<std::filesystem::path> own_folders() { return {sim::default_root()}; }

}  // namespace pelnira::platform

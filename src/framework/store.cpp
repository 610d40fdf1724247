/*
 * Keeps JSON key-value stores on disk and gives them, and other code, the file helpers they rely
 * on. A Store holds its values under `m_`, while `save_m_` serializes each save so that the copy
 * taken under `m_` reaches write_file_atomic in the order it was taken. A failed write records its
 * key in `unsaved_`. reload reads the file through read_file, parses it strictly, and splits
 * values that carry repeated-member marks into `as_read_`, while `values_` keeps them stripped.
 * StoreManager caches one Store per normalized path: on first open it moves a malformed file
 * aside, but leaves an unreadable one in place with saves refused.
 */
#include "framework/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "framework/log.hpp"

namespace pelnira::framework {

namespace {
constexpr std::string_view kStoreLog = "pelnira_app_lib::framework::store";
}

// The temporary file sits beside the target, so rename stays within one filesystem and swaps the
// target in one step. A failure at any stage unlinks the temporary file and reports the errno of
// that stage.
util::Status write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  std::random_device rd;
  auto tmp = path;
  // A random 32-bit suffix written as eight hex digits, for example "settings.json.tmp01234567";
  // is_write_temporary recognizes exactly this shape, and O_EXCL makes creation fail rather than
  // reuse a file already at that name.
  tmp += fmt::format(".tmp{:08x}", rd());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return util::err(fmt::format("failed to create {}: {}", tmp.string(), std::strerror(errno)));
  const char* p = data.data();
  size_t left = data.size();
  // write may take fewer bytes than asked, so `p` and `left` advance by what it took, and EINTR
  // retries without moving.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return util::err(fmt::format("failed to write {}: {}", tmp.string(), std::strerror(e)));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // fsync comes before the rename so the data is on disk before the target's name points at it;
  // errno is saved before unlink can overwrite it.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return util::err(fmt::format("failed to write {}: {}", tmp.string(), std::strerror(e)));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return util::err(fmt::format("failed to replace {}: {}", path.string(), std::strerror(e)));
  }
  return {};
}

util::Status make_folder(const std::filesystem::path& path, unsigned mode) {
  struct stat st {};
  // lstat does not follow links, so any existing entry at the path, a link or a file included,
  // counts as present and is left as it is.
  if (::lstat(path.c_str(), &st) == 0) return {};
  std::error_code ec;
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return util::err(fmt::format("cannot create {}: {}", path.parent_path().string(), ec.message()));
  // EEXIST is accepted because another process may make the folder between the lstat and this
  // mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return util::err(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  return {};
}

util::Status remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return util::err(fmt::format("failed to remove {}: {}", path.string(), std::strerror(errno)));
  return {};
}

util::Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes) {
  // O_NONBLOCK keeps open from waiting on a FIFO; the fstat below then refuses anything that is
  // not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return util::err(fmt::format("failed to open {}: {}", path.string(), std::strerror(errno)));
  auto refuse = [&](std::string why) -> util::Result<std::string> {
    ::close(fd);
    log::warn(kStoreLog, "[store] did not read {}: {}", path.string(), why);
    return util::err(fmt::format("failed to read {}: {}", path.string(), why));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return refuse("it is not a regular file");
  // The size is only a hint (a /proc file says 0, a file may grow): the bytes read are counted.
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    // Each read asks for at most `max_bytes + 1 - out.size()` bytes, so at most one byte past the
    // bound is ever taken, and that extra byte is what reveals an over-long file. With `max_bytes`
    // 10 and an 11-byte file, the first read asks for 11 and gets 11, and the next turn refuses
    // because 11 > 10.
    if (out.size() > max_bytes) return refuse(fmt::format("it is larger than {} bytes", max_bytes));
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return util::err(fmt::format("failed to read {}: {}", path.string(), std::strerror(e)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool is_write_temporary(std::string_view name) {
  // "<name>.tmp" and the eight hex digits that write_file_atomic appends.
  auto dot = name.rfind(".tmp");
  // The last ".tmp" must be followed by exactly eight characters (4 + 8 = 12) and must not start
  // the name, so a bare ".tmp01234567" with no name before it is not taken.
  if (dot == std::string_view::npos || dot == 0 || name.size() - dot != 12) return false;
  for (char c : name.substr(dot + 4))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

size_t remove_write_temporaries(const std::filesystem::path& dir) {
  size_t removed = 0;
  std::error_code ec;
  // Symbolic links are neither followed nor removed: what they point at is not ours to judge.
  std::filesystem::recursive_directory_iterator it(dir, std::filesystem::directory_options::skip_permission_denied, ec);
  std::filesystem::recursive_directory_iterator end;
  // An error while constructing or advancing stops the walk, and what was removed so far is still
  // counted.
  for (; !ec && it != end; it.increment(ec)) {
    const auto& entry = *it;
    std::error_code fec;
    // is_regular_file follows links, so the separate is_symlink test is what keeps a link to a
    // regular file from being removed.
    if (!entry.is_regular_file(fec) || entry.is_symlink(fec) || !is_write_temporary(entry.path().filename().string()))
      continue;
    if (std::filesystem::remove(entry.path(), fec)) {
      log::info(kStoreLog, "[store] removed {}, left by an interrupted write", entry.path().string());
      ++removed;
    }
  }
  return removed;
}

// Tries ".corrupt-<stamp>" and then "-1" through "-99", skipping names that exist; symlink_status
// makes even a dangling link count as taken. A failed rename gives up at once rather than trying
// the next name.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& p) {
  auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch()).count();
  for (int n = 0; n < 100; ++n) {
    auto target = p;
    target += n == 0 ? fmt::format(".corrupt-{}", stamp) : fmt::format(".corrupt-{}-{}", stamp, n);
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) continue;
    std::filesystem::rename(p, target, ec);
    if (ec) return std::nullopt;
    return target;
  }
  return std::nullopt;
}

namespace {

// The value without the members given twice (they hold the mark); true in `had` when it held any.
util::json without_repeated_members(const util::json& v, bool& had) {
  // Recurses through objects and arrays; `had` is only ever set to true, never cleared, so the
  // caller starts it at false.
  if (v.is_object()) {
    util::json out = util::json::object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (util::is_repeated_member_mark(it.value())) {
        had = true;
        continue;
      }
      out[it.key()] = without_repeated_members(it.value(), had);
    }
    return out;
  }
  if (v.is_array()) {
    util::json out = util::json::array();
    for (const auto& e : v) out.push_back(without_repeated_members(e, had));
    return out;
  }
  return v;
}

}  // namespace

Store::Store(std::filesystem::path path, bool marks_repeated) : path_(std::move(path)), marks_repeated_(marks_repeated) {}

std::optional<util::json> Store::get(const std::string& key) const {
  std::lock_guard l(m_);
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

// A key still in `as_read_` answers with its marked original; any other key falls back to the
// stripped value in `values_`.
std::optional<util::json> Store::get_as_read(const std::string& key) const {
  std::lock_guard l(m_);
  if (auto it = as_read_.find(key); it != as_read_.end()) return it->second;
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return *it;
}

void Store::set(const std::string& key, util::json value) {
  std::lock_guard l(m_);
  // Dropping the as-read copy stops the old marked value from shadowing the new one in
  // get_as_read.
  as_read_.erase(key);
  values_[key] = std::move(value);
}

bool Store::has(const std::string& key) const {
  std::lock_guard l(m_);
  return values_.contains(key);
}

bool Store::remove(const std::string& key) {
  std::lock_guard l(m_);
  as_read_.erase(key);
  return values_.erase(key) > 0;
}

void Store::clear() {
  std::lock_guard l(m_);
  values_ = util::json::object();
  as_read_.clear();
}

std::vector<std::string> Store::keys() const {
  std::lock_guard l(m_);
  std::vector<std::string> out;
  for (auto it = values_.begin(); it != values_.end(); ++it) out.push_back(it.key());
  return out;
}

std::vector<std::pair<std::string, util::json>> Store::entries() const {
  std::lock_guard l(m_);
  std::vector<std::pair<std::string, util::json>> out;
  for (auto it = values_.begin(); it != values_.end(); ++it) out.emplace_back(it.key(), it.value());
  return out;
}

size_t Store::size() const {
  std::lock_guard l(m_);
  return values_.size();
}

util::Status Store::save() const {
  std::lock_guard saving(save_m_);
  return write_out(nullptr);
}

util::Status Store::write_out(const std::string* key) const {
  std::string text;
  {
    std::lock_guard l(m_);
    if (unreadable_) {
      if (key) unsaved_.insert(*key);
      return util::err(fmt::format("{} could not be read, so it is left as it is: {}", path_.string(), *unreadable_));
    }
    // Indented by 2, non-ASCII left as is, and invalid UTF-8 replaced instead of throwing, so the
    // dump itself cannot fail.
    text = values_.dump(2, ' ', false, util::json::error_handler_t::replace);
  }
  // The disk write runs outside `m_`, so readers and setters are not held up by I/O; `save_m_`,
  // held by the caller, still orders saves.
  auto s = write_file_atomic(path_, text);
  // Under the save lock still: on success, every change made before the copy is on disk.
  std::lock_guard l(m_);
  // Success wrote the whole store, which includes every key an earlier failure had marked.
  if (s.ok()) unsaved_.clear();
  else if (key) unsaved_.insert(*key);
  return s;
}

util::Status Store::save_value(const std::string& key, std::optional<util::json> value) {
  // The change and its save in turn with other saves, so that a failure marks only what it missed.
  std::lock_guard saving(save_m_);
  // set and remove take `m_` themselves; holding `save_m_` keeps any other save from landing
  // between this change and its write.
  if (value) set(key, std::move(*value));
  else remove(key);
  return write_out(&key);
}

util::Status Store::reload() {
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) {
    std::lock_guard l(m_);
    values_ = util::json::object();
    as_read_.clear();
    unsaved_.clear();
    return {};
  }
  // A read failure marks the store unreadable, which write_out then refuses to save over; a parse
  // failure below returns without touching the in-memory values.
  auto text = read_file(path_, kTextFileBytes);
  if (!text) {
    std::lock_guard l(m_);
    unreadable_ = text.error();
    return text.take_error();
  }
  {
    std::lock_guard l(m_);
    unreadable_.reset();
  }
  // Where the values' readers judge them, a member given twice is a fault of that one value: the
  // file is still read, and only text that is not JSON at all counts as damage.
  auto parsed = util::parse_strict(*text, {.allow_bom = true, .mark_repeated_members = marks_repeated_});
  if (!parsed) return util::err(fmt::format("failed to parse {}: {}", path_.string(), parsed.error()));
  if (!parsed->is_object()) return util::err(fmt::format("failed to parse {}: not a JSON object", path_.string()));
  util::json values = util::json::object();
  std::map<std::string, util::json> as_read;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (util::is_repeated_member_mark(it.value())) {  // the key itself given twice
      as_read.emplace(it.key(), it.value());
      continue;
    }
    bool had = false;
    // For example, {"a": {"x": <mark>}} becomes {"a": {}} in `values_`, while the original stays
    // under "a" in `as_read_`.
    values[it.key()] = without_repeated_members(it.value(), had);
    if (had) as_read.emplace(it.key(), it.value());
  }
  // Both maps are swapped in under one lock, so no reader sees new values alongside old as-read
  // copies.
  std::lock_guard l(m_);
  values_ = std::move(values);
  as_read_ = std::move(as_read);
  unsaved_.clear();
  return {};
}

// Relative names are joined to `base_` and then normalized, so "./settings.json" and
// "settings.json" share one Store.
std::filesystem::path StoreManager::full_path(const std::string& name) const {
  std::filesystem::path p(name);
  if (p.is_relative()) p = base_ / p;
  return p.lexically_normal();
}

void StoreManager::leave_repeated_members_to_readers(const std::string& name) {
  std::lock_guard l(m_);
  // open reads this set only when it first creates a path's Store, so a call after that first open
  // has no effect.
  repeated_left_to_readers_.insert(full_path(name));
}

std::shared_ptr<Store> StoreManager::open(const std::string& name) {
  const std::filesystem::path p = full_path(name);
  std::lock_guard l(m_);
  auto it = stores_.find(p);
  if (it != stores_.end()) return it->second;
  auto s = std::make_shared<Store>(p, repeated_left_to_readers_.contains(p));
  // reload runs under the manager's lock, so a concurrent open of the same path waits and then
  // receives this same store.
  if (auto st = s->reload(); !st && s->unreadable()) {
    // Not read at all (a permission, say): what it holds may be fine, so it stays untouched.
    log::error(kStoreLog, "[store] {}; left it in place, and changes to it are not saved this run", st.error());
  } else if (!st) {
    // A new Store that failed to parse still holds its initial empty object, so it opens empty
    // whether or not the move succeeds.
    auto aside = move_aside(p);
    if (aside) log::warn(kStoreLog, "[store] {}; moved it aside to {}", st.error(), aside->string());
    else log::warn(kStoreLog, "[store] {}; could not move it aside", st.error());
  }
  // Cached even when unreadable, so every later open shares the store that refuses to save.
  stores_.emplace(p, s);
  return s;
}

}  // namespace pelnira::framework

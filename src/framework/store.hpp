#pragma once
// Key-value store files ("settings.json", "device.json"): one JSON object per file, one shared
// in-memory store per file for the whole run, loaded on first open. A save writes the whole
// file through a temporary file and a rename, so a crash mid-save never leaves half a file.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/json.hpp"
#include "util/result.hpp"

namespace pelnira::framework {

class Store {
 public:
  // `marks_repeated`: a member given twice is kept as a mark for its value's reader (see
  // get_as_read) rather than failing the reload.
  explicit Store(std::filesystem::path path, bool marks_repeated = false);

  const std::filesystem::path& path() const { return path_; }

  std::optional<util::json> get(const std::string& key) const;
  // The value as the file gave it, for readers that refuse a member given twice: there such a
  // member holds the repeated-member mark (util::is_repeated_member_mark), and a key given twice
  // at the top is the mark itself. `get` and the saved file leave those members out.
  std::optional<util::json> get_as_read(const std::string& key) const;
  void set(const std::string& key, util::json value);
  bool has(const std::string& key) const;
  bool remove(const std::string& key);
  void clear();
  std::vector<std::string> keys() const;
  std::vector<std::pair<std::string, util::json>> entries() const;
  size_t size() const;

  // Writes the whole store (mode 0600, folders created as needed).
  util::Status save() const;
  // Sets `key` to `value` (removes it with none) and saves. When the save fails the change stays
  // in memory for this run and the failure is returned, so that the caller can say it will not
  // last; the key then counts as unsaved until a save writes the store.
  util::Status save_value(const std::string& key, std::optional<util::json> value);
  // The key holds a change that its save_value could not write, and no save has written since.
  bool unsaved(const std::string& key) const {
    std::lock_guard l(m_);
    return unsaved_.contains(key);
  }
  // Replaces the in-memory values with the file's; a missing file gives an empty store.
  util::Status reload();
  // The last reload could not read the file (as opposed to reading something malformed): saves
  // are refused until a reload reads it, so the file is never replaced unseen.
  bool unreadable() const {
    std::lock_guard l(m_);
    return unreadable_.has_value();
  }

 private:
  std::filesystem::path path_;
  bool marks_repeated_ = false;
  mutable std::mutex m_;
  // Held from the copy to the rename, so that concurrent saves land in the order of their copies
  // and the last one written holds every change made before it.
  mutable std::mutex save_m_;
  util::json values_ = util::json::object();
  // The keys whose value held a member given twice, as read, until they are set or removed.
  std::map<std::string, util::json> as_read_;
  std::optional<std::string> unreadable_;
  mutable std::set<std::string> unsaved_;

  // Writes the store, the save lock held; a failure marks `key` (when given) unsaved.
  util::Status write_out(const std::string* key) const;
};

class StoreManager {
 public:
  explicit StoreManager(std::filesystem::path base_dir) : base_(std::move(base_dir)) {}
  // A relative name is taken inside the application data folder. The first open of a path loads
  // it; a file that was read but is not a JSON object is moved aside (kept beside it as
  // "<name>.corrupt-<unix seconds>", with a warning) and the store opens empty, so the next save
  // never destroys what the user had. A file that cannot be read at all is left where it is, with
  // an error, and the store refuses to save over it.
  std::shared_ptr<Store> open(const std::string& name);
  // For a file whose values are each judged by their own reader (who falls back to a default): a
  // member given twice somewhere in it does not make the file damaged; the value's reader sees
  // it through Store::get_as_read. Call before the file is first opened.
  void leave_repeated_members_to_readers(const std::string& name);
  const std::filesystem::path& base_dir() const { return base_; }

 private:
  std::filesystem::path full_path(const std::string& name) const;

  std::filesystem::path base_;
  std::mutex m_;
  std::set<std::filesystem::path> repeated_left_to_readers_;
  std::map<std::filesystem::path, std::shared_ptr<Store>> stores_;
};

// Writes `data` to `path` atomically (temporary file in the same folder, fsync, rename), making
// the folders it needs.
util::Status write_file_atomic(const std::filesystem::path& path, std::string_view data, unsigned mode = 0600);

// Makes the folder when it is missing: its own mode `mode` (the umask may only narrow it), the
// folders above it as usual. One that is there is left as it is, mode and all.
util::Status make_folder(const std::filesystem::path& path, unsigned mode = 0700);
// Removes the file (a link itself, never what it points at); a missing file is no failure.
util::Status remove_file(const std::filesystem::path& path);

// How much a file of each kind may hold, for read_file.
inline constexpr size_t kLineFileBytes = size_t{64} << 10;  // a line or a few: a marker, an address, a /proc entry
inline constexpr size_t kTextFileBytes = size_t{4} << 20;   // what a person or a desktop writes: settings, entries
inline constexpr size_t kDataFileBytes = size_t{64} << 20;  // lists the program keeps: catalogues, machine state

// The whole of a regular file of at most `max_bytes`. It is opened without waiting (a FIFO in its
// place would wait for a writer for ever) and anything else than a regular file (a FIFO, a
// device, a folder) or a longer file is refused, with a warning that names it.
util::Result<std::string> read_file(const std::filesystem::path& path, size_t max_bytes);

// Renames a damaged file to a free "<name>.corrupt-<unix seconds>[-n]" beside it.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path);

// Removes the temporary files that write_file_atomic leaves in `dir` and the folders below it when
// the process is killed mid-write ("<name>.tmp" and eight hex digits, nothing else); call it at
// start, before anything writes there.
size_t remove_write_temporaries(const std::filesystem::path& dir);

}  // namespace pelnira::framework

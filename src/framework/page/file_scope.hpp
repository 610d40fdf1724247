#pragma once
// File writes on behalf of the page: only inside the user's home, desktop, downloads, documents
// and pictures folders, judged on the canonical path (links resolved), never through "..".
#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/config.hpp"
#include "util/result.hpp"

namespace pelnira::framework::file_scope {

// The canonical folders of `folders` that exist, in that order: home itself, or the desktop,
// download, documents and pictures folders (from `config_home`/user-dirs.dirs, else their usual
// names under home).
std::vector<std::filesystem::path> allowed_roots(const std::filesystem::path& home,
                                                 const std::filesystem::path& config_home,
                                                 const std::vector<UserFolder>& folders);

// The canonical path a write of `path` would create or replace, when it lies inside one of the
// roots; otherwise a permission text.
util::Result<std::filesystem::path> resolve_for_write(std::string_view path,
                                                      const std::vector<std::filesystem::path>& roots);

// Whether `path` lies inside one of the folders (below it, not the folder itself).
bool inside_any(const std::filesystem::path& path, const std::vector<std::filesystem::path>& folders);

// An open file descriptor, closed with the object.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd();
  int get() const { return fd_; }
  // Closes now, reporting what the close reports (some file systems only fail here).
  util::Status close();

 private:
  int fd_;
};

// Opens an already resolved target for writing (created 0644; emptied unless `append`), never
// through a link put in its place after the check.
util::Result<Fd> open_for_write(const std::filesystem::path& target, bool append);
util::Status write_all(const Fd& fd, std::span<const uint8_t> data);

// Writes the whole file (created 0644, replaced when it exists) after the check above.
util::Status write_file(std::string_view path, std::span<const uint8_t> data,
                        const std::vector<std::filesystem::path>& roots);

}  // namespace pelnira::framework::file_scope

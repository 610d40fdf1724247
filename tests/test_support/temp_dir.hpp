#pragma once
// A fresh folder per test, removed afterwards. Its name carries the test command's run
// (test_run.hpp), whose last stage removes what a killed test left.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "test_support/test_run.hpp"

namespace pelnira::test {

class TempDir {
 public:
  TempDir() : TempDir(std::filesystem::temp_directory_path()) {}
  // Below `base` (e.g. a memory file system, where syncing to the disk costs nothing).
  explicit TempDir(const std::filesystem::path& base) {
    std::string tmpl = (base / (run_named("pelnira-test") + "-XXXXXX")).string();
    char* p = mkdtemp(tmpl.data());
    path_ = p ? std::filesystem::path(p) : std::filesystem::temp_directory_path();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace pelnira::test
